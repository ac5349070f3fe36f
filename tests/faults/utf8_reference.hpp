// A reference UTF-8 decoder that knows nothing about lead-byte tables: it
// encodes every Unicode scalar value once and remembers each encoding and each
// proper prefix of one. A maximal ill-formed subpart is then, by definition,
// the longest run of bytes that is a proper prefix of some encoding (or one
// byte when there is none). Slow to build, obviously right, and written apart
// from the decoder under test so that both cannot share a mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace utf8_reference {

class Decoder {
public:
    Decoder() {
        for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            std::string enc = encode(cp);
            complete_.insert(key(enc));
            for (std::size_t k = 1; k < enc.size(); ++k) prefixes_.insert(key(enc.substr(0, k)));
        }
    }

    static std::string encode(std::uint32_t cp) {
        std::string s;
        auto put = [&](std::uint32_t v) { s.push_back(static_cast<char>(v)); };
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
        return s;
    }

    // Length of the well-formed sequence at the start of `bytes`, 0 if none.
    std::size_t sequence_at(std::string_view bytes) const {
        for (std::size_t k = 1; k <= 4 && k <= bytes.size(); ++k)
            if (complete_.count(key(bytes.substr(0, k)))) return k;
        return 0;
    }

    // Length of the maximal ill-formed subpart at the start of `bytes`, which
    // does not begin with a well-formed sequence.
    std::size_t subpart_at(std::string_view bytes) const {
        std::size_t longest = 1;
        for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k)
            if (prefixes_.count(key(bytes.substr(0, k)))) longest = k;
        return longest;
    }

    std::size_t valid_prefix(std::string_view bytes) const {
        std::size_t at = 0;
        while (at < bytes.size()) {
            std::size_t n = sequence_at(bytes.substr(at));
            if (n == 0) break;
            at += n;
        }
        return at;
    }

    bool valid(std::string_view bytes) const { return valid_prefix(bytes) == bytes.size(); }

    std::string lossy(std::string_view bytes) const {
        std::string out;
        walk(bytes, [&](std::string_view good) { out.append(good); },
             [&](std::string_view) { out.append("\xEF\xBF\xBD"); });
        return out;
    }

    // Every byte of an ill-formed subpart, and every C0 control, DEL, quote
    // and backslash, as \xNN with upper-case digits.
    std::string escaped(std::string_view bytes) const {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        auto escape = [&](unsigned char b) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        };
        walk(bytes,
             [&](std::string_view good) {
                 for (unsigned char b : good) {
                     if (b < 0x20 || b == 0x7F || b == '"' || b == '\\') escape(b);
                     else out += static_cast<char>(b);
                 }
             },
             [&](std::string_view bad) {
                 for (unsigned char b : bad) escape(b);
             });
        return out;
    }

private:
    static std::uint64_t key(std::string_view s) {
        std::uint64_t k = 0;
        for (unsigned char b : s) k = (k << 8) | b;
        return k | (static_cast<std::uint64_t>(s.size()) << 32);
    }

    template <class Good, class Bad>
    void walk(std::string_view bytes, Good&& good, Bad&& bad) const {
        while (!bytes.empty()) {
            std::size_t n = sequence_at(bytes);
            if (n > 0) {
                good(bytes.substr(0, n));
            } else {
                n = subpart_at(bytes);
                bad(bytes.substr(0, n));
            }
            bytes.remove_prefix(n);
        }
    }

    std::unordered_set<std::uint64_t> complete_, prefixes_;
};

// Built once: building it encodes every scalar value.
inline const Decoder& shared() {
    static const Decoder decoder;
    return decoder;
}

}  // namespace utf8_reference
