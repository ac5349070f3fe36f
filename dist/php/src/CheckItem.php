<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/** One line of valtoadm check: STATUS ITEM[: PROBLEM[; fix: WHAT TO DO]]. */
final class CheckItem
{
    public function __construct(
        /** "ok", "warn" or "FAIL". */
        public readonly string $status,
        /** What was looked at, such as "unit nginx"; it holds no colon. */
        public readonly string $item,
        /** What is wrong, or an ok line's note; null when there is none. */
        public readonly ?string $problem,
        /** What to do about it; null on an ok line and where check names nothing. */
        public readonly ?string $fix,
        /** The line as check printed it, without its line feed. */
        public readonly string $line,
    ) {
    }

    /**
     * @throws UnexpectedOutput for a line of another shape
     */
    public static function fromLine(string $line): self
    {
        // The status is padded to six columns; an item holds no colon.
        if (!preg_match('/\A(ok    |warn  |FAIL  )([^:\n]+)(?:: ([^\n]*))?\z/', $line, $m)) {
            throw new UnexpectedOutput("check printed a line that is no item: $line");
        }
        [$status, $item, $detail] = [rtrim($m[1]), $m[2], $m[3] ?? null];
        if ($status !== 'ok' && $detail !== null && ($at = strrpos($detail, '; fix: ')) !== false) {
            // The fix is valtoadm's own text; the problem may quote the
            // host's, so the last "; fix: " is the one that starts it.
            return new self($status, $item, substr($detail, 0, $at), substr($detail, $at + 7), $line);
        }
        return new self($status, $item, $detail === '' ? null : $detail, null, $line);
    }
}
