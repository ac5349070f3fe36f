// What arguments must look like before they go into names, paths and tool input.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Non-empty and made only of the ASCII letters a to z.
bool is_string_lowercase(std::string_view text);

// Unicode scalar values in well-formed UTF-8 text.
std::size_t character_count(std::string_view text);

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters
// that neither start nor end with a hyphen; 253 characters at most.
bool is_host_name(std::string_view text);

// Each returns the refusal message of the first rule its arguments break.
std::optional<std::string_view> setup_user_refusal(std::string_view username,
                                                   std::string_view password);
std::optional<std::string_view> gemini_domain_refusal(std::string_view domain);
std::optional<std::string_view> web_domain_refusal(std::string_view domain);
std::optional<std::string_view> export_tor_refusal(std::string_view username,
                                                   std::string_view dirname);
// setup-user's rules for the name alone, in its order: the length, then the letters.
std::optional<std::string_view> username_refusal(std::string_view username);

// set-quota's block limit: a whole number of mebibytes, 1 to a tebibyte,
// without a sign or a leading zero; nullopt when it is not one.
inline constexpr unsigned long quota_mebibytes_max = 1048576;
std::optional<unsigned long> quota_mebibytes(std::string_view text);
std::optional<std::string_view> quota_refusal(std::string_view mebibytes);

// The longest password that Debian's chpasswd takes: through PAM it fails
// on 512 bytes and more.
inline constexpr std::size_t password_bytes_max = 511;
// set-password's password, as read from standard input with its final line
// feed taken off: no NUL, nothing after that line feed, password_bytes_max
// bytes at most.
std::optional<std::string_view> password_line_refusal(std::string_view password);
