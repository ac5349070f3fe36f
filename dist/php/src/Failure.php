<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * A request that came to no valtoadm result: sudo refused it, the wait ran
 * out, valtoadm could not be started, or what it printed follows none of its
 * forms. What sudo and valtoadm printed, as far as they got, is kept.
 */
abstract class Failure extends \RuntimeException
{
    public function __construct(
        string $message,
        /** sudo's exit status, null when it did not exit (a signal, the wait ran out). */
        public readonly ?int $exitStatus = null,
        public readonly string $stdout = '',
        public readonly string $stderr = '',
    ) {
        parent::__construct($message);
    }
}
