<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * What the way a request ended tells about its standard output: after which
 * steps it may end, and how the last of them ended. Everything valtoadm
 * prints before its last step belongs to a step that succeeded, since the
 * first step that does not succeed ends the request.
 *
 * A stop between two steps is placed by its message: the stops of a tool
 * that could not start (each step's own words, Plan), and the stops of what
 * valtoadm does itself between its steps (below). A stop "after step k"
 * may also come after an earlier step when the steps between may be left
 * out: remove-user closes no home that is not a directory.
 *
 * @internal
 */
final class Ending
{
    public const SUCCESS = 'success';
    public const FAILURE = 'failure';
    public const ANY = 'any';

    /** Before the first step: valtoadm printed nothing. */
    private const BEFORE = -1;

    /**
     * @param list<int> $last the steps (indexes into the plan) after which the output may end; -1: before the first
     * @param string $lastStatus what the last report's status must be: SUCCESS, FAILURE or ANY
     * @param array<int, string> $lastStderr for a last step there: 'empty' or 'nonempty' (a silent tool's)
     * @param bool $handoffCut whether the output may end within the hand-off, after its first line
     * @param string|null $chpasswdStatus the hand-off's status, where the ending tells it
     */
    private function __construct(
        public readonly array $last,
        public readonly string $lastStatus,
        private readonly array $lastStderr,
        public readonly bool $handoffCut,
        public readonly ?string $chpasswdStatus,
    ) {
    }

    /**
     * What valtoadm does itself between its steps, and where it may stop
     * doing it: a pattern of the stop's message, and the steps after which
     * it comes (-1: before the first); a message may match more than one. A
     * message that none of these and no step's start names may come after
     * any step.
     */
    private const BETWEEN = [
        'setup-user' => [
            ["/\\Acouldn't write to chpasswd stdin: /", [0]],
            ["/\\Acouldn't wait for chpasswd: /", [1]],
        ],
        'set-password' => [
            ["/\\Acouldn't write to chpasswd stdin: /", [self::BEFORE]],
            ["/\\Acouldn't wait for chpasswd: /", [0]],
        ],
        'suspend-user' => [
            [self::ENDING_PROCESSES, [0]],
        ],
        'remove-user' => [
            // The suspension ends the account's processes after usermod.
            [self::ENDING_PROCESSES, [0]],
            // Then what the account owns outside its home goes, after the
            // home was closed, or after usermod without a home to close.
            [self::SHARED_PLACES, [1]],
            ['/\A(?:the user has processes running again; stopped while removing |couldn\'t read \/proc: |'
             . 'couldn\'t read \/proc\/sysvipc\/|couldn\'t remove SysV )/', [1]],
            // Before any step: a mount in the home, by the kernel's path of
            // it (which may lie anywhere), and the trees' directory.
            ['/ is a mount point; unmount it first\z/', [self::BEFORE]],
            ["#\\A(?:couldn't (?:make|open) /srv/ht/\\.removing: |/srv/ht/\\.removing is |couldn't (?:open|resolve|"
             . "remove) /srv/ht: |couldn't read /proc/self/mountinfo: )#", [self::BEFORE]],
            // The home is renamed into a tree of its own after setquota.
            ["#\\Acouldn't (?:remove /srv/ht/[a-z]+: |make /srv/ht/\\.removing/|lock /srv/ht/\\.removing/)#", [2]],
            // The trees are emptied after userdel; for a name without its
            // account, before the refusal and before any step.
            ["#\\A(?:couldn't remove )?/srv/ht/\\.removing/#", [self::BEFORE, 3]],
            ["#\\Acouldn't remove /srv/ht/\\.removing: #", [3]],
        ],
        'gemini-new-certificate' => [
            ['#\A(?:openssl did not make |couldn\'t check )/var/local/twins/tls/#', [0]],
        ],
    ];
    /** suspend-user's ending of the account's processes, which remove-user begins with. */
    private const ENDING_PROCESSES = '/\A(?:\d+ processes of [a-z]+ were still running after \d+ seconds of ending '
        . 'them\z|couldn\'t end the user\'s processes: |couldn\'t read \/proc: )/';
    /** A stop naming a path where every account may leave files: the place itself, or a name below it. */
    private const SHARED_PLACES = '#\A(?:couldn\'t remove )?(?:/tmp|/var/tmp|/dev/shm|/run/lock|/var/mail|'
        . '/var/spool/cron/atjobs|/var/spool/cron/crontabs|/run/user)(?:/|: | is a mount point; | was )#';

    /**
     * @param list<PlanStep> $plan
     */
    public static function of(string $subcommand, array $plan, Outcome $outcome, ?string $message): self
    {
        $count = count($plan);
        $message = (string) $message;
        $indexes = fn (callable $which) => array_keys(array_filter($plan, $which));
        $silent = $indexes(fn (PlanStep $step) => $step->silent);
        if ($outcome === Outcome::Done || str_starts_with($message, 'chpasswd did not succeed: ')) {
            // Every step ran, but for those left out; edquota's stderr empty.
            $last = self::through($plan, $count - 1);
            $quiet = array_fill_keys(array_intersect($last, $silent), 'empty');
            $chpasswd = $outcome === Outcome::Done ? 'exit code: 0' : substr($message, 26);
            return new self($last, self::SUCCESS, $quiet, false, $chpasswd);
        }
        if ($message === 'assertion failed: output.status.success()') {
            $reports = $indexes(fn (PlanStep $step) => $step->tool !== Plan::HANDOFF);
            return new self($reports, self::FAILURE, [], false, null);
        }
        if ($message === 'assertion failed: output.status.success() and output.stderr.is_empty()') {
            return new self($silent, self::SUCCESS, array_fill_keys($silent, 'nonempty'), false, null);
        }
        if (preg_match('/\A(\S+) did not end within \d+ seconds\z/', $message, $m)) {
            if ($m[1] === Plan::HANDOFF) {
                return new self([], self::ANY, [], true, null);
            }
            return new self($indexes(fn (PlanStep $step) => $step->tool === $m[1]), self::ANY, [], false, null);
        }
        if (str_starts_with($message, "couldn't read chpasswd stdout: ")) {
            return new self([], self::ANY, [], true, null);
        }
        return new self(self::between($subcommand, $plan, $message), self::SUCCESS, [], false, null);
    }

    /** What the last report's standard error must be, if it is step i's: 'empty', 'nonempty' or null. */
    public function lastStderr(int $i): ?string
    {
        return $this->lastStderr[$i] ?? null;
    }

    /**
     * After which steps a stop between two steps may come.
     *
     * @param list<PlanStep> $plan
     * @return list<int>
     */
    private static function between(string $subcommand, array $plan, string $message): array
    {
        $after = [];
        foreach ($plan as $i => $step) {
            if (str_starts_with($message, $step->launchFailure . ': ')) {
                $after[] = $i - 1;
            }
        }
        foreach (self::BETWEEN[$subcommand] ?? [] as [$pattern, $steps]) {
            if (preg_match($pattern, $message)) {
                array_push($after, ...$steps);
            }
        }
        if ($after === []) {
            // Any other stop: after any step, or before the first.
            $after = range(self::BEFORE, count($plan) - 1);
        }
        $points = [];
        foreach ($after as $k) {
            array_push($points, ...self::through($plan, $k));
        }
        return array_values(array_unique($points));
    }

    /**
     * A stop after step k, where the steps that may be left out were: after
     * k, or after the last step before those of them that end at k.
     *
     * @param list<PlanStep> $plan
     * @return list<int>
     */
    private static function through(array $plan, int $k): array
    {
        $points = [$k];
        while ($k >= 0 && $plan[$k]->optional) {
            $points[] = --$k;
        }
        return $points;
    }
}
