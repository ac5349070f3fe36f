/*
 * Checks argument text before it is used, without changing it and without shared state, so the
 * calls can come in any order. The refusal functions return nullopt for acceptable text and
 * otherwise the message for the first rule broken, which makes the order of their tests part of
 * what a user sees. They rest on small predicates for letters, character counts and host names,
 * and the quota refusal rests on the quota parser itself, so the two cannot disagree.
 */
#include "rules.hpp"

#include <algorithm>
#include <charconv>

bool is_string_lowercase(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::size_t character_count(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "é" is C3 A9, two bytes, and counts as 1.
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    return text.size() - static_cast<std::size_t>(std::count_if(text.begin(), text.end(), continuation));
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    auto label_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    for (;;) {
        // Without a dot, find gives npos and substr takes all the rest, the last label. "a."
        // leaves an empty rest after "a" and is refused for its empty label.
        std::string_view label = text.substr(0, text.find('.'));
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), label_char))
            return false;
        if (label.size() == text.size()) return true;
        // A dot is sure to follow the label here, so skipping one byte more stays within the text.
        text.remove_prefix(label.size() + 1);
    }
}

namespace {
// Callers get views of these messages, so they must be literals that outlive the call.
constexpr std::string_view bad_username = "The username must be composed only of lowercase letters.";
constexpr std::string_view bad_domain = "The domain must be a valid host name.";
}

// The length limits come first, so an over-long name is reported as such
// whatever else is wrong with it.
std::optional<std::string_view> setup_user_refusal(std::string_view username,
                                                   std::string_view password) {
    if (character_count(username) >= 32) return "The username must be shorter than 32 characters.";
    if (character_count(password) >= 1024)
        return "The password must be shorter than 1024 characters.";
    if (!is_string_lowercase(username)) return bad_username;
    // chpasswd reads one account per line.
    if (password.find('\n') != std::string_view::npos)
        return "The password must not contain a line feed.";
    return std::nullopt;
}

// The domain becomes openssl's subject, two file names and certbot's -d:
// "+" would add attributes to the subject, "," a second name to certbot's.
std::optional<std::string_view> gemini_domain_refusal(std::string_view domain) {
    // The host name rule would refuse a slash too; testing it first gives it its own message.
    if (domain.find('/') != std::string_view::npos) return "The domain must not contain a slash.";
    return web_domain_refusal(domain);
}

std::optional<std::string_view> web_domain_refusal(std::string_view domain) {
    if (!is_host_name(domain)) return bad_domain;
    return std::nullopt;
}

std::optional<std::string_view> export_tor_refusal(std::string_view username,
                                                   std::string_view dirname) {
    if (!is_string_lowercase(username)) return bad_username;
    if (!is_string_lowercase(dirname)) return "The dirname must be composed only of lowercase letters.";
    return std::nullopt;
}

std::optional<std::string_view> username_refusal(std::string_view username) {
    if (character_count(username) >= 32) return "The username must be shorter than 32 characters.";
    if (!is_string_lowercase(username)) return bad_username;
    return std::nullopt;
}

// Digits alone, so that no sign, blank, base or exponent reaches setquota.
std::optional<unsigned long> quota_mebibytes(std::string_view text) {
    // Seven digits are enough for 1048576 and keep the value at 9999999 or less, so from_chars
    // below can neither fail nor overflow.
    if (text.empty() || text.size() > 7 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    // The digit limit alone would let 1048577 through.
    if (value > quota_mebibytes_max) return std::nullopt;
    return value;
}

std::optional<std::string_view> quota_refusal(std::string_view mebibytes) {
    if (!quota_mebibytes(mebibytes)) return "The quota must be a whole number of mebibytes from 1 to 1048576.";
    return std::nullopt;
}

std::optional<std::string_view> password_line_refusal(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) return "The password must not contain a NUL byte.";
    if (password.find('\n') != std::string_view::npos) return "The password must be a single line.";
    // Bytes count here, not characters: 256 two-byte letters make 512 and are refused.
    if (password.size() > password_bytes_max) return "The password must be at most 511 bytes long.";
    return std::nullopt;
}
