<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * What the way a request ended tells about its standard output: after which
 * steps it may end, and how the last of them ended. Everything valtoadm
 * prints before its last step belongs to a step that succeeded, since the
 * first step that does not succeed ends the request.
 *
 * @internal
 */
final class Ending
{
    public const SUCCESS = 'success';
    public const FAILURE = 'failure';
    public const ANY = 'any';

    /**
     * @param list<int> $last the steps (indexes into the plan) after which the output may end; -1: before the first
     * @param string $lastStatus what the last report's status must be: SUCCESS, FAILURE or ANY
     * @param string|null $lastStderr for a silent tool's report last: 'empty', 'nonempty', or null for any
     * @param bool $handoffCut whether the output may end within the hand-off, after its first line
     * @param string|null $chpasswdStatus the hand-off's status, where the ending tells it
     */
    private function __construct(
        public readonly array $last,
        public readonly string $lastStatus,
        public readonly ?string $lastStderr,
        public readonly bool $handoffCut,
        public readonly ?string $chpasswdStatus,
    ) {
    }

    /**
     * Stops that name the step that could not start, and stops that come
     * after a given step: the message's beginning, and the tool.
     */
    private const BEFORE = [
        'Failed to chown /srv/ht/<username> to root:root: ' => '/usr/bin/chown',
        'Failed to chmod /srv/ht/<username> to 755: ' => '/usr/bin/chmod',
        'Failed to change key file mode to 400: ' => '/usr/bin/chmod',
        'Failed to chown key file to twins:twins: ' => '/usr/bin/chown',
        'Error while reloading Nginx config: ' => '/usr/bin/systemctl',
        'Error while reloading Tor config: ' => '/usr/bin/systemctl',
        'Error while reloading Twins: ' => '/usr/bin/systemctl',
        "couldn't spawn chpasswd: " => Plan::HANDOFF,
        "couldn't write to chpasswd stdin: " => Plan::HANDOFF,
    ];
    private const AFTER = [
        "couldn't wait for chpasswd: " => Plan::HANDOFF,
        'openssl did not make ' => '/usr/bin/openssl',
        "couldn't check /var/local/twins/tls/" => '/usr/bin/openssl',
        // remove-user's own removal of the home, between setquota and userdel
        "couldn't remove /srv/ht/" => '/usr/sbin/setquota',
        '/srv/ht/' => '/usr/sbin/setquota',
        'the user has processes running again; ' => '/usr/sbin/setquota',
    ];

    /**
     * @param list<string> $plan
     */
    public static function of(array $plan, Outcome $outcome, ?string $message): self
    {
        $count = count($plan);
        $all = $count > 0 ? range(0, $count - 1) : [];
        $silentLast = $count > 0 && in_array($plan[$count - 1], Plan::SILENT, true) ? 'empty' : null;
        if ($outcome === Outcome::Done) {
            return new self([$count - 1], self::SUCCESS, $silentLast, false, 'exit code: 0');
        }
        $reports = array_keys(array_filter($plan, fn ($tool) => $tool !== Plan::HANDOFF));
        if ($message === 'assertion failed: output.status.success()') {
            return new self($reports, self::FAILURE, null, false, null);
        }
        if ($message === 'assertion failed: output.status.success() and output.stderr.is_empty()') {
            $silent = array_keys(array_filter($plan, fn ($tool) => in_array($tool, Plan::SILENT, true)));
            return new self($silent, self::SUCCESS, 'nonempty', false, null);
        }
        if (preg_match('/\A(\S+) did not end within \d+ seconds\z/', (string) $message, $m)) {
            if ($m[1] === Plan::HANDOFF) {
                return new self([], self::ANY, null, true, null);
            }
            return new self(array_keys($plan, $m[1], true), self::ANY, null, false, null);
        }
        if (str_starts_with((string) $message, 'chpasswd did not succeed: ')) {
            return new self([$count - 1], self::SUCCESS, $silentLast, false, substr($message, 26));
        }
        if (str_starts_with((string) $message, "couldn't read chpasswd stdout: ")) {
            return new self([], self::ANY, null, true, null);
        }
        // Any other stop comes between two steps, and some say which.
        return new self(self::between($plan, (string) $message), self::SUCCESS, null, false, null);
    }

    /**
     * After which steps a stop between two steps may come.
     *
     * @param list<string> $plan
     * @return list<int>
     */
    private static function between(array $plan, string $message): array
    {
        foreach ([self::BEFORE, self::AFTER] as $which => $table) {
            foreach ($table as $start => $tool) {
                if (str_starts_with($message, $start) && in_array($tool, $plan, true)) {
                    return array_map(fn ($i) => $which === 0 ? $i - 1 : $i, array_keys($plan, $tool, true));
                }
            }
        }
        // "failed to execute process" and the rest: any step, or before the first.
        return array_merge([-1], $plan === [] ? [] : range(0, count($plan) - 1));
    }
}
