<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * The request did not end within the wait the client allows. The client
 * ended sudo, which ends valtoadm and, with it, every tool it had started;
 * steps that had run by then have had their effect.
 */
final class TimedOut extends Failure
{
    public function __construct(public readonly float $seconds, string $stdout, string $stderr)
    {
        parent::__construct(sprintf('the request did not end within %g seconds', $seconds), null, $stdout, $stderr);
    }
}
