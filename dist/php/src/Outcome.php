<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/** How valtoadm ended a request. */
enum Outcome: string
{
    /** Carried out: exit status 0 without a refusal (check: 0 or 1). */
    case Done = 'done';
    /** Refused before anything ran: exit status 0 and one "error: " line. */
    case Refused = 'refused';
    /** A fatal stop: exit status 101; steps that ran before it had their effect. */
    case Stopped = 'stopped';
}
