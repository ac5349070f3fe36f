<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * One of a subcommand's fixed steps, as valtoadm(8) lists it.
 *
 * @internal
 */
final class PlanStep
{
    public function __construct(
        /** The tool's absolute path; Plan::HANDOFF for the password hand-off, which has no report. */
        public readonly string $tool,
        /** The beginning of valtoadm's stop when the tool cannot be started (": " and the error follow). */
        public readonly string $launchFailure,
        /** Whether valtoadm may leave the step out and go on with the next (remove-user's chmod, without a home). */
        public readonly bool $optional = false,
        /** Whether the step also fails when the tool writes to its standard error (edquota's). */
        public readonly bool $silent = false,
    ) {
    }
}
