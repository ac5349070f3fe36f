<?php

declare(strict_types=1);

namespace Valto\Valtoadm\Tests;

use PHPUnit\Framework\TestCase;
use Valto\Valtoadm\Outcome;
use Valto\Valtoadm\Reader;
use Valto\Valtoadm\UnexpectedOutput;

/**
 * Forms the table cannot hold yet, made from its cases where they can be:
 * sudo's warnings before valtoadm's lines, chpasswd's messages glued to the
 * stop, the subcommands that the binary does not have yet, outputs of no
 * form valtoadm uses, and output crowded with lines shaped like a report's.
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

    public function testListUsersGivesTheDocument(): void
    {
        $document = ['users' => [
            ['name' => 'alice', 'uid' => 1001, 'state' => 'active', 'problems' => [],
             'quota' => ['soft' => 1000, 'hard' => 2000]],
            ['name' => 'bob', 'uid' => 1002, 'state' => 'incomplete', 'problems' => ['password locked or empty'],
             'quota' => null],
        ]];
        $result = Reader::read('list-users', 0, json_encode($document) . "\n", '');
        $this->assertSame([Outcome::Done, $document, []], [$result->outcome, $result->document, $result->steps]);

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

    public function testTheStepsOfTheSubcommandsToCome(): void
    {
        $ok = "status: exit code: 0\nstdout: \nstderr: \n";
        $cases = [
            ['suspend-user', 0, $ok . $ok, '', ['/usr/sbin/usermod', '/usr/bin/chmod']],
            ['resume-user', 0, $ok . $ok, '', ['/usr/bin/chmod', '/usr/sbin/usermod']],
            ['set-quota', 0, $ok, '', ['/usr/sbin/setquota']],
            // Stopped at its second report; the first one's output holds a status line.
            ['suspend-user', 101, "status: exit code: 0\nstdout: status: exit code: 1\nstdout: \n\nstderr: \n"
                . "status: exit code: 1\nstdout: \nstderr: chmod: cannot access\n\n",
             "valtoadm: fatal: assertion failed: output.status.success() [src/ops/suspend.cpp:40:13]\n",
             ['/usr/sbin/usermod', '/usr/bin/chmod']],
        ];
        foreach ($cases as [$subcommand, $status, $stdout, $stderr, $tools]) {
            $result = Reader::read($subcommand, $status, $stdout, $stderr);
            $this->assertSame($tools, array_map(fn ($s) => $s->tool, $result->steps), $subcommand);
            $this->assertFalse($result->ambiguous);
        }
        $this->assertSame('exit code: 1', $result->steps[1]->status);
        $this->assertSame("status: exit code: 1\nstdout: \n", $result->steps[0]->stdout);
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
        $result = Reader::read('remove-user', 0, $stdout, '');
        $this->assertSame([true, 2, $stdout], [$result->ambiguous, count($result->steps),
                                                Rebuilt::stdout($result->steps)]);
        // The fields end earliest: the first stderr line of each report.
        $this->assertSame(['', "status: exit code: 0\nstdout: \nstderr: x", ''],
                          [$result->steps[0]->stdout, $result->steps[0]->stderr, $result->steps[1]->stdout]);

        $stderrLines = str_repeat("\nstderr: ", 20000);
        $one = Reader::read('reload-nginx', 0, "status: exit code: 0\nstdout: $stderrLines\nstderr: \n", '');
        $this->assertSame([true, ''], [$one->ambiguous, $one->steps[0]->stdout]);
    }
}
