<?php

declare(strict_types=1);

namespace Valto\Valtoadm;

/**
 * The three pipes of a running request: its input written and both outputs
 * read at once, so that a full pipe on one side never stalls the other.
 *
 * @internal
 */
final class Pipes
{
    public string $stdout = '';
    public string $stderr = '';
    /** @var resource|null */
    private $input;
    private int $written = 0;
    /** @var array<int, resource> the output pipes still open, by descriptor */
    private array $open;

    /**
     * @param array<int, resource> $pipes proc_open's pipes 0, 1 and 2
     */
    public function __construct(array $pipes, private readonly string $data)
    {
        foreach ($pipes as $pipe) {
            stream_set_blocking($pipe, false);
        }
        // What PHP buffered itself, stream_select would not see.
        stream_set_read_buffer($pipes[1], 0);
        stream_set_read_buffer($pipes[2], 0);
        $this->open = [1 => $pipes[1], 2 => $pipes[2]];
        $this->input = $pipes[0];
        if ($data === '') {
            $this->closeInput();
        }
    }

    /**
     * Moves data until both outputs have ended, or until the deadline (an
     * hrtime in nanoseconds): false then.
     */
    public function pump(int $deadline): bool
    {
        while ($this->open !== [] || $this->input !== null) {
            $left = $deadline - hrtime(true);
            if ($left <= 0) {
                return false;
            }
            $read = array_values($this->open);
            $write = $this->input === null ? [] : [$this->input];
            $except = null;
            $ready = @stream_select($read, $write, $except, intdiv($left, 1_000_000_000),
                                    intdiv($left % 1_000_000_000, 1000));
            if ($ready === false) {
                continue;  // a signal cut the wait short
            }
            foreach ($read as $pipe) {
                $this->readFrom($pipe);
            }
            if ($write !== []) {
                $this->writeSome();
            }
        }
        return true;
    }

    public function close(): void
    {
        $this->closeInput();
        foreach ($this->open as $pipe) {
            fclose($pipe);
        }
        $this->open = [];
    }

    /** @param resource $pipe */
    private function readFrom($pipe): void
    {
        $descriptor = array_search($pipe, $this->open, true);
        $chunk = fread($pipe, 65536);
        if ($chunk === false || ($chunk === '' && feof($pipe))) {
            fclose($pipe);
            unset($this->open[$descriptor]);
        } elseif ($descriptor === 1) {
            $this->stdout .= $chunk;
        } else {
            $this->stderr .= $chunk;
        }
    }

    private function writeSome(): void
    {
        // A reader that stopped reading (valtoadm reads at most 513 bytes of
        // a password) fails the write: the rest is not for it.
        $count = @fwrite($this->input, substr($this->data, $this->written, 65536));
        if ($count === false) {
            $this->closeInput();
            return;
        }
        $this->written += $count;
        if ($this->written === strlen($this->data)) {
            $this->closeInput();
        }
    }

    private function closeInput(): void
    {
        if ($this->input !== null) {
            fclose($this->input);
            $this->input = null;
        }
    }
}
