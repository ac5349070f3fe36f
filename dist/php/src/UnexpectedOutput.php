<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * What valtoadm printed, or how it ended, is none of the forms its manual
 * gives: an exit status it never uses, a signal, a standard output that no
 * reading of the subcommand's steps fits, or a fatal stop without its line.
 * A newer valtoadm with other steps gives this too.
 */
final class UnexpectedOutput extends Failure
{
}
