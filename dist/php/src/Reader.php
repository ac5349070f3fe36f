<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * Turns what a request printed, and how it ended, into a Result: the three
 * outcomes, told apart as valtoadm(8) says (EXIT STATUS, OUTPUT), the steps,
 * check's items and list-users' document; or into the Failure that says why
 * there is no valtoadm result.
 */
final class Reader
{
    private const FATAL = 'valtoadm: fatal: ';

    /**
     * @param string $subcommand the request's first argument
     * @param int $exitStatus the exit status of the command that was started (sudo, or valtoadm itself)
     * @param bool $throughSudo whether the command was sudo, whose own refusals then come first
     * @throws SudoRefused|UnexpectedOutput
     */
    public static function read(string $subcommand, int $exitStatus, string $stdout, string $stderr,
                                bool $throughSudo = true): Result
    {
        // valtoadm exits 1 only for a check, which always prints its items.
        if ($throughSudo && $exitStatus === 1 && $stdout === '') {
            $lines = explode("\n", rtrim($stderr, "\n"));
            $last = end($lines);
            throw new SudoRefused(str_starts_with($last, 'sudo: ') ? substr($last, 6) : $last, $exitStatus, $stdout,
                                  $stderr);
        }
        // sudo may warn before it runs the command (a host name it cannot
        // resolve, say); valtoadm's own lines come after.
        $own = $throughSudo ? preg_replace('/\A(?:sudo: [^\n]*\n)+/', '', $stderr) : $stderr;
        $chpasswd = in_array(Plan::HANDOFF, Plan::steps($subcommand) ?? [], true);
        try {
            [$outcome, $message, $location] = match (true) {
                $exitStatus === 0 && $stdout === '' && preg_match('/\Aerror: ([^\n]*)\n\z/', $own, $refusal) === 1 =>
                    [Outcome::Refused, $refusal[1], null],
                $exitStatus === 0, $exitStatus === 1 && $subcommand === 'check' => [Outcome::Done, null, null],
                $exitStatus === 101 => [Outcome::Stopped, ...self::fatalStop($chpasswd, $stdout, $own)],
                default => throw new UnexpectedOutput("valtoadm exited with status $exitStatus"),
            };
            // A request carried out writes nothing of its own to standard
            // error; chpasswd may write there, straight.
            if ($outcome === Outcome::Done && $own !== '' && !$chpasswd) {
                throw new UnexpectedOutput('valtoadm wrote to its standard error, yet carried the request out');
            }
            [$steps, $ambiguous, $items, $document] = self::body($subcommand, $outcome, $message, $exitStatus, $stdout);
        } catch (UnexpectedOutput $e) {
            throw new UnexpectedOutput($e->getMessage(), $exitStatus, $stdout, $stderr);
        }
        return new Result($outcome, $message, $location, $exitStatus, $steps, $ambiguous, $items, $document, $stdout,
                          $stderr);
    }

    /**
     * The stop's message and location. The stop is the last thing on
     * standard error. Only chpasswd writes there before it, straight and
     * perhaps without a final line feed, and no stop after chpasswd started
     * holds "valtoadm: fatal: " in its message; so where chpasswd may have
     * written, the stop begins at the last "valtoadm: fatal: " of the last
     * line. Elsewhere the stop is the whole of valtoadm's standard error,
     * whose message may quote an argument or a name in a home, with any
     * text, line feeds included.
     *
     * @return array{string, string}
     */
    private static function fatalStop(bool $chpasswd, string $stdout, string $own): array
    {
        if ((!$chpasswd || $stdout === '') && str_starts_with($own, self::FATAL)) {
            $stop = substr($own, strlen(self::FATAL));
        } else {
            $line = substr($own, (int) strrpos("\n" . rtrim($own, "\n"), "\n"));
            $at = strrpos($line, self::FATAL);
            $stop = $at === false ? '' : substr($line, $at + strlen(self::FATAL));
        }
        if (!preg_match('/\A(.*) \[([^\[\]\n]+:\d+:\d+)\]\n\z/s', $stop, $m)) {
            throw new UnexpectedOutput('valtoadm exited with status 101 without its fatal stop');
        }
        return [$m[1], $m[2]];
    }

    /**
     * @return array{list<Step>, bool, list<CheckItem>, array<string, mixed>|null}
     */
    private static function body(string $subcommand, Outcome $outcome, ?string $message, int $exitStatus,
                                 string $stdout): array
    {
        if ($outcome === Outcome::Refused) {
            return [[], false, [], null];
        }
        if ($subcommand === 'check') {
            return [[], false, $outcome === Outcome::Done ? self::items($stdout, $exitStatus) : [], null];
        }
        if ($subcommand === 'list-users') {
            return [[], false, [], $outcome === Outcome::Done ? self::document($stdout) : null];
        }
        $plan = Plan::of($subcommand);
        if ($plan === null) {
            if ($stdout !== '') {
                throw new UnexpectedOutput("the steps of $subcommand are not known to this library");
            }
            return [[], false, [], null];
        }
        [$steps, $ambiguous] = Reports::read($plan, $stdout, Ending::of($subcommand, $plan, $outcome, $message));
        return [$steps, $ambiguous, [], null];
    }

    /** @return list<CheckItem> */
    private static function items(string $stdout, int $exitStatus): array
    {
        if ($stdout === '' || !str_ends_with($stdout, "\n")) {
            throw new UnexpectedOutput('check printed no whole lines');
        }
        $items = array_map([CheckItem::class, 'fromLine'], explode("\n", substr($stdout, 0, -1)));
        $failed = array_filter($items, fn (CheckItem $item) => $item->status === 'FAIL') !== [];
        if ($failed !== ($exitStatus === 1)) {
            throw new UnexpectedOutput("check exited with status $exitStatus " . ($failed ? 'with' : 'without')
                                       . ' a failed item');
        }
        return $items;
    }

    /** @return array<string, mixed> */
    private static function document(string $stdout): array
    {
        try {
            $document = json_decode($stdout, true, 64, JSON_THROW_ON_ERROR);
        } catch (\JsonException $e) {
            throw new UnexpectedOutput('list-users printed no JSON document: ' . $e->getMessage());
        }
        if (!is_array($document) || !isset($document['users']) || !is_array($document['users'])
            || !array_is_list($document['users'])) {
            throw new UnexpectedOutput('list-users printed a document without its list of users');
        }
        return $document;
    }
}
