// flood_tool: a tool that writes BYTES to standard output and BYTES to
// standard error (default 1 GiB each) in irregular interleaved chunks of a
// text with ill-formed UTF-8 sprinkled in. The stream is defined by the seed
// alone; tests/faults/flood_reference.py builds the same stream on its own to
// work out what the report must hold. Keep the two in step.
//
// The stream (all numbers from splitmix64 seeded with SEED):
//   base text: pieces appended until it holds 1 MiB + 64 KiB, then cut there.
//     r = next; r % 64 == 0: an ill-formed piece INVALID[(r >> 8) % 9];
//     r % 64 in 1..3: a well-formed piece VALID[(r >> 8) % 4];
//     otherwise: ALPHABET2[(r >> 8) % 96 .. +(r >> 16) % 64 + 1], where
//     ALPHABET2 is twice the 95 printable ASCII characters and a line feed.
//   chunks, until both streams hold BYTES:
//     r = next; stream = stderr if r % 3 == 0 else stdout (the other one when
//     that one is full); r = next; n = 1 + (r >> 32) % 16 if r % 8 == 0 else
//     1 + (r >> 32) % 256 KiB, at most what that stream still lacks;
//     offset = next % (base size - n + 1); write base[offset, offset + n).
//
// SEED and BYTES come from the environment variables FLOOD_SEED and
// FLOOD_BYTES (defaults 20261220 and 1 GiB), which valtoadm passes on to its
// tools; the arguments are those of the host tool it is bound over.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
};

const char* const invalid[] = {"\xFF", "\xC0\xAF", "\xE0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xFE"};
const char* const valid[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) std::exit(3);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end;
    std::uint64_t value = std::strtoull(text, &end, 10);
    if (*end != '\0') std::exit(2);
    return value;
}

}  // namespace

int main() {
    std::uint64_t total = from_environment("FLOOD_BYTES", std::uint64_t{1} << 30);
    SplitMix rng{from_environment("FLOOD_SEED", 20261220)};

    std::string alphabet;
    for (char c = ' '; c <= '~'; ++c) alphabet += c;
    alphabet += '\n';
    const std::string alphabet2 = alphabet + alphabet;

    const std::size_t base_size = (1u << 20) + (1u << 16);
    std::string base;
    while (base.size() < base_size) {
        std::uint64_t r = rng.next();
        std::uint64_t kind = r % 64;
        if (kind == 0) base += invalid[(r >> 8) % 9];
        else if (kind <= 3) base += valid[(r >> 8) % 4];
        else base += alphabet2.substr((r >> 8) % 96, (r >> 16) % 64 + 1);
    }
    base.resize(base_size);

    std::uint64_t left[2] = {total, total};
    while (left[0] > 0 || left[1] > 0) {
        int stream = rng.next() % 3 == 0 ? 1 : 0;
        if (left[stream] == 0) stream = 1 - stream;
        std::uint64_t r = rng.next();
        std::uint64_t n = r % 8 == 0 ? 1 + (r >> 32) % 16 : 1 + (r >> 32) % (256 * 1024);
        if (n > left[stream]) n = left[stream];
        std::uint64_t offset = rng.next() % (base_size - n + 1);
        write_all(1 + stream, base.data() + offset, n);
        left[stream] -= n;
    }
    return 0;
}
