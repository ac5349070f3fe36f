<?php

declare(strict_types=1);

namespace Valto\Valtoadm\Tests;

use Valto\Valtoadm\Plan;
use Valto\Valtoadm\Step;

/** The standard output that valtoadm prints for these steps: any reading must give the text back. */
final class Rebuilt
{
    /** @param list<Step> $steps */
    public static function stdout(array $steps): string
    {
        $text = '';
        foreach ($steps as $step) {
            if ($step->tool !== Plan::HANDOFF) {
                $text .= "status: {$step->status}\nstdout: {$step->stdout}\nstderr: {$step->stderr}\n";
                continue;
            }
            $text .= "sent username:password to chpasswd\n";
            if ($step->stdout !== null) {
                $text .= "chpasswd responded with:\n{$step->stdout}";
            }
        }
        return $text;
    }
}
