// UTF-8 checks and the lossy decoding used for tool output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the longest well-formed prefix of `bytes`.
std::size_t utf8_valid_prefix(std::string_view bytes);

// Length of the maximal ill-formed subpart at the start of `bytes`, which
// must not begin with a well-formed sequence. Always at least 1.
std::size_t utf8_invalid_subpart(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
    return utf8_valid_prefix(bytes) == bytes.size();
}

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Hands `bytes` to `emit` as well-formed runs and one U+FFFD for each maximal
// ill-formed subpart, in order. `emit` takes a std::string_view.
template <class Emit>
void decode_utf8_lossy(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
        std::size_t valid = utf8_valid_prefix(bytes);
        if (valid > 0)
            emit(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty())
            break;
        emit(replacement_character);
        bytes.remove_prefix(utf8_invalid_subpart(bytes));
    }
}

// The same decoding, copied to `out`, which must have room for
// 3 * bytes.size() bytes: for text with many ill-formed parts, where the
// runs between them are short. With `more`, the input goes on after `bytes`,
// and a sequence that its end cuts short is left for the next call. Returns
// how many bytes of the input were decoded (all of them, but for such a
// sequence) and sets `*written` to the length of the output.
std::size_t decode_utf8_lossy_into(std::string_view bytes, bool more, char* out, std::size_t* written);

// `bytes` for a one-line message: every byte of an ill-formed subpart, and
// every quote, backslash and control character, written as \xNN.
std::string escape_invalid_utf8(std::string_view bytes);
