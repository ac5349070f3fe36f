<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * Runs valtoadm requests as a web panel does: `sudo -n /usr/sbin/valtoadm
 * SUBCOMMAND ARG...` with proc_open and an argument array, so that no shell
 * sees an argument, and reads what it printed into a Result.
 *
 * Every method returns when the request has ended, with valtoadm's result
 * (done, refused or stopped), or throws a Failure when there is none: sudo
 * refused the request (SudoRefused), the wait ran out (TimedOut), sudo could
 * not be started (CannotStart), or the output follows none of valtoadm's
 * forms (UnexpectedOutput). The arguments are passed as they are: valtoadm
 * and the sudo rules judge them.
 */
final class Client
{
    public const SUDO = '/usr/bin/sudo';
    public const PROGRAM = '/usr/sbin/valtoadm';
    /** A tool that ignores SIGTERM gets this long from valtoadm before SIGKILL; sudo gets it from us. */
    private const GRACE_SECONDS = 5.0;

    /**
     * @param string|null $sudo sudo's absolute path; null runs the program itself, for a caller that is root
     * @param string $program valtoadm's absolute path
     * @param float|null $wait how many seconds a request may take before the client ends it; null: as long
     *                         as valtoadm's own bounds allow for the subcommand (Plan::defaultWait)
     * @param array<string, string>|null $environment the environment sudo starts with; null: this process's
     */
    public function __construct(
        private readonly ?string $sudo = self::SUDO,
        private readonly string $program = self::PROGRAM,
        private readonly ?float $wait = null,
        private readonly ?array $environment = null,
    ) {
        foreach ([$sudo, $program] as $path) {
            if ($path !== null && !str_starts_with($path, '/')) {
                throw new \InvalidArgumentException("not an absolute path: $path");
            }
        }
        if ($wait !== null && !($wait > 0)) {
            throw new \InvalidArgumentException('the wait must be a number of seconds above 0');
        }
    }

    /** The same client with another wait, in seconds (null: the subcommand's default). */
    public function withWait(?float $seconds): self
    {
        return new self($this->sudo, $this->program, $seconds, $this->environment);
    }

    /** The password is valtoadm's third argument, as its interface takes it; prefer setPassword afterwards. */
    public function setupUser(string $user, string $password): Result
    {
        return $this->request(['setup-user', $user, $password]);
    }

    /** The password goes to valtoadm's standard input, one line, and so is on no command line. */
    public function setPassword(string $user, string $password): Result
    {
        return $this->request(['set-password', $user], $password . "\n");
    }

    public function removeUser(string $user): Result
    {
        return $this->request(['remove-user', $user]);
    }

    public function reloadNginx(): Result
    {
        return $this->request(['reload-nginx']);
    }

    public function reloadTor(): Result
    {
        return $this->request(['reload-tor']);
    }

    public function reloadTwins(): Result
    {
        return $this->request(['reload-twins']);
    }

    public function geminiNewCertificate(string $domain): Result
    {
        return $this->request(['gemini-new-certificate', $domain]);
    }

    public function leInstall(string $domain): Result
    {
        return $this->request(['le-install', $domain]);
    }

    public function exportTor(string $user, string $dirname): Result
    {
        return $this->request(['export-tor', $user, $dirname]);
    }

    /** Result::$items holds check's lines; exit status 1 when one failed. */
    public function check(): Result
    {
        return $this->request(['check']);
    }

    public function suspendUser(string $user): Result
    {
        return $this->request(['suspend-user', $user]);
    }

    public function resumeUser(string $user): Result
    {
        return $this->request(['resume-user', $user]);
    }

    public function setQuota(string $user, int $mebibytes): Result
    {
        return $this->request(['set-quota', $user, (string) $mebibytes]);
    }

    /**
     * The decoded document, check's judgement of each hosting account, by
     * name: ['users' => [['name' => ..., 'uid' => ..., 'state' => 'active'|'suspended'|'incomplete',
     * 'problems' => ['PROBLEM; fix: WHAT TO DO', ...], 'quota' => ['blocks_used_kib' => ...,
     * 'blocks_soft_kib' => ..., 'blocks_hard_kib' => ..., 'inodes_used' => ..., 'inodes_soft' => ...,
     * 'inodes_hard' => ...]|null], ...]]; every quota is null without user quotas on /srv/ht.
     *
     * @return array<string, mixed>
     * @throws NotDone when valtoadm refused or stopped the request
     */
    public function listUsers(): array
    {
        $result = $this->request(['list-users']);
        if (!$result->done()) {
            throw new NotDone($result);
        }
        return $result->document;
    }

    /**
     * Any request, for a subcommand or an argument vector the methods above
     * do not make; the steps are read for the subcommands the library knows.
     *
     * @param list<string> $arguments the subcommand, then its arguments
     * @param string|null $input valtoadm's standard input (set-password's line); null: none
     */
    public function request(array $arguments, ?string $input = null): Result
    {
        foreach ($arguments as $argument) {
            if (!is_string($argument) || str_contains($argument, "\0")) {
                throw new \InvalidArgumentException('every argument must be a string without a NUL byte');
            }
        }
        $command = $this->sudo === null ? [$this->program, ...$arguments]
                                        : [$this->sudo, '-n', $this->program, ...$arguments];
        $subcommand = $arguments[0] ?? '';
        [$status, $stdout, $stderr] = $this->run($command, $input ?? '', $this->wait ?? Plan::defaultWait($subcommand));
        return Reader::read($subcommand, $status, $stdout, $stderr, $this->sudo !== null);
    }

    /**
     * @param list<string> $command
     * @return array{int, string, string} the exit status, standard output and standard error
     */
    private function run(array $command, string $input, float $wait): array
    {
        // Pipes all three: a descriptor naming /dev/null would be a
        // file that open_basedir may keep the panel's pool from opening.
        $process = @proc_open($command, [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes, null,
                              $this->environment);
        if (!is_resource($process)) {
            throw new CannotStart("cannot start {$command[0]}: " . (error_get_last()['message'] ?? 'proc_open failed'));
        }
        $deadline = hrtime(true) + (int) ($wait * 1e9);
        $streams = new Pipes($pipes, $input);
        $status = $streams->pump($deadline) ? self::exitOf($process, $deadline) : null;
        if ($status === null) {
            $this->end($process, $streams);
            throw new TimedOut($wait, $streams->stdout, $streams->stderr);
        }
        proc_close($process);
        // proc_open forks, then execs; a program that is not there shows as
        // the child's exit status 127, which neither sudo nor valtoadm uses.
        if (!$status['signaled'] && $status['exitcode'] === 127 && $streams->stdout === '' && $streams->stderr === '') {
            throw new CannotStart("cannot start {$command[0]}", 127);
        }
        if ($status['signaled']) {
            throw new UnexpectedOutput("the request was ended by signal {$status['termsig']}", null, $streams->stdout,
                                       $streams->stderr);
        }
        return [$status['exitcode'], $streams->stdout, $streams->stderr];
    }

    /**
     * How the command ended, once it has: proc_get_status gives the exit
     * status only the first time it finds the process gone.
     *
     * @param resource $process
     * @return array<string, mixed>|null null when it did not end before the deadline
     */
    private static function exitOf($process, int $deadline): ?array
    {
        while (($status = proc_get_status($process))['running']) {
            if (hrtime(true) >= $deadline) {
                return null;
            }
            usleep(2000);
        }
        return $status;
    }

    /**
     * Ends a request that ran out of time. sudo hands SIGTERM on to valtoadm,
     * which ends with every tool it started (their parent-death signal);
     * SIGKILL reaches sudo alone, so it comes only after the grace period.
     *
     * @param resource $process
     */
    private function end($process, Pipes $streams): void
    {
        proc_terminate($process, 15);
        $grace = hrtime(true) + (int) (self::GRACE_SECONDS * 1e9);
        $streams->pump($grace);
        if (self::exitOf($process, $grace) === null) {
            proc_terminate($process, 9);
        }
        $streams->close();
        proc_close($process);
    }
}
