<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * Reads valtoadm's standard output as the steps of its subcommand.
 *
 * A report's fields are not framed: a tool's output may hold "status: ",
 * "stdout: " and "stderr: " lines, and chpasswd's may end without a line
 * feed, so that the next report's status line continues it. So the text is
 * read as a whole, against everything that is known of it: the subcommand's
 * steps in their order, those that may be left out left out or not, where
 * the request may have ended (Ending), that a
 * status line is "status: exit code: N" or "status: signal: N", that every
 * report before the last succeeded, that a report ends with a line feed, and
 * that the output ends where the last step does. Every reading that fits is
 * counted (up to two, which is all that matters); the steps returned are
 * those of the reading whose fields end earliest, and a second reading that
 * fits as well is reported, never decided by a guess. README.md says where
 * the text leaves more than one reading.
 *
 * The work is linear in the output and in the number of places that could
 * start a field (line feeds alone are not such places), so that output full
 * of such lines cannot make the panel spin.
 *
 * @internal
 */
final class Reports
{
    private const STATUS = '/status: (exit code: \d+|signal: \d+)\nstdout: /';
    private const MARKER = "\nstderr: ";
    private const SENT = "sent username:password to chpasswd\n";
    private const RESPONDED = "chpasswd responded with:\n";

    private int $length;
    /** @var array<int, array{string, int}> where a status line starts => [its status, where stdout begins] */
    private array $statuses = [];
    /** @var list<int> status lines at a line's start, where a report after a report begins */
    private array $lineStarts = [];
    /** @var list<int> where a line "stderr: " starts, with the line feed before it */
    private array $markers = [];
    /** @var list<int> where a hand-off's first line starts a line */
    private array $handoffs = [];
    /** @var array<int, list<int>> for each step, where it may begin */
    private array $places = [];
    /** @var array<int, array<int, array{int, int}>> for each step and place: [the most steps a reading from
     *      there has (-1: no reading), how many readings have that many (1, or 2 for two or more)] */
    private array $best = [];
    /** @var array<int, array{list<int>, list<int>, list<int>}> for each step, over its places from the j-th on:
     *      the most steps, how many readings have them, and the first place with such a reading */
    private array $after = [];
    /** @var list<int> the steps the output may begin with: the first, and those after steps that may be left out */
    private array $first = [];
    /** @var array<int, list<int>> for each step, the steps that may come next, in order */
    private array $next = [];

    /**
     * @param list<PlanStep> $plan the subcommand's steps (Plan::of)
     */
    private function __construct(private readonly array $plan, private readonly string $text,
                                 private readonly Ending $ending)
    {
        $this->first = self::following($plan, -1);
        foreach (array_keys($plan) as $i) {
            $this->next[$i] = self::following($plan, $i);
        }
        $this->length = strlen($text);
        preg_match_all(self::STATUS, $text, $found, PREG_OFFSET_CAPTURE);
        foreach ($found[0] as $k => [$match, $at]) {
            $this->statuses[$at] = [$found[1][$k][0], $at + strlen($match)];
            if ($at === 0 || $text[$at - 1] === "\n") {
                $this->lineStarts[] = $at;
            }
        }
        preg_match_all('/\nstderr: /', $text, $found, PREG_OFFSET_CAPTURE);
        $this->markers = array_column($found[0], 1);
        preg_match_all('/(?<![^\n])sent username:password to chpasswd\n/', $text, $found, PREG_OFFSET_CAPTURE);
        $this->handoffs = array_column($found[0], 1);
    }

    /**
     * @param list<PlanStep> $plan
     * @return array{list<Step>, bool} the steps of the chosen reading, and whether another one fits as well
     * @throws UnexpectedOutput when no reading fits
     */
    public static function read(array $plan, string $text, Ending $ending): array
    {
        if ($text === '') {
            if (!in_array(-1, $ending->last, true)) {
                throw new UnexpectedOutput('valtoadm printed no step, where at least one must have run');
            }
            return [[], false];
        }
        if ($plan === []) {
            throw new UnexpectedOutput('valtoadm printed output where its subcommand runs no tool');
        }
        $reports = new self($plan, $text, $ending);
        [$steps, $readings] = $reports->weigh();
        if ($steps < 0) {
            throw new UnexpectedOutput("valtoadm's standard output cannot be read as the subcommand's steps");
        }
        return [$reports->chosen($steps), $readings > 1];
    }

    /**
     * The steps that may come after step i (-1: at the start): the next,
     * and past it while it is one that may be left out.
     *
     * @param list<PlanStep> $plan
     * @return list<int>
     */
    private static function following(array $plan, int $i): array
    {
        $steps = [];
        for ($j = $i + 1; $j < count($plan); ++$j) {
            $steps[] = $j;
            if (!$plan[$j]->optional) {
                break;
            }
        }
        return $steps;
    }

    /**
     * Weighs every reading from the last step back to the first.
     *
     * @return array{int, int} the most steps a reading has, and how many readings have that many
     */
    private function weigh(): array
    {
        for ($i = count($this->plan) - 1; $i >= 0; --$i) {
            $this->places[$i] = $this->placesOf($i);
            foreach ($this->places[$i] as $at) {
                $this->best[$i][$at] = $this->plan[$i]->tool === Plan::HANDOFF ? $this->handoffAt($i, $at)
                                                                                : $this->reportAt($i, $at);
            }
            $this->after[$i] = $this->summed($i);
        }
        $readings = [-1, 0];
        foreach ($this->first as $i) {
            $readings = self::better($readings, $this->best[$i][0] ?? [-1, 0]);
        }
        return $readings;
    }

    /** @return list<int> */
    private function placesOf(int $i): array
    {
        if ($this->plan[$i]->tool === Plan::HANDOFF) {
            return $this->handoffs;
        }
        $before = array_keys(array_filter($this->next, fn (array $next) => in_array($i, $next, true)));
        $handoffs = array_filter($before, fn (int $k) => $this->plan[$k]->tool === Plan::HANDOFF);
        if ($handoffs !== [] && count($handoffs) !== count($before)) {
            throw new \LogicException('a step that may follow both a report and the hand-off');
        }
        // chpasswd's output is printed exactly, final line feed or not.
        return $handoffs !== [] ? array_keys($this->statuses) : $this->lineStarts;
    }

    /** @return array{list<int>, list<int>, list<int>} */
    private function summed(int $i): array
    {
        $places = $this->places[$i];
        $count = count($places);
        [$most, $readings, $first] = [[$count => -1], [$count => 0], [$count => -1]];
        for ($j = $count - 1; $j >= 0; --$j) {
            [$steps, $here] = $this->best[$i][$places[$j]];
            [$most[$j], $readings[$j], $first[$j]] = match (true) {
                $steps > $most[$j + 1] => [$steps, $here, $j],
                $steps === $most[$j + 1] && $steps >= 0 => [$steps, min(2, $here + $readings[$j + 1]), $j],
                default => [$most[$j + 1], $readings[$j + 1], $first[$j + 1]],
            };
        }
        return [$most, $readings, $first];
    }

    /** @return array{int, int} the readings of step i as a report that starts at $at */
    private function reportAt(int $i, int $at): array
    {
        if (!isset($this->statuses[$at])) {
            return [-1, 0];
        }
        [$status, $out] = $this->statuses[$at];
        $a = self::lowerBound($this->markers, $out);
        $end = 0;
        if (in_array($i, $this->ending->last, true) && $this->statusFits($status)
            && $this->text[$this->length - 1] === "\n") {
            $end = match ($this->ending->lastStderr($i)) {
                // The report's own stderr line is then the text's last line.
                'empty' => $this->length - 10 >= $out && substr($this->text, -10) === self::MARKER . "\n" ? 1 : 0,
                'nonempty' => min(2, self::lowerBound($this->markers, $this->length - 10) - $a),
                default => min(2, self::lowerBound($this->markers, $this->length - 9) - $a),
            };
        }
        // A report with more after it succeeded; its stdout ends at one of
        // its stderr lines, its stderr at the line feed before the next step.
        $on = [-1, 0];
        if ($status === 'exit code: 0' && isset($this->markers[$a])) {
            $second = isset($this->markers[$a + 1]) ? $this->markers[$a + 1] + 10 : null;
            $on = $this->onwards($i, $this->markers[$a] + 10, $second);
        }
        return self::better($end > 0 ? [1, $end] : [-1, 0], $on);
    }

    /** @return array{int, int} the readings of step i as the hand-off that starts at $at */
    private function handoffAt(int $i, int $at): array
    {
        if (substr($this->text, $at, strlen(self::SENT)) !== self::SENT) {
            return [-1, 0];
        }
        $responded = $at + strlen(self::SENT);
        if ($responded === $this->length) {
            return $this->ending->handoffCut ? [1, 1] : [-1, 0];
        }
        if (substr($this->text, $responded, strlen(self::RESPONDED)) !== self::RESPONDED) {
            return [-1, 0];
        }
        $end = in_array($i, $this->ending->last, true) ? [1, 1] : [-1, 0];
        // chpasswd's output runs up to wherever the next report begins.
        return self::better($end, $this->onwards($i, $responded + strlen(self::RESPONDED), null));
    }

    /**
     * The readings that go on after step i with any step that may come
     * next, from $from on (readingsFrom), counting step i.
     *
     * @return array{int, int}
     */
    private function onwards(int $i, int $from, ?int $second): array
    {
        $on = [-1, 0];
        foreach ($this->next[$i] as $j) {
            $on = self::better($on, $this->readingsFrom($j, $from, $second));
        }
        return $on[0] < 0 ? $on : [$on[0] + 1, $on[1]];
    }

    /**
     * The readings of steps i and after that begin at a place from $from on;
     * with $second, each that begins from $second on counts twice (a second
     * place where the step before may end its standard output).
     *
     * @return array{int, int}
     */
    private function readingsFrom(int $i, int $from, ?int $second): array
    {
        [$most, $readings] = $this->after[$i];
        $j = self::lowerBound($this->places[$i], $from);
        if ($most[$j] < 0 || $readings[$j] > 1 || $second === null) {
            return [$most[$j], $readings[$j]];
        }
        return [$most[$j], $most[self::lowerBound($this->places[$i], $second)] === $most[$j] ? 2 : 1];
    }

    /**
     * A reading with more steps is the one taken: a tool's output holds lines
     * shaped like valtoadm's own only where no reading with fewer such lines
     * fits, and every step that a reading has fewer leaves two of them (a
     * status line and a stderr line, or a hand-off's) in some tool's output.
     *
     * @param array{int, int} $one
     * @param array{int, int} $other
     * @return array{int, int}
     */
    private static function better(array $one, array $other): array
    {
        if ($one[0] !== $other[0]) {
            return $one[0] > $other[0] ? $one : $other;
        }
        return [$one[0], min(2, $one[1] + $other[1])];
    }

    private function statusFits(string $status): bool
    {
        return match ($this->ending->lastStatus) {
            Ending::SUCCESS => $status === 'exit code: 0',
            Ending::FAILURE => $status !== 'exit code: 0',
            default => true,
        };
    }

    /**
     * The reading with the most steps whose fields end earliest, and, of
     * those whose fields are the same, the one in which the steps that may
     * be left out ran.
     *
     * @return list<Step>
     */
    private function chosen(int $total): array
    {
        [$steps, $at, $left] = [[], 0, $total];
        foreach ($this->first as $i) {
            if (($this->best[$i][0][0] ?? -1) === $total) {
                break;
            }
        }
        for (;;) {
            $tool = $this->plan[$i]->tool;
            $last = $left === 1;
            if ($tool === Plan::HANDOFF) {
                $output = $at + strlen(self::SENT) + strlen(self::RESPONDED);
                if ($at + strlen(self::SENT) === $this->length) {
                    $steps[] = new Step($tool, null, null, null);
                    break;
                }
                [$j, $next] = $last ? [null, $this->length] : $this->nextStep($i, $output, $left - 1);
                $steps[] = new Step($tool, $this->ending->chpasswdStatus, substr($this->text, $output, $next - $output),
                                    null);
            } else {
                [$status, $out] = $this->statuses[$at];
                $marker = $this->markers[self::lowerBound($this->markers, $out)];
                if ($last && $this->ending->lastStderr($i) === 'empty') {
                    $marker = $this->length - 10;
                }
                [$j, $next] = $last ? [null, $this->length] : $this->nextStep($i, $marker + 10, $left - 1);
                $steps[] = new Step($tool, $status, substr($this->text, $out, $marker - $out),
                                    substr($this->text, $marker + 9, $next - 1 - ($marker + 9)));
            }
            if ($last) {
                break;
            }
            [$i, $at, $left] = [$j, $next, $left - 1];
        }
        return $steps;
    }

    /**
     * The step after step i in the chosen reading and where it begins: the
     * first place from $from on with a reading of $left steps, of the first
     * step that has one there.
     *
     * @return array{int, int}
     */
    private function nextStep(int $i, int $from, int $left): array
    {
        $found = null;
        foreach ($this->next[$i] as $j) {
            [$most, , $first] = $this->after[$j];
            $k = self::lowerBound($this->places[$j], $from);
            if ($most[$k] === $left && ($found === null || $this->places[$j][$first[$k]] < $found[1])) {
                $found = [$j, $this->places[$j][$first[$k]]];
            }
        }
        return $found;
    }

    /** @param list<int> $sorted */
    private static function lowerBound(array $sorted, int $value): int
    {
        [$low, $high] = [0, count($sorted)];
        while ($low < $high) {
            $middle = intdiv($low + $high, 2);
            if ($sorted[$middle] < $value) {
                $low = $middle + 1;
            } else {
                $high = $middle;
            }
        }
        return $low;
    }
}
