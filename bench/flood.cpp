// Stand-in tool for the benchmark, bind-mounted over /usr/bin/systemctl inside
// the benchmark's namespace. With no FLOOD_* variable in its environment it
// exits at once, so a run measures nothing but program starts and plumbing.
//
//   FLOOD_OUT=BYTES    bytes to write to standard output (default 0)
//   FLOOD_ERR=BYTES    bytes to write to standard error (default 0)
//   FLOOD_CHUNK=BYTES  size of each write; the two streams alternate chunk by
//                      chunk, so a reader has to serve both at once (default 65536)
//   FLOOD_TEXT=KIND    ascii (default), utf8 (valid multi-byte text) or broken
//                      (text with ill-formed UTF-8 sequences mixed in)
//
// Each stream is a repetition of one 64-byte line whose first byte is the
// line feed, so a stream whose length is a multiple of 64 ends on a whole
// character and never on a line feed (the shell helper's command substitution
// would drop trailing line feeds and its output would no longer compare equal).
//
// It uses nothing of the C++ library, so the linker leaves it with libc alone:
// its start is about the cheapest start a dynamically linked program has,
// which is what makes two of them the floor for a helper that runs one tool.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t line_length = 64;

// Each line is exactly 64 bytes. The utf8 line mixes two-, three- and four-byte
// characters; the broken line holds a lone continuation byte, a truncated
// three-byte sequence, an encoded surrogate, an overlong form and a byte that
// cannot start anything.
const char ascii_line[] = "\nstatus of unit nginx.service: reloading configuration files ok.";
const char utf8_line[] = "\nGr\xC3\xBC\xC3\x9F" "e \xCE\x96\xCE\xB5\xCF\x8D\xCF\x82 "
                         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x9C\x93 "
                         "\xF0\x9F\x94\x91 caf\xC3\xA9 na\xC3\xAF" "ve ok, all fine!!";
const char broken_line[] = "\nlone \x80 cut \xE2\x82 surrogate \xED\xA0\x80 overlong \xC0\xAF"
                           " bad \xFF end of the line!!";

static_assert(sizeof ascii_line - 1 == line_length);
static_assert(sizeof utf8_line - 1 == line_length);
static_assert(sizeof broken_line - 1 == line_length);

size_t size_from_env(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') {
    static const char msg[] = "flood: bad number in environment\n";
    (void)!write(2, msg, sizeof msg - 1);
    std::exit(2);
  }
  return static_cast<size_t>(value);
}

// Writes len bytes of the stream that starts at absolute offset pos.
bool write_part(int fd, const char* pattern, size_t pos, size_t len) {
  const char* p = pattern + pos % line_length;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  size_t out_left = size_from_env("FLOOD_OUT", 0);
  size_t err_left = size_from_env("FLOOD_ERR", 0);
  if (out_left == 0 && err_left == 0) return 0;

  size_t chunk = size_from_env("FLOOD_CHUNK", 65536);
  if (chunk == 0) chunk = 65536;

  const char* line = ascii_line;
  if (const char* kind = std::getenv("FLOOD_TEXT")) {
    if (std::strcmp(kind, "utf8") == 0) line = utf8_line;
    else if (std::strcmp(kind, "broken") == 0) line = broken_line;
  }

  // One chunk plus one line, so a chunk may start at any offset within a line.
  size_t pattern_size = chunk + line_length;
  char* pattern = static_cast<char*>(std::malloc(pattern_size));
  if (pattern == nullptr) return 2;
  for (size_t i = 0; i < pattern_size; ++i) pattern[i] = line[i % line_length];

  size_t out_pos = 0, err_pos = 0;
  while (out_left > 0 || err_left > 0) {
    if (out_left > 0) {
      size_t n = out_left < chunk ? out_left : chunk;
      if (!write_part(1, pattern, out_pos, n)) return 1;
      out_pos += n;
      out_left -= n;
    }
    if (err_left > 0) {
      size_t n = err_left < chunk ? err_left : chunk;
      if (!write_part(2, pattern, err_pos, n)) return 1;
      err_pos += n;
      err_left -= n;
    }
  }
  std::free(pattern);
  return 0;
}
