#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace {

struct Lead {
    std::size_t length;           // 0: cannot begin a sequence
    unsigned char second_lo, second_hi;
};

// The second byte's range depends on the lead: this is what excludes
// overlong forms, surrogates and values above U+10FFFF.
Lead classify(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Bytes of the sequence at `p` that are in place: its full length when the
// sequence is well formed, otherwise the length of its ill-formed subpart
// with `*valid` false.
std::size_t check_sequence(const unsigned char* p, std::size_t n, bool* valid) {
    Lead lead = classify(p[0]);
    *valid = false;
    if (lead.length == 0) return 1;
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (i >= n) return i;
        unsigned char lo = i == 1 ? lead.second_lo : 0x80;
        unsigned char hi = i == 1 ? lead.second_hi : 0xBF;
        if (p[i] < lo || p[i] > hi) return i;
    }
    *valid = true;
    return lead.length;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        // Tool output is mostly ASCII: skip it eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080u) break;
            i += 8;
        }
        if (i == n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        bool valid;
        std::size_t len = check_sequence(p + i, n - i, &valid);
        if (!valid) break;
        i += len;
    }
    return i;
}

std::size_t utf8_invalid_subpart(std::string_view bytes) {
    bool valid;
    return check_sequence(reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), &valid);
}

namespace {

void append_escaped(std::string* text, unsigned char b) {
    static constexpr char hex[] = "0123456789ABCDEF";
    *text += "\\x";
    *text += hex[b >> 4];
    *text += hex[b & 0xF];
}

// Quotes, backslashes and control characters are escaped too, so that the
// text stays on one line of a report and cannot steer a terminal.
void append_shown(std::string* text, std::string_view run) {
    for (char c : run) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '"' || c == '\\')
            append_escaped(text, b);
        else
            *text += c;
    }
}

}  // namespace

std::string escape_invalid_utf8(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        std::size_t valid = utf8_valid_prefix(bytes);
        append_shown(&text, bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        std::size_t bad = utf8_invalid_subpart(bytes);
        for (unsigned char b : bytes.substr(0, bad)) append_escaped(&text, b);
        bytes.remove_prefix(bad);
    }
    return text;
}
