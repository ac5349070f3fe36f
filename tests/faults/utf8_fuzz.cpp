// libFuzzer target: the program's UTF-8 decoder against the reference decoder.
// Any difference in the valid prefix, the validity verdict, the lossy
// decoding (whole, or copied piece by piece), the subpart length or the
// escaping aborts with both answers.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utf8.hpp"
#include "utf8_reference.hpp"

namespace {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

[[noreturn]] void differ(const char* what, std::string_view input, const std::string& got,
                         const std::string& want) {
    std::fprintf(stderr, "%s differs for input %s\n  program:   %s\n  reference: %s\n", what,
                 hex(input).c_str(), got.c_str(), want.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const utf8_reference::Decoder& ref = utf8_reference::shared();

    std::size_t prefix = utf8_valid_prefix(input), want_prefix = ref.valid_prefix(input);
    if (prefix != want_prefix)
        differ("utf8_valid_prefix", input, std::to_string(prefix), std::to_string(want_prefix));
    if (is_valid_utf8(input) != ref.valid(input))
        differ("is_valid_utf8", input, std::to_string(is_valid_utf8(input)),
               std::to_string(ref.valid(input)));

    // Each piece must be a non-empty well-formed slice of the input or one
    // U+FFFD; joined they must be the reference decoding.
    std::string joined;
    decode_utf8_lossy(input, [&](std::string_view piece) {
        if (piece.empty()) differ("decode_utf8_lossy piece", input, "empty piece", "non-empty");
        bool inside = piece.data() >= input.data() &&
                      piece.data() + piece.size() <= input.data() + input.size();
        if (inside ? !ref.valid(piece) : piece != replacement_character)
            differ("decode_utf8_lossy piece", input, hex(piece), "well-formed slice or U+FFFD");
        joined.append(piece);
    });
    std::string want = ref.lossy(input);
    if (joined != want) differ("decode_utf8_lossy", input, hex(joined), hex(want));

    // Copied in windows of several sizes, as the report does it: each call
    // must decode whole units only, and the calls together the whole input.
    for (std::size_t window : {4, 5, 7, 15, 16, 17, 33, 64}) {
        std::string copied, out(3 * window, '\0');
        std::string_view rest = input;
        while (!rest.empty()) {
            std::size_t take = std::min(rest.size(), window), written = 0;
            std::size_t used = decode_utf8_lossy_into(rest.substr(0, take), take < rest.size(), out.data(), &written);
            if (used == 0 || written > 3 * take)
                differ("decode_utf8_lossy_into progress", input, std::to_string(used) + " in, " + std::to_string(written) + " out",
                       "at least 1 in, at most 3 per byte out");
            std::string piece = out.substr(0, written), want_piece = ref.lossy(rest.substr(0, used));
            if (piece != want_piece) differ("decode_utf8_lossy_into piece", rest.substr(0, take), hex(piece), hex(want_piece));
            copied += piece;
            rest.remove_prefix(used);
        }
        if (copied != want) differ("decode_utf8_lossy_into", input, hex(copied), hex(want));
    }

    if (prefix < size) {
        std::string_view rest = input.substr(prefix);
        std::size_t sub = utf8_invalid_subpart(rest), want_sub = ref.subpart_at(rest);
        if (sub != want_sub)
            differ("utf8_invalid_subpart", rest, std::to_string(sub), std::to_string(want_sub));
    }

    std::string escaped = escape_invalid_utf8(input), want_escaped = ref.escaped(input);
    if (escaped != want_escaped) differ("escape_invalid_utf8", input, escaped, want_escaped);
    return 0;
}
