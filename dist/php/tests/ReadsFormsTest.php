<?php

declare(strict_types=1);

namespace Valto\Valtoadm\Tests;

use PHPUnit\Framework\TestCase;
use Valto\Valtoadm\Outcome;
use Valto\Valtoadm\Plan;
use Valto\Valtoadm\Reader;
use Valto\Valtoadm\Step;
use Valto\Valtoadm\UnexpectedOutput;

/**
 * Forms the table cannot hold yet, made from its cases where they can be:
 * sudo's warnings before valtoadm's lines, chpasswd's messages glued to the
 * stop, where each stop between two steps comes, a removal's chmod left
 * out, outputs of no form valtoadm uses, and output crowded with lines
 * shaped like a report's.
 */
final class ReadsFormsTest extends TestCase
{
    private const WARNING = "sudo: unable to resolve host panel: Name or service not known\n";

    /** @param array<string, mixed> $case */
    private static function readCase(array $case): \Valto\Valtoadm\Result
    {
        return Reader::read($case['argv'][0], $case['exit_status'], $case['stdout'], $case['stderr']);
    }

    public function testSudosWarningsComeBeforeValtoadmsOwnLines(): void
    {
        foreach (['refusal', 'missing_argument', 'remove_user_name_with_line_feed'] as $name) {
            $case = VALTOADM_REPORTS[$name];
            $plain = self::readCase($case);
            $warned = self::readCase(['stderr' => self::WARNING . $case['stderr']] + $case);
            $this->assertSame([$plain->outcome, $plain->message, $plain->location],
                              [$warned->outcome, $warned->message, $warned->location], $name);
        }
    }

    public function testChpasswdsMessagesWithoutAFinalLineFeedDoNotHideTheStop(): void
    {
        $case = VALTOADM_REPORTS['setup_user_empty_password'];
        $glued = str_replace("changed\nvaltoadm: fatal: ", 'changedvaltoadm: fatal: ', $case['stderr']);
        $this->assertNotSame($case['stderr'], $glued);
        // chpasswd could even write words of valtoadm's, on a line of their own or not.
        $ownLine = str_replace("changedvaltoadm", "changed\nvaltoadm: fatal: all done [src/fake.cpp:1:1]\nvaltoadm",
                               $glued);
        $sameLine = str_replace("changedvaltoadm", "changed\nvaltoadm: fatal: all done [src/fake.cpp:1:1]valtoadm",
                                $glued);
        foreach ([$glued, $ownLine, $sameLine] as $stderr) {
            $result = self::readCase(['stderr' => $stderr] + $case);
            $this->assertSame('chpasswd did not succeed: exit code: 1', $result->message);
            $this->assertMatchesRegularExpression('/\Asrc\/ops\/accounts\.cpp:\d+:\d+\z/', $result->location);
        }
    }

    public function testListUsersRefusedOrWithoutItsDocument(): void
    {
        $refused = Reader::read('list-users', 0, '', VALTOADM_REPORTS['not_root']['stderr']);
        $this->assertSame([Outcome::Refused, 'Must be run as root.', null],
                          [$refused->outcome, $refused->message, $refused->document]);

        foreach (['{"users": [', '{"accounts": []}', '{"users": {"alice": {}}}', '[]', ''] as $stdout) {
            try {
                Reader::read('list-users', 0, $stdout, '');
                $this->fail("read as a document: $stdout");
            } catch (UnexpectedOutput $e) {
                $this->assertSame($stdout, $e->stdout);
            }
        }
    }

    /**
     * Where a stop between two steps comes, by its message, as the number
     * of reports (each a tool's that succeeded, silently) that valtoadm may
     * have printed before it, and the steps then read: subcommand =>
     * [message => [number of reports => the tools, "?" when the text alone
     * cannot tell them from another reading]]. A number that is not there is
     * not read as that many steps (a text of more reports than may come
     * before the stop reads as fewer, the last holding the rest in its
     * stderr).
     *
     * @return array<string, array<string, array<int, string>>>
     */
    private static function stopsBetweenSteps(): array
    {
        $error = ': Operation not permitted (os error 1)';
        return [
            'remove-user' => [
                '3 processes of carol were still running after 10 seconds of ending them' => [1 => 'usermod'],
                "couldn't end the user's processes$error" => [1 => 'usermod'],
                // ... and for the processes that run again while the shared
                // places are emptied.
                "couldn't read /proc$error" => [1 => 'usermod', 2 => 'usermod chmod'],
                "couldn't remove /tmp/x$error" => [1 => 'usermod', 2 => 'usermod chmod'],
                "couldn't remove /run/user/1001$error" => [1 => 'usermod', 2 => 'usermod chmod'],
                '/var/tmp/d was written to while it was being removed' => [1 => 'usermod', 2 => 'usermod chmod'],
                'the user has processes running again; stopped while removing /dev/shm' =>
                    [1 => 'usermod', 2 => 'usermod chmod'],
                "couldn't remove SysV message queue 3$error" => [1 => 'usermod', 2 => 'usermod chmod'],
                // A mount below /tmp, or the home's by the kernel's path of it,
                // which may lie there too.
                '/tmp/m is a mount point; unmount it first' => [0 => '', 1 => 'usermod', 2 => 'usermod chmod'],
                '/srv/ht/carol/ht/m is a mount point; unmount it first' => [0 => ''],
                "couldn't make /srv/ht/.removing$error" => [0 => ''],
                "couldn't remove /srv/ht/carol$error" => [2 => 'usermod setquota', 3 => 'usermod chmod setquota'],
                "couldn't lock /srv/ht/.removing/carol.12$error" => [2 => 'usermod setquota',
                                                                     3 => 'usermod chmod setquota'],
                "couldn't remove /srv/ht/.removing/carol.12/home/x$error" => [0 => '', 3 => 'usermod setquota userdel',
                                                                             4 => 'usermod chmod setquota userdel'],
                'Failed to chmod /srv/ht/<username> to 700: Permission denied (os error 13, EACCES)' =>
                    [1 => 'usermod'],
                // Before usermod, setquota or userdel.
                'failed to execute process: No such file or directory (os error 2, ENOENT)' => [0 => '',
                    1 => 'usermod', 2 => 'usermod chmod ?', 3 => 'usermod chmod setquota'],
                '/usr/sbin/setquota did not end within 120 seconds' => [2 => 'usermod setquota',
                                                                        3 => 'usermod chmod setquota'],
                'a stop this library does not know' => [0 => '', 1 => 'usermod', 2 => 'usermod chmod ?',
                    3 => 'usermod chmod setquota ?', 4 => 'usermod chmod setquota userdel'],
            ],
            'suspend-user' => [
                '3 processes of carol were still running after 10 seconds of ending them' => [1 => 'usermod'],
                "couldn't read /proc$error" => [1 => 'usermod'],
                'Failed to chmod /srv/ht/<username> to 700: Permission denied (os error 13, EACCES)' =>
                    [1 => 'usermod'],
                'failed to execute process: No such file or directory (os error 2, ENOENT)' => [0 => ''],
            ],
            'resume-user' => [
                'Failed to chmod /srv/ht/<username> to 755: Permission denied (os error 13, EACCES)' => [0 => ''],
                'failed to execute process: No such file or directory (os error 2, ENOENT)' => [1 => 'chmod'],
            ],
            'set-quota' => [
                'failed to execute process: No such file or directory (os error 2, ENOENT)' => [0 => ''],
            ],
            'setup-user' => [
                '/srv/ht/carol already exists but there is no account carol; remove or move it first' =>
                    [0 => '', 1 => 'useradd', 2 => 'useradd chpasswd', 3 => 'useradd chpasswd chown',
                     4 => 'useradd chpasswd chown chmod', 5 => 'useradd chpasswd chown chmod edquota'],
                "couldn't spawn chpasswd$error" => [1 => 'useradd'],
                "couldn't write to chpasswd stdin: Broken pipe (os error 32)" => [1 => 'useradd'],
                "couldn't wait for chpasswd$error" => [2 => 'useradd chpasswd'],
                'Failed to chown /srv/ht/<username> to root:root: Permission denied (os error 13, EACCES)' =>
                    [2 => 'useradd chpasswd'],
                'Failed to chmod /srv/ht/<username> to 755: Permission denied (os error 13, EACCES)' =>
                    [3 => 'useradd chpasswd chown'],
                // Before useradd or edquota.
                'failed to execute process: No such file or directory (os error 2, ENOENT)' =>
                    [0 => '', 4 => 'useradd chpasswd chown chmod'],
            ],
            'gemini-new-certificate' => [
                'openssl did not make /var/local/twins/tls/a.example.key: it is empty' => [1 => 'openssl'],
                "couldn't check /var/local/twins/tls/a.example.crt$error" => [1 => 'openssl'],
                'Failed to change key file mode to 400: Permission denied (os error 13, EACCES)' =>
                    [1 => 'openssl', 3 => 'openssl chmod chown'],
                'Failed to chown key file to twins:twins: Permission denied (os error 13, EACCES)' =>
                    [2 => 'openssl chmod', 4 => 'openssl chmod chown chmod'],
                'failed to execute process: No such file or directory (os error 2, ENOENT)' => [0 => ''],
            ],
            'reload-tor' => [
                'Error while reloading Tor config: No such file or directory (os error 2, ENOENT)' => [0 => ''],
            ],
        ];
    }

    public function testAStopBetweenStepsIsPlacedByItsMessage(): void
    {
        foreach (self::stopsBetweenSteps() as $subcommand => $stops) {
            $tools = Plan::steps($subcommand);
            foreach ($stops as $message => $expected) {
                $read = [];
                for ($count = 0; $count <= count($tools); ++$count) {
                    $steps = array_map(fn (string $tool) => new Step($tool, 'exit code: 0', '', ''),
                                       array_slice($tools, 0, $count));
                    try {
                        $result = Reader::read($subcommand, 101, Rebuilt::stdout($steps),
                                               "valtoadm: fatal: $message [src/ops/x.cpp:1:1]\n");
                    } catch (UnexpectedOutput) {
                        continue;
                    }
                    if (count($result->steps) !== $count) {
                        continue;
                    }
                    $read[$count] = implode(' ', array_map(fn (Step $step) => basename($step->tool), $result->steps))
                                    . ($result->ambiguous ? ' ?' : '');
                }
                $this->assertSame($expected, $read, "$subcommand: $message");
            }
        }
    }

    public function testARemovalWithoutAHomeIsReadWithoutItsChmod(): void
    {
        // Carried out: the three reports of a home that was no directory, or
        // four; no reading leaves out a step that is not chmod.
        $report = "status: exit code: 0\nstdout: \nstderr: \n";
        foreach ([3 => 'usermod setquota userdel', 4 => 'usermod chmod setquota userdel'] as $count => $tools) {
            $result = Reader::read('remove-user', 0, str_repeat($report, $count), '');
            $this->assertSame([$tools, false], [implode(' ', array_map(fn (Step $s) => basename($s->tool),
                                                                       $result->steps)), $result->ambiguous]);
        }
        foreach ([1, 2] as $count) {
            try {
                Reader::read('remove-user', 0, str_repeat($report, $count), '');
                $this->fail("$count reports read as a carried-out removal");
            } catch (UnexpectedOutput) {
                $this->addToAssertionCount(1);
            }
        }
    }

    public function testOutputOfNoFormValtoadmUsesIsNoResult(): void
    {
        $report = "status: exit code: 0\nstdout: \nstderr: \n";
        $cases = [
            'an exit status valtoadm never uses' => ['reload-nginx', 2, $report, ''],
            'a stop without its line' => ['reload-nginx', 101, $report, "Segmentation fault\n"],
            'a stop line without its location' => ['reload-nginx', 101, '', "valtoadm: fatal: lost\n"],
            'a refusal with output' => ['reload-nginx', 0, $report, "error: no\n"],
            'text after the last line feed' => ['reload-nginx', 0, $report . 'status: exit code: 0', ''],
            'a report too few' => ['remove-user', 0, $report, ''],
            'a report cut short' => ['reload-nginx', 0, "status: exit code: 0\nstdout: Reloading", ''],
            'a failed step before the last' => ['remove-user', 0, "status: exit code: 1\nstdout: \nstderr: \n" . $report,
                                                ''],
            'a carried-out setup-user whose edquota spoke' => ['setup-user', 0, str_replace(
                "stderr: \n", "stderr: No filesystems with quota detected.\n",
                VALTOADM_REPORTS['setup_user']['stdout']), ''],
            'output where no tool runs' => ['export-tor', 0, $report, ''],
            'steps this library does not know' => ['frobnicate', 0, $report, ''],
            'check without its items' => ['check', 0, '', ''],
            'check failing without a FAIL item' => ['check', 1, "ok    group ht\n", ''],
            'check with a line of another shape' => ['check', 0, "ok    group ht\nall fine\n", ''],
        ];
        foreach ($cases as $what => [$subcommand, $status, $stdout, $stderr]) {
            try {
                Reader::read($subcommand, $status, $stdout, $stderr);
                $this->fail("read as a result: $what");
            } catch (UnexpectedOutput $e) {
                $this->assertSame([$status, $stdout, $stderr], [$e->exitStatus, $e->stdout, $e->stderr], $what);
            }
        }
    }

    public function testOutputCrowdedWithReportLinesIsStillRead(): void
    {
        // A tool that echoes what it was fed can print any number of such
        // lines; reading them must not cost time in their square.
        $lines = str_repeat("status: exit code: 0\nstdout: \nstderr: x\n", 20000);
        $stdout = "status: exit code: 0\nstdout: \nstderr: $lines\n" . VALTOADM_REPORTS['reload_nginx']['stdout'];
        $result = Reader::read('resume-user', 0, $stdout, '');
        $this->assertSame([true, 2, $stdout], [$result->ambiguous, count($result->steps),
                                                Rebuilt::stdout($result->steps)]);
        // The fields end earliest: the first stderr line of the first
        // report; usermod's, the last, must be empty, or valtoadm would have
        // stopped.
        $this->assertSame(['', "status: exit code: 0\nstdout: \nstderr: x", ''],
                          [$result->steps[0]->stdout, $result->steps[0]->stderr, $result->steps[1]->stderr]);

        $stderrLines = str_repeat("\nstderr: ", 20000);
        $one = Reader::read('reload-nginx', 0, "status: exit code: 0\nstdout: $stderrLines\nstderr: \n", '');
        $this->assertSame([true, ''], [$one->ambiguous, $one->steps[0]->stdout]);
    }
}
