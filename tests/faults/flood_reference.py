#!/usr/bin/python3
"""What valtoadm must print for one run of tests/faults/flood_tool.

    flood_reference.py expect SEED BYTES
        Builds the tool's two streams the way flood_tool.cpp describes, decodes
        each with Python's own UTF-8 decoder (errors="replace" puts one U+FFFD
        for each maximal ill-formed subpart) and prints the SHA-256 and the
        length of the result report that a tool exiting 0 gets.
    flood_reference.py digest
        Prints the SHA-256 and the length of standard input.
"""

import codecs
import hashlib
import sys

MASK = (1 << 64) - 1
INVALID = [b"\xFF", b"\xC0\xAF", b"\xE0\x80", b"\xED\xA0\x80", b"\xF4\x90\x80\x80",
           b"\xE2\x82", b"\xF0\x9F\x98", b"\x80", b"\xFE"]
VALID = [b"\xC3\xA9", b"\xE2\x82\xAC", b"\xF0\x9F\x98\x80", b"\xEF\xBF\xBD"]
BASE_SIZE = (1 << 20) + (1 << 16)


class SplitMix:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def chunks(seed, total):
    """Yields (stream, bytes) in the order the tool writes them; 0 is stdout."""
    rng = SplitMix(seed)
    alphabet = bytes(range(0x20, 0x7F)) + b"\n"
    alphabet2 = alphabet + alphabet
    parts, size = [], 0
    while size < BASE_SIZE:
        r = rng.next()
        kind = r % 64
        if kind == 0:
            piece = INVALID[(r >> 8) % 9]
        elif kind <= 3:
            piece = VALID[(r >> 8) % 4]
        else:
            start = (r >> 8) % 96
            piece = alphabet2[start:start + (r >> 16) % 64 + 1]
        parts.append(piece)
        size += len(piece)
    base = memoryview(b"".join(parts)[:BASE_SIZE])

    left = [total, total]
    while left[0] > 0 or left[1] > 0:
        stream = 1 if rng.next() % 3 == 0 else 0
        if left[stream] == 0:
            stream = 1 - stream
        r = rng.next()
        n = 1 + (r >> 32) % 16 if r % 8 == 0 else 1 + (r >> 32) % (256 * 1024)
        n = min(n, left[stream])
        offset = rng.next() % (BASE_SIZE - n + 1)
        yield stream, base[offset:offset + n]
        left[stream] -= n


def expect(seed, total):
    # The report holds all of stdout before any of stderr: one pass over the
    # chunks for each stream, so nothing of the size of a stream is held.
    digest = hashlib.sha256()
    length = 0

    def add(data):
        nonlocal length
        digest.update(data)
        length += len(data)

    add(b"status: exit code: 0\nstdout: ")
    for wanted, separator in ((0, b"\nstderr: "), (1, b"\n")):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        for stream, data in chunks(seed, total):
            if stream == wanted:
                add(decoder.decode(data).encode("utf-8"))
        add(decoder.decode(b"", final=True).encode("utf-8"))
        add(separator)
    print(digest.hexdigest(), length)


def digest_stdin():
    digest = hashlib.sha256()
    length = 0
    while True:
        block = sys.stdin.buffer.read(1 << 20)
        if not block:
            break
        digest.update(block)
        length += len(block)
    print(digest.hexdigest(), length)


if __name__ == "__main__":
    if sys.argv[1:2] == ["expect"]:
        expect(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1:] == ["digest"]:
        digest_stdin()
    else:
        sys.exit(__doc__)
