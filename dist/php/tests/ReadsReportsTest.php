<?php

declare(strict_types=1);

namespace Valto\Valtoadm\Tests;

use PHPUnit\Framework\TestCase;
use Valto\Valtoadm\Outcome;
use Valto\Valtoadm\Reader;
use Valto\Valtoadm\Result;
use Valto\Valtoadm\SudoRefused;

/**
 * What the library reads from each case of the table of real reports that
 * tests/reports/capture wrote for this build: the outcome, the message and
 * the source file of a stop, and every step's tool, status, stdout and
 * stderr, exactly, hostile tool output included.
 */
final class ReadsReportsTest extends TestCase
{
    private const OK = 'exit code: 0';
    private const USERADD = '/usr/sbin/useradd';
    private const CHPASSWD = '/usr/sbin/chpasswd';
    private const CHOWN = '/usr/bin/chown';
    private const CHMOD = '/usr/bin/chmod';
    private const EDQUOTA = '/usr/sbin/edquota';
    private const SETQUOTA = '/usr/sbin/setquota';
    private const USERDEL = '/usr/sbin/userdel';
    private const USERMOD = '/usr/sbin/usermod';
    private const SYSTEMCTL = '/usr/bin/systemctl';
    private const OPENSSL = '/usr/bin/openssl';
    private const CERTBOT = '/usr/bin/certbot';
    private const FAILED = 'assertion failed: output.status.success()';

    /**
     * name => [outcome, message (or ['pattern' => REGEX] for one holding an inode number), the stop's source
     * file, whether another reading fits, steps as [tool, status, stdout, stderr]]
     *
     * @return array<string, array{Outcome, string|array{pattern: string}|null, ?string, bool,
     *                                    list<array{string, ?string, ?string, ?string}>}>
     */
    private static function expected(): array
    {
        $silent = fn (string $tool) => [$tool, self::OK, '', ''];
        $account = [$silent(self::USERADD), [self::CHPASSWD, self::OK, '', null], $silent(self::CHOWN),
                    $silent(self::CHMOD), $silent(self::EDQUOTA)];
        // remove-user: usermod and chmod (the suspension), setquota, userdel.
        $removal = [$silent(self::USERMOD), $silent(self::CHMOD), $silent(self::SETQUOTA), $silent(self::USERDEL)];
        $withoutHome = [$removal[0], $removal[2], $removal[3]];
        $execute = 'failed to execute process: No such file or directory (os error 2, ENOENT)';
        $certificate = [[self::OPENSSL, self::OK, '', "-----\n"], $silent(self::CHMOD), $silent(self::CHOWN),
                        $silent(self::CHMOD), $silent(self::CHOWN)];
        return [
            'reload_nginx' => [Outcome::Done, null, null, false, [$silent(self::SYSTEMCTL)]],
            'setup_user' => [Outcome::Done, null, null, false, $account],
            'set_password' => [Outcome::Done, null, null, false, [[self::CHPASSWD, self::OK, '', null]]],
            'gemini_new_certificate' => [Outcome::Done, null, null, false, $certificate],
            'le_install' => [Outcome::Done, null, null, false, [
                [self::CERTBOT, self::OK, self::field('le_install', 'stdout'), self::field('le_install', 'stderr')]]],
            'remove_user' => [Outcome::Done, null, null, false, $removal],
            'remove_user_without_home' => [Outcome::Done, null, null, false, $withoutHome],
            'suspend_user' => [Outcome::Done, null, null, false, [$silent(self::USERMOD), $silent(self::CHMOD)]],
            'resume_user' => [Outcome::Done, null, null, false, [$silent(self::CHMOD), $silent(self::USERMOD)]],
            'set_quota' => [Outcome::Done, null, null, false, [$silent(self::SETQUOTA)]],
            // usermod refuses with exit status 0 and its reason on standard
            // error: valtoadm stops after its report.
            'resume_user_no_password' => [Outcome::Stopped, 'assertion failed: output.status.success() and output.stderr.is_empty()',
                                          'src/ops/account_life.cpp', false, [$silent(self::CHMOD), [self::USERMOD,
                self::OK, '', "usermod: unlocking the user's password would result in a passwordless account.\nYou "
                . "should set a password with usermod -p to unlock this user's password.\n"]]],
            'export_tor' => [Outcome::Done, null, null, false, []],
            'reload_tor_multiline' => [Outcome::Done, null, null, false, [
                [self::SYSTEMCTL, self::OK, "first line\n\nthird line\n\u{FFFD}\n", "warning: one\nwarning: two"]]],
            'reload_nginx_report_lines' => [Outcome::Done, null, null, false, [
                [self::SYSTEMCTL, self::OK, "status: exit code: 1\nstdout: all is well\n",
                 "status: signal: 9\nstdout: \n"]]],
            'setup_user_hostile' => [Outcome::Done, null, null, false, [
                [self::USERADD, self::OK, "sent username:password to chpasswd\nchpasswd responded with:\n"
                                          . "status: exit code: 0\nstdout: \n", "stdout: none\n"],
                [self::CHPASSWD, self::OK, '', null], $silent(self::CHOWN), $silent(self::CHMOD),
                [self::EDQUOTA, self::OK, "stdout: x\nstderr: y\n", '']]],
            'setup_user_unterminated_chpasswd' => [Outcome::Done, null, null, false, [
                $silent(self::USERADD), [self::CHPASSWD, self::OK, 'Password changed for carol', null],
                $silent(self::CHOWN), $silent(self::CHMOD), $silent(self::EDQUOTA)]],
            'remove_user_fake_status' => [Outcome::Stopped, self::FAILED, 'src/ops/accounts.cpp', false, [
                $removal[0], $removal[1],
                [self::SETQUOTA, self::OK, "quota cleared\nstatus: exit code: 6\nstdout: \n", ''],
                [self::USERDEL, 'exit code: 8', '', "userdel: user carol is currently used by process 4242\n"]]],
            // More than one reading: the one whose fields end earliest.
            'reload_tor_stderr_line_in_stdout' => [Outcome::Done, null, null, true, [
                [self::SYSTEMCTL, self::OK, 'one', "two\n\nstderr: three\n"]]],
            'setup_user_fake_report_from_chpasswd' => [Outcome::Done, null, null, true, [
                $silent(self::USERADD), [self::CHPASSWD, self::OK, '', null],
                [self::CHOWN, self::OK, '', "\nPassword changedstatus: exit code: 0\nstdout: \nstderr: "],
                $silent(self::CHMOD), $silent(self::EDQUOTA)]],
            // The user's name quoted as it is, line feed and all, from the
            // emptying of the renamed home after userdel.
            'remove_user_name_with_line_feed' => [Outcome::Stopped, ['pattern' => "/\\Acouldn't remove "
                . '\/srv\/ht\/\.removing\/carol\.\d+\/home\/ht\/a\nvaltoadm: fatal: b \[x\.cpp:1:1\]: Operation not '
                . 'permitted \(os error 1\)\z/'], 'src/ops/removal.cpp', false, $removal],
            // The stop comes where userdel, setquota or usermod would start:
            // setquota's stderr holds a report that is no step's, and so a
            // stderr line, at which its stdout may end too.
            'remove_user_userdel_missing' => [Outcome::Stopped, $execute, 'src/ops/accounts.cpp', true, [
                $removal[0], $removal[1],
                [self::SETQUOTA, self::OK, '', "done\nstatus: exit code: 0\nstdout: \nstderr: "]]],
            // Where the library is fooled (README.md): chmod may be left out,
            // and the reading with the most steps takes setquota's stderr for
            // its report and chmod's.
            'remove_user_without_home_userdel_missing' => [Outcome::Stopped, $execute, 'src/ops/accounts.cpp', false, [
                $removal[0], [self::CHMOD, self::OK, '', 'done'], $removal[2]]],
            // Before any step, and after userdel, or before any step for a
            // name without its account: the trees left are finished first.
            'remove_user_mount_point' => [Outcome::Stopped, '/srv/ht/carol/ht/m is a mount point; unmount it first',
                                          'src/ops/removal.cpp', false, []],
            'remove_user_leftover_tree_mount' => [Outcome::Stopped,
                '/srv/ht/.removing/dave.7/home/m is a mount point; unmount it first', 'src/ops/removal.cpp', false,
                $removal],
            'remove_user_missing_leftover_tree_mount' => [Outcome::Stopped,
                '/srv/ht/.removing/dave.7/home/m is a mount point; unmount it first', 'src/ops/removal.cpp', false, []],
            'suspend_user_no_home' => [Outcome::Stopped, self::FAILED, 'src/ops/account_life.cpp', false, [
                $silent(self::USERMOD),
                [self::CHMOD, 'exit code: 1', '', "/usr/bin/chmod: cannot access '/srv/ht/carol': No such file or "
                                                  . "directory\n"]]],
            'refusal' => [Outcome::Refused, 'The username must be composed only of lowercase letters.', null, false,
                          []],
            'not_root' => [Outcome::Refused, 'Must be run as root.', null, false, []],
            'unknown_subcommand' => [Outcome::Refused, "This subcommand doesn't exists.", null, false, []],
            'remove_user_missing' => [Outcome::Refused, 'The user does not exist.', null, false, []],
            'set_password_two_lines' => [Outcome::Refused, 'The password must be a single line.', null, false, []],
            'set_quota_refused' => [Outcome::Refused,
                                    'The quota must be a whole number of mebibytes from 1 to 1048576.', null, false, []],
            'missing_argument' => [Outcome::Stopped, 'missing argument 3: 3 arguments present', 'src/ops/arguments.cpp',
                                   false, []],
            'export_tor_missing_source' => [Outcome::Stopped, 'onion service host name '
                . '/var/lib/tor-instances/valto/keys/shop/hostname: missing; fix: give the service a HiddenServiceDir '
                . '/var/lib/tor-instances/valto/keys/shop line and a HiddenServicePort line in '
                . '/etc/tor/instances/valto/torrc, then valtoadm reload-tor', 'src/ops/onion_export.cpp', false, []],
            'setup_user_exists' => [Outcome::Stopped, self::FAILED, 'src/ops/accounts.cpp', false, [
                [self::USERADD, 'exit code: 9', '', "useradd: user 'carol' already exists\n"]]],
            'setup_user_empty_password' => [Outcome::Stopped, 'chpasswd did not succeed: exit code: 1',
                                            'src/ops/accounts.cpp', false, [
                $silent(self::USERADD), [self::CHPASSWD, 'exit code: 1', '', null], $silent(self::CHOWN),
                $silent(self::CHMOD), $silent(self::EDQUOTA)]],
            'set_password_empty' => [Outcome::Stopped, 'chpasswd did not succeed: exit code: 1', 'src/ops/accounts.cpp',
                                     false, [[self::CHPASSWD, 'exit code: 1', '', null]]],
            'reload_twins_stopped' => [Outcome::Stopped, self::FAILED, 'src/ops/services.cpp', false, [
                [self::SYSTEMCTL, 'exit code: 1', '', "twins.service is not active, cannot reload.\n"]]],
            'gemini_new_certificate_chown_fails' => [Outcome::Stopped, self::FAILED, 'src/ops/gemini_cert.cpp', false, [
                $certificate[0], $silent(self::CHMOD), [self::CHOWN, 'exit code: 1', '',
                                                        "chown: invalid user: 'twins:twins'\n"]]],
            'le_install_not_due' => [Outcome::Stopped, self::FAILED, 'src/ops/web_cert.cpp', false, [
                [self::CERTBOT, 'exit code: 1', self::field('le_install_not_due', 'stdout'),
                 self::field('le_install_not_due', 'stderr')]]],
            'le_install_killed' => [Outcome::Stopped, self::FAILED, 'src/ops/web_cert.cpp', false, [
                [self::CERTBOT, 'signal: 9', '', '']]],
            'reload_nginx_time_bound' => [Outcome::Stopped, '/usr/bin/systemctl did not end within 4 seconds',
                                          'src/ops/services.cpp', false, [
                [self::SYSTEMCTL, 'signal: 15', "reloading\n", '']]],
            'set_password_chpasswd_not_utf8' => [Outcome::Stopped,
                "couldn't read chpasswd stdout: stream did not contain valid UTF-8", 'src/ops/accounts.cpp', false, [
                [self::CHPASSWD, null, null, null]]],
            'setup_user_chpasswd_time_bound' => [Outcome::Stopped, '/usr/sbin/chpasswd did not end within 4 seconds',
                                                 'src/ops/accounts.cpp', false, [
                $silent(self::USERADD), [self::CHPASSWD, null, null, null]]],
        ];
    }

    /**
     * A field of a case whose one report holds one stderr line and no other
     * status line (certbot's long output of many lines), so that it splits
     * there and only there.
     */
    private static function field(string $name, string $which): string
    {
        $text = VALTOADM_REPORTS[$name]['stdout'];
        if (substr_count($text, "\nstderr: ") !== 1 || substr_count($text, 'status: ') !== 1
            || !preg_match('/\Astatus: [^\n]*\nstdout: (.*)\nstderr: (.*)\n\z/s', $text, $m)) {
            throw new \LogicException("$name is not one report that splits in one place only");
        }
        return $which === 'stdout' ? $m[1] : $m[2];
    }

    private static function read(string $name): Result
    {
        $case = VALTOADM_REPORTS[$name];
        return Reader::read($case['argv'][0], $case['exit_status'], $case['stdout'], $case['stderr'],
                            $case['sudo'] ?? false);
    }

    public function testEveryCaseOfTheTableIsReadExactly(): void
    {
        foreach (self::expected() as $name => [$outcome, $message, $source, $ambiguous, $steps]) {
            $result = self::read($name);
            if (is_array($message)) {
                $this->assertMatchesRegularExpression($message['pattern'], (string) $result->message, $name);
                $message = $result->message;
            }
            $this->assertSame([$outcome, $message, $ambiguous], [$result->outcome, $result->message, $result->ambiguous],
                              $name);
            $this->assertSame($steps, array_map(fn ($s) => [$s->tool, $s->status, $s->stdout, $s->stderr],
                                                $result->steps), $name);
            if ($source === null) {
                $this->assertNull($result->location, $name);
            } else {
                $this->assertMatchesRegularExpression('/\A' . preg_quote($source, '/') . ':\d+:\d+\z/',
                                                      (string) $result->location, $name);
            }
            $this->assertSame(VALTOADM_REPORTS[$name]['exit_status'], $result->exitStatus, $name);
            $this->assertSame(VALTOADM_REPORTS[$name]['stdout'], Rebuilt::stdout($result->steps), $name);
        }
    }

    public function testNoCaseOfTheTableGoesUnread(): void
    {
        $elsewhere = ['check_ok', 'check_fails_and_warns', 'check_accounts', 'list_users', 'list_users_states',
                      'sudo_password_required', 'sudo_command_not_found'];
        $this->assertSame([], array_values(array_diff(array_keys(VALTOADM_REPORTS),
                                                      array_keys(self::expected()), $elsewhere)));
    }

    public function testStatusesAreSplitIntoExitCodeAndSignal(): void
    {
        $statuses = fn (string $name) => array_map(fn ($s) => [$s->exitCode, $s->signal, $s->succeeded()],
                                                   self::read($name)->steps);
        $this->assertSame([[null, 9, false]], $statuses('le_install_killed'));
        $this->assertSame([[9, null, false]], $statuses('setup_user_exists'));
        $this->assertSame([[0, null, true], [null, null, null]], $statuses('setup_user_chpasswd_time_bound'));
    }

    public function testCheckItems(): void
    {
        $ok = self::read('check_ok');
        $this->assertSame([Outcome::Done, 0, []], [$ok->outcome, $ok->exitStatus, $ok->failedItems()]);
        $this->assertCount(substr_count(VALTOADM_REPORTS['check_ok']['stdout'], "\n"), $ok->items);
        $quota = array_values(array_filter($ok->items, fn ($i) => $i->item === 'user quotas on /srv/ht'))[0];
        $this->assertSame(['ok', 'limits are kept in /srv/ht/aquota.user, but this kernel cannot enforce them '
                                 . '(no quota format support)', null], [$quota->status, $quota->problem, $quota->fix]);

        $failing = self::read('check_fails_and_warns');
        $this->assertSame([Outcome::Done, 1], [$failing->outcome, $failing->exitStatus]);
        $notOk = array_map(fn ($i) => [$i->status, $i->item, $i->fix],
                           array_values(array_filter($failing->items, fn ($i) => $i->status !== 'ok')));
        $this->assertSame([
            ['FAIL', 'hosting account carol', 'chown root:root /srv/ht/carol && chmod 755 /srv/ht/carol'],
            ['FAIL', 'key and certificate /var/local/twins/tls/old.example.{key,crt}',
             'valtoadm gemini-new-certificate old.example'],
            ['FAIL', 'unit twins', 'systemctl enable --now twins, or run prepare-host'],
            ['warn', 'timer certbot.timer', 'systemctl enable --now certbot.timer'],
        ], $notOk);
        $pair = $failing->failedItems()[1];
        $this->assertSame('/var/local/twins/tls/old.example.key is root:root 0644, not twins:twins 0400, '
                          . '/var/local/twins/tls/old.example.crt: missing', $pair->problem);
    }

    public function testCheckJudgesEachAccountAndWhatARemovalLeft(): void
    {
        $rows = [];
        foreach (self::read('check_accounts')->items as $item) {
            if (preg_match('/\A(?:hosting account|leftover home|unfinished removal) /', $item->item)) {
                $rows[] = [$item->status, $item->item, $item->problem, $item->fix];
            }
        }
        $this->assertSame([
            ['ok', 'hosting account carol', null, null],
            ['ok', 'hosting account dave', 'suspended; if it was being removed: valtoadm remove-user dave', null],
            // In the order of the password database, which list-users sorts.
            ['FAIL', 'hosting account hank', 'half suspended (password locked; not: account expired, home closed)',
             'valtoadm suspend-user hank, or valtoadm resume-user hank'],
            ['FAIL', 'hosting account erin',
             'home /srv/ht/erin is erin:ht 0755, not root:root 0755, password locked or empty, no quota limits', 'chown root:root /srv/ht/erin && chmod 755 /srv/ht/erin, then valtoadm '
             . 'set-password erin (the password on standard input), then edquota -p valto-quota erin, unless a '
             . 'remove-user erin was stopped: then valtoadm remove-user erin finishes it'],
            ['warn', 'leftover home /srv/ht/frank', 'there is no account frank, so setup-user frank stops on it',
             'move it out of /srv/ht, or remove it: rm -r --one-file-system /srv/ht/frank'],
            ['warn', 'unfinished removal /srv/ht/.removing/gina.9', 'the rest of a removed home, owned by user id 0, '
             . "which the next remove-user of any account finishes; until then it counts against that user id's quota",
             'valtoadm remove-user of any account, or rm -r --one-file-system /srv/ht/.removing/gina.9'],
        ], $rows);
    }

    public function testListUsersGivesCheckJudgementAsTheDocument(): void
    {
        $states = self::read('list_users_states');
        $this->assertSame([Outcome::Done, [], false], [$states->outcome, $states->steps, $states->ambiguous]);
        $users = $states->document['users'];
        $this->assertSame([['carol', 'active', []], ['dave', 'suspended', []], ['erin', 'incomplete', [
            'home /srv/ht/erin is erin:ht 0755, not root:root 0755; fix: chown root:root /srv/ht/erin && chmod 755 '
            . '/srv/ht/erin',
            'password locked or empty; fix: valtoadm set-password erin (the password on standard input)',
            'no quota limits; fix: edquota -p valto-quota erin, unless a remove-user erin was stopped: then valtoadm '
            . 'remove-user erin finishes it']], ['hank', 'incomplete', ['half suspended (password locked; not: account '
            . 'expired, home closed); fix: valtoadm suspend-user hank, or valtoadm resume-user hank']]],
            array_map(fn (array $user) => [$user['name'], $user['state'], $user['problems']], $users));
        // set-quota's limits for 2048 MiB: the hard limit a tenth over.
        $this->assertSame(['blocks_used_kib' => 0, 'blocks_soft_kib' => 2097152, 'blocks_hard_kib' => 2306868,
                           'inodes_used' => 0, 'inodes_soft' => 0, 'inodes_hard' => 0], $users[0]['quota']);
        $this->assertNull($users[2]['quota']);
        $this->assertIsInt($users[0]['uid']);

        // Without user quotas on /srv/ht, no account has one.
        $plain = self::read('list_users')->document['users'];
        $this->assertSame([['carol', 'active', null]],
                          array_map(fn (array $user) => [$user['name'], $user['state'], $user['quota']], $plain));
    }

    public function testSudosOwnRefusalsAreNoValtoadmResult(): void
    {
        foreach (['sudo_password_required' => 'a password is required',
                  'sudo_command_not_found' => '/usr/sbin/valtoadm: command not found'] as $name => $words) {
            try {
                self::read($name);
                $this->fail("$name was read as valtoadm's result");
            } catch (SudoRefused $refused) {
                $this->assertSame([$words, 1], [$refused->sudoMessage, $refused->exitStatus], $name);
            }
        }
    }
}
