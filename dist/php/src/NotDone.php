<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/** list-users was refused or stopped, so there is no document: the result says why. */
final class NotDone extends Failure
{
    public function __construct(public readonly Result $result)
    {
        parent::__construct("valtoadm list-users {$result->outcome->value}: {$result->message}",
                            $result->exitStatus, $result->stdout, $result->stderr);
    }
}
