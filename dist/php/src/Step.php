<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * One tool that valtoadm ran, as its result report gave it.
 *
 * chpasswd, the password step of setup-user and set-password, has no report:
 * its stdout is what valtoadm printed after "chpasswd responded with:" (null
 * when the request stopped before that line), its stderr is null (chpasswd
 * writes to valtoadm's own standard error, which is Result::$stderr), and its
 * status is known only once the request got past it: "exit code: 0" when the
 * request was carried out, the status in the stop "chpasswd did not succeed",
 * null otherwise.
 */
final class Step
{
    /** @var int|null the tool's exit code, null when a signal ended it or the status is unknown */
    public readonly ?int $exitCode;
    /** @var int|null the signal that ended the tool */
    public readonly ?int $signal;

    public function __construct(
        /** The tool's absolute path, from the subcommand's fixed steps. */
        public readonly string $tool,
        /** "exit code: N" or "signal: N", as the report's status line gave it. */
        public readonly ?string $status,
        /** What the tool wrote to its standard output, every line feed kept. */
        public readonly ?string $stdout,
        /** What the tool wrote to its standard error. */
        public readonly ?string $stderr,
    ) {
        [$kind, $number] = $status === null ? [null, null] : explode(': ', $status, 2);
        $this->exitCode = $kind === 'exit code' ? (int) $number : null;
        $this->signal = $kind === 'signal' ? (int) $number : null;
    }

    /** Whether the tool exited with status 0; null when that is not known. */
    public function succeeded(): ?bool
    {
        return $this->status === null ? null : $this->status === 'exit code: 0';
    }
}
