<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/** proc_open could not start sudo (or valtoadm, without sudo). */
final class CannotStart extends Failure
{
}
