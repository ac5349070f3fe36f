<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * The fixed steps of each subcommand, in order, as valtoadm(8) lists them:
 * what its standard output is made of, one result report per tool, and the
 * password hand-off of chpasswd, which has none.
 */
final class Plan
{
    /** The password hand-off: valtoadm prints two lines and chpasswd's output, no report. */
    public const HANDOFF = '/usr/sbin/chpasswd';
    /** Subcommands whose standard output is not made of steps. */
    public const OWN_OUTPUT = ['check', 'list-users'];

    private const USERADD = '/usr/sbin/useradd';
    private const USERMOD = '/usr/sbin/usermod';
    private const USERDEL = '/usr/sbin/userdel';
    private const CHOWN = '/usr/bin/chown';
    private const CHMOD = '/usr/bin/chmod';
    private const EDQUOTA = '/usr/sbin/edquota';
    private const SETQUOTA = '/usr/sbin/setquota';
    private const SYSTEMCTL = '/usr/bin/systemctl';
    private const OPENSSL = '/usr/bin/openssl';
    private const CERTBOT = '/usr/bin/certbot';
    /** valtoadm's stop for most tools that cannot be started: it names none. */
    private const EXECUTE = 'failed to execute process';
    private const KEY_MODE = 'Failed to change key file mode to 400';
    private const KEY_OWNER = 'Failed to chown key file to twins:twins';

    /** Per subcommand: [tool, the stop when it cannot start, optional, silent] for each step. */
    private const STEPS = [
        'setup-user' => [[self::USERADD, self::EXECUTE], [self::HANDOFF, "couldn't spawn chpasswd"],
                         [self::CHOWN, 'Failed to chown /srv/ht/<username> to root:root'],
                         [self::CHMOD, 'Failed to chmod /srv/ht/<username> to 755'],
                         [self::EDQUOTA, self::EXECUTE, false, true]],
        'set-password' => [[self::HANDOFF, "couldn't spawn chpasswd"]],
        // A suspension first (the processes are ended between its two
        // steps, by valtoadm itself); chmod only where the home is a
        // directory. The home is renamed between setquota and userdel, and
        // emptied after userdel, without a tool.
        'remove-user' => [[self::USERMOD, self::EXECUTE, false, true],
                          [self::CHMOD, 'Failed to chmod /srv/ht/<username> to 700', true],
                          [self::SETQUOTA, self::EXECUTE], [self::USERDEL, self::EXECUTE]],
        'suspend-user' => [[self::USERMOD, self::EXECUTE, false, true],
                           [self::CHMOD, 'Failed to chmod /srv/ht/<username> to 700']],
        // usermod refuses to unlock a password that would be empty, on
        // standard error and with exit status 0: a silent step too.
        'resume-user' => [[self::CHMOD, 'Failed to chmod /srv/ht/<username> to 755'],
                          [self::USERMOD, self::EXECUTE, false, true]],
        'set-quota' => [[self::SETQUOTA, self::EXECUTE]],
        'reload-nginx' => [[self::SYSTEMCTL, 'Error while reloading Nginx config']],
        'reload-tor' => [[self::SYSTEMCTL, 'Error while reloading Tor config']],
        'reload-twins' => [[self::SYSTEMCTL, 'Error while reloading Twins']],
        'gemini-new-certificate' => [[self::OPENSSL, self::EXECUTE], [self::CHMOD, self::KEY_MODE],
                                     [self::CHOWN, self::KEY_OWNER], [self::CHMOD, self::KEY_MODE],
                                     [self::CHOWN, self::KEY_OWNER]],
        'le-install' => [[self::CERTBOT, self::EXECUTE]],
        // The copy is made by valtoadm itself: nothing on standard output.
        'export-tor' => [],
    ];

    /** Seconds a subcommand spends between its steps, bounded: ending the account's processes. */
    private const ENDING_PROCESSES = ['suspend-user' => 10, 'remove-user' => 10];

    /**
     * The subcommand's steps, each a tool's path (Plan::HANDOFF for the
     * password hand-off), steps that may be left out included; null for a
     * subcommand that prints no steps or that this library does not know.
     *
     * @return list<string>|null
     */
    public static function steps(string $subcommand): ?array
    {
        $plan = self::of($subcommand);
        return $plan === null ? null : array_map(fn (PlanStep $step) => $step->tool, $plan);
    }

    /**
     * @internal
     * @return list<PlanStep>|null
     */
    public static function of(string $subcommand): ?array
    {
        if (!isset(self::STEPS[$subcommand])) {
            return null;
        }
        return array_map(fn (array $step) => new PlanStep(...$step), self::STEPS[$subcommand]);
    }

    /**
     * How long a request may take before the client gives up on it, when
     * its caller sets no wait: what valtoadm's own bounds allow, its wait
     * for the lock (60 seconds, 600 for le-install), then each step's bound
     * (120 seconds, 600 for certbot) and the 5 seconds between SIGTERM and
     * SIGKILL, the 10 seconds it may spend ending an account's processes,
     * and a minute more. check and list-users take no lock and run only
     * short queries.
     */
    public static function defaultWait(string $subcommand): float
    {
        if (in_array($subcommand, self::OWN_OUTPUT, true)) {
            return 300.0;
        }
        $seconds = ($subcommand === 'le-install' ? 600 : 60) + 60 + (self::ENDING_PROCESSES[$subcommand] ?? 0);
        foreach (self::STEPS[$subcommand] ?? [] as [$tool]) {
            $seconds += ($tool === self::CERTBOT ? 600 : 120) + 5;
        }
        return (float) $seconds;
    }
}
