<?php

declare(strict_types=1);

namespace Valto\Valtoadm\Tests;

use PHPUnit\Framework\TestCase;
use Valto\Valtoadm\CannotStart;
use Valto\Valtoadm\Client;
use Valto\Valtoadm\NotDone;
use Valto\Valtoadm\Outcome;
use Valto\Valtoadm\Reader;
use Valto\Valtoadm\SudoRefused;
use Valto\Valtoadm\TimedOut;
use Valto\Valtoadm\UnexpectedOutput;

/**
 * The client as a panel runs it, with a stand-in for sudo that records how
 * it was started and what it read, then plays a case of the table of real
 * reports back, or misbehaves: floods both pipes, outlasts the wait, ignores
 * SIGTERM, dies of a signal.
 */
final class ClientTest extends TestCase
{
    private const STANDIN = <<<'PHP'
        #!/usr/bin/php
        <?php
        $dir = getenv('STANDIN_DIR');
        file_put_contents("$dir/started", json_encode(['argv' => array_slice($argv, 1), 'env' => getenv(),
                                                       'pid' => getmypid()]));
        switch (getenv('STANDIN_DO')) {
            case 'replay':
                $case = json_decode(file_get_contents(getenv('STANDIN_TABLE')), true)[getenv('STANDIN_CASE')];
                file_put_contents("$dir/stdin", stream_get_contents(STDIN));
                fwrite(STDOUT, $case['stdout']);
                fwrite(STDERR, $case['stderr']);
                exit($case['exit_status']);
            case 'flood':
                // Both pipes full before a byte of the input is read.
                $chunk = 65536;
                for ($at = 0; $at < 1 << 20; $at += $chunk) {
                    fwrite(STDOUT, ($at === 0 ? "sent username:password to chpasswd\nchpasswd responded with:\n" : '')
                                   . str_repeat('a', $chunk));
                    fwrite(STDERR, str_repeat('B', $chunk));
                }
                file_put_contents("$dir/stdin", stream_get_contents(STDIN));
                exit(0);
            case 'leave-input':
                // Ends without reading, as valtoadm reads a password's 513 bytes at most.
                fwrite(STDERR, "error: The password must be at most 511 bytes long.\n");
                exit(0);
            case 'linger':
                if (getenv('STANDIN_IGNORE_TERM')) {
                    pcntl_signal(SIGTERM, SIG_IGN);
                }
                fwrite(STDOUT, "status: exit code: 0\nstdout: Reloading");
                for ($i = 0; $i < 600; ++$i) {
                    usleep(100000);
                    pcntl_signal_dispatch();
                }
                exit(0);
            case 'die':
                posix_kill(getmypid(), SIGKILL);
        }
        exit(99);
        PHP;

    private string $dir;
    private string $standin;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/valtoadm-php-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
        $this->standin = "$this->dir/sudo";
        file_put_contents($this->standin, self::STANDIN);
        chmod($this->standin, 0700);
    }

    protected function tearDown(): void
    {
        foreach (glob("$this->dir/*") as $file) {
            unlink($file);
        }
        rmdir($this->dir);
    }

    /** @param array<string, string> $environment */
    private function client(string $do, array $environment = [], ?float $wait = null): Client
    {
        return new Client($this->standin, Client::PROGRAM, $wait, ['STANDIN_DIR' => $this->dir, 'STANDIN_DO' => $do,
            'STANDIN_TABLE' => getenv('VALTOADM_REPORTS')] + $environment);
    }

    private function replaying(string $name): Client
    {
        return $this->client('replay', ['STANDIN_CASE' => $name]);
    }

    /** @return array{argv: list<string>, env: array<string, string>, pid: int} */
    private function started(): array
    {
        return json_decode(file_get_contents("$this->dir/started"), true);
    }

    public function testEachMethodRunsItsRequestThroughSudoWithoutAShell(): void
    {
        $hostile = "\$(id) `id` ; | & ' \" \\ ~ *";
        $calls = [
            [fn (Client $c) => $c->setupUser('alice', $hostile), ['setup-user', 'alice', $hostile], ''],
            [fn (Client $c) => $c->setPassword('alice', $hostile), ['set-password', 'alice'], "$hostile\n"],
            [fn (Client $c) => $c->removeUser('alice'), ['remove-user', 'alice'], ''],
            [fn (Client $c) => $c->reloadNginx(), ['reload-nginx'], ''],
            [fn (Client $c) => $c->reloadTor(), ['reload-tor'], ''],
            [fn (Client $c) => $c->reloadTwins(), ['reload-twins'], ''],
            [fn (Client $c) => $c->geminiNewCertificate('gemini.example'), ['gemini-new-certificate', 'gemini.example'],
             ''],
            [fn (Client $c) => $c->leInstall('www.example'), ['le-install', 'www.example'], ''],
            [fn (Client $c) => $c->exportTor('alice', 'blog'), ['export-tor', 'alice', 'blog'], ''],
            [fn (Client $c) => $c->check(), ['check'], ''],
            [fn (Client $c) => $c->suspendUser('alice'), ['suspend-user', 'alice'], ''],
            [fn (Client $c) => $c->resumeUser('alice'), ['resume-user', 'alice'], ''],
            [fn (Client $c) => $c->setQuota('alice', 2048), ['set-quota', 'alice', '2048'], ''],
            [fn (Client $c) => $c->listUsers(), ['list-users'], ''],
            [fn (Client $c) => $c->request(['setup-user', 'alice', 'split', 'password']),
             ['setup-user', 'alice', 'split', 'password'], ''],
        ];
        foreach ($calls as [$call, $arguments, $stdin]) {
            try {
                $result = $call($this->replaying('refusal'));
            } catch (NotDone $notDone) {
                $result = $notDone->result;
            }
            $this->assertSame(Outcome::Refused, $result->outcome);
            $this->assertSame(['-n', '/usr/sbin/valtoadm', ...$arguments], $this->started()['argv']);
            $this->assertSame($stdin, file_get_contents("$this->dir/stdin"), $arguments[0]);
        }
    }

    public function testTheStartedCommandGetsTheGivenEnvironmentAlone(): void
    {
        $this->client('replay', ['STANDIN_CASE' => 'reload_nginx', 'LANG' => 'C'])->reloadNginx();
        $environment = $this->started()['env'];
        ksort($environment);
        $this->assertSame(['LANG', 'STANDIN_CASE', 'STANDIN_DIR', 'STANDIN_DO', 'STANDIN_TABLE'],
                          array_keys($environment));
    }

    public function testWithoutSudoTheProgramItselfRuns(): void
    {
        $client = new Client(null, $this->standin, null, ['STANDIN_DIR' => $this->dir, 'STANDIN_DO' => 'replay',
            'STANDIN_TABLE' => getenv('VALTOADM_REPORTS'), 'STANDIN_CASE' => 'reload_nginx']);
        $this->assertTrue($client->reloadNginx()->done());
        $this->assertSame(['reload-nginx'], $this->started()['argv']);
    }

    public function testWhatValtoadmPrintedReachesTheReaderUnchanged(): void
    {
        foreach (['setup_user_hostile', 'set_password_empty', 'check_fails_and_warns',
                  'remove_user_name_with_line_feed', 'reload_tor_multiline', 'remove_user_without_home'] as $name) {
            $case = VALTOADM_REPORTS[$name];
            $result = $this->replaying($name)->request($case['argv'], $case['stdin']);
            $this->assertEquals(Reader::read($case['argv'][0], $case['exit_status'], $case['stdout'], $case['stderr']),
                                $result, $name);
            $this->assertSame((string) $case['stdin'], file_get_contents("$this->dir/stdin"), $name);
        }
        $case = VALTOADM_REPORTS['list_users_states'];
        $this->assertSame(json_decode($case['stdout'], true), $this->replaying('list_users_states')->listUsers());
    }

    public function testSudosRefusalIsThrown(): void
    {
        $this->expectException(SudoRefused::class);
        $this->expectExceptionMessage('sudo refused the request: a password is required');
        $this->replaying('sudo_password_required')->setupUser('Carol', 'x');
    }

    public function testBothPipesAreDrainedWhileTheInputIsWritten(): void
    {
        $password = str_repeat('p', 1 << 20);
        $result = $this->client('flood')->setPassword('alice', $password);
        $this->assertSame("$password\n", file_get_contents("$this->dir/stdin"));
        $this->assertSame([Outcome::Done, str_repeat('a', 1 << 20), str_repeat('B', 1 << 20)],
                          [$result->outcome, $result->steps[0]->stdout, $result->stderr]);
    }

    public function testAnInputLeftUnreadEndsTheWriteQuietly(): void
    {
        $result = $this->client('leave-input')->setPassword('alice', str_repeat('p', 1 << 20));
        $this->assertSame([Outcome::Refused, 'The password must be at most 511 bytes long.'],
                          [$result->outcome, $result->message]);
    }

    public function testARequestThatOutlastsTheWaitIsEnded(): void
    {
        foreach (['SIGTERM' => [], 'SIGKILL after the grace period' => ['STANDIN_IGNORE_TERM' => '1']]
                 as $how => $environment) {
            $started = hrtime(true);
            try {
                $this->client('linger', $environment, 0.5)->reloadNginx();
                $this->fail("not ended: $how");
            } catch (TimedOut $timedOut) {
                $this->assertSame([0.5, "status: exit code: 0\nstdout: Reloading"],
                                  [$timedOut->seconds, $timedOut->stdout], $how);
            }
            $this->assertLessThan(30.0, (hrtime(true) - $started) / 1e9, "the stand-in ran its course: $how");
            $this->assertFileDoesNotExist('/proc/' . $this->started()['pid'], "left running: $how");
        }
    }

    public function testWithWaitSetsTheBound(): void
    {
        $this->expectException(TimedOut::class);
        $this->client('linger')->withWait(0.2)->reloadNginx();
    }

    public function testNoValtoadmResult(): void
    {
        $cases = [
            [CannotStart::class, fn () => (new Client("$this->dir/missing"))->reloadNginx()],
            [UnexpectedOutput::class, fn () => $this->client('die')->reloadNginx()],
            [NotDone::class, fn () => $this->replaying('not_root')->listUsers()],
            [\InvalidArgumentException::class, fn () => $this->replaying('refusal')->setupUser("al\0ice", 'x')],
            [\InvalidArgumentException::class, fn () => new Client('sudo')],
            // Neither an empty path nor "0" is one to run.
            [\InvalidArgumentException::class, fn () => new Client('')],
            [\InvalidArgumentException::class, fn () => new Client('/usr/bin/sudo', '')],
            [\InvalidArgumentException::class, fn () => new Client('/usr/bin/sudo', '0')],
        ];
        foreach ($cases as [$class, $call]) {
            try {
                $call();
                $this->fail("no $class");
            } catch (\Exception $e) {
                $this->assertInstanceOf($class, $e);
            }
        }
    }
}
