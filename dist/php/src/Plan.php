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
    /** Steps whose tool must also leave its standard error empty, or valtoadm stops after its report. */
    public const SILENT = ['/usr/sbin/edquota'];
    /** Subcommands whose standard output is not made of steps. */
    public const OWN_OUTPUT = ['check', 'list-users'];

    private const STEPS = [
        'setup-user' => ['/usr/sbin/useradd', self::HANDOFF, '/usr/bin/chown', '/usr/bin/chmod', '/usr/sbin/edquota'],
        'set-password' => [self::HANDOFF],
        'remove-user' => ['/usr/sbin/setquota', '/usr/sbin/userdel'],
        'reload-nginx' => ['/usr/bin/systemctl'],
        'reload-tor' => ['/usr/bin/systemctl'],
        'reload-twins' => ['/usr/bin/systemctl'],
        'gemini-new-certificate' => ['/usr/bin/openssl', '/usr/bin/chmod', '/usr/bin/chown', '/usr/bin/chmod',
                                     '/usr/bin/chown'],
        'le-install' => ['/usr/bin/certbot'],
        // The copy is made by valtoadm itself: nothing on standard output.
        'export-tor' => [],
        // Between the two, the user's processes are killed by valtoadm itself.
        'suspend-user' => ['/usr/sbin/usermod', '/usr/bin/chmod'],
        'resume-user' => ['/usr/bin/chmod', '/usr/sbin/usermod'],
        'set-quota' => ['/usr/sbin/setquota'],
    ];

    /**
     * The subcommand's steps, each a tool's path (Plan::HANDOFF for the
     * password hand-off); null for a subcommand that prints no steps or that
     * this library does not know.
     *
     * @return list<string>|null
     */
    public static function steps(string $subcommand): ?array
    {
        return self::STEPS[$subcommand] ?? null;
    }

    /**
     * How long a request may take before the client gives up on it, when
     * its caller sets no wait: what valtoadm's own bounds allow, its wait
     * for the lock (60 seconds, 600 for le-install), then each step's bound
     * (120 seconds, 600 for certbot) and the 5 seconds between SIGTERM and
     * SIGKILL, and a minute more. check and list-users take no lock and run
     * only short queries.
     */
    public static function defaultWait(string $subcommand): float
    {
        if (in_array($subcommand, self::OWN_OUTPUT, true)) {
            return 300.0;
        }
        $seconds = ($subcommand === 'le-install' ? 600 : 60) + 60;
        foreach (self::STEPS[$subcommand] ?? [] as $tool) {
            $seconds += ($tool === '/usr/bin/certbot' ? 600 : 120) + 5;
        }
        return (float) $seconds;
    }
}
