<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * sudo did not run valtoadm: no rule allows the request (sudo -n then says
 * "a password is required"), the account may not use sudo, or sudo could not
 * find or start the program. valtoadm never ran, so nothing was done.
 */
final class SudoRefused extends Failure
{
    /** sudo's own words, without "sudo: ". */
    public readonly string $sudoMessage;

    public function __construct(string $sudoMessage, int $exitStatus, string $stdout, string $stderr)
    {
        $this->sudoMessage = $sudoMessage;
        parent::__construct("sudo refused the request: $sudoMessage", $exitStatus, $stdout, $stderr);
    }
}
