<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/** What valtoadm reported for one request. */
final class Result implements \JsonSerializable
{
    public function __construct(
        public readonly Outcome $outcome,
        /** The refusal's message (without "error: ") or the fatal stop's (without its prefix and location). */
        public readonly ?string $message,
        /** Where in valtoadm's source a fatal stop was raised, such as "src/ops/services.cpp:15:13". */
        public readonly ?string $location,
        /** valtoadm's exit status: 0, 1 for a check with a failed item, 101 for a fatal stop. */
        public readonly int $exitStatus,
        /** @var list<Step> the tools that ran, in order */
        public readonly array $steps,
        /**
         * Whether the standard output could be read as the steps in more than
         * one way (a tool printed lines shaped like a report's); the steps are
         * then the reading whose fields end earliest. See README.md.
         */
        public readonly bool $ambiguous,
        /** @var list<CheckItem> for check, its items */
        public readonly array $items,
        /** @var array<string, mixed>|null for list-users, the decoded document */
        public readonly ?array $document,
        /** valtoadm's standard output, as it printed it. */
        public readonly string $stdout,
        /** valtoadm's standard error, as it printed it (chpasswd's messages included), after any of sudo's. */
        public readonly string $stderr,
    ) {
    }

    public function done(): bool
    {
        return $this->outcome === Outcome::Done;
    }

    public function refused(): bool
    {
        return $this->outcome === Outcome::Refused;
    }

    public function stopped(): bool
    {
        return $this->outcome === Outcome::Stopped;
    }

    /** @return list<CheckItem> check's items that failed */
    public function failedItems(): array
    {
        return array_values(array_filter($this->items, fn (CheckItem $item) => $item->status === 'FAIL'));
    }

    /** @return array<string, mixed> */
    public function jsonSerialize(): array
    {
        return [
            'outcome' => $this->outcome->value,
            'message' => $this->message,
            'location' => $this->location,
            'exit_status' => $this->exitStatus,
            'steps' => array_map(fn (Step $step) => [
                'tool' => $step->tool, 'status' => $step->status, 'exit_code' => $step->exitCode,
                'signal' => $step->signal, 'stdout' => $step->stdout, 'stderr' => $step->stderr,
            ], $this->steps),
            'ambiguous' => $this->ambiguous,
            'items' => array_map(fn (CheckItem $item) => [
                'status' => $item->status, 'item' => $item->item, 'problem' => $item->problem, 'fix' => $item->fix,
            ], $this->items),
            'document' => $this->document,
        ];
    }
}
