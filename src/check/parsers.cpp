/*
 * Turns configuration text, tool output, /proc text and file headers, all passed in by the caller,
 * into plain values; nothing here opens a file or runs a tool. The functions share no state and
 * report absent or malformed input through nullopt, an empty string or an unset field. Where a key
 * repeats, mount_option and systemd_property take its first value, certbot_setting and
 * pool_setting its last. Pools take two steps: parse_pools collects the settings, cleaned by
 * ini_value, and pool_setting then looks one up.
 */
#include "check/parsers.hpp"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "formats.hpp"

// An option without a value gives "", an absent one nullopt, so callers must test for the optional
// itself. The "=" must follow the name directly: in "rw,data=ordered", "data" gives "ordered" and
// "dat" gives nullopt.
std::optional<std::string> mount_option(std::string_view options, std::string_view name) {
    for (std::string_view item : split(options, ',')) {
        if (item == name) return "";
        if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
    }
    return std::nullopt;
}

std::unordered_set<uid_t> users_with_limits(std::string_view report) {
    std::unordered_set<uid_t> users;
    for (const QuotaLine& line : quota_lines(report))
        if (line.limited()) users.insert(line.uid);
    return users;
}

// A property that is missing and one that is set to nothing both give "".
std::string systemd_property(std::string_view text, std::string_view name) {
    for (std::string_view line : split(text, '\n'))
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == '=')
            return std::string(line.substr(name.size() + 1));
    return "";
}

std::string certbot_setting(std::string_view text, std::string_view key) {
    std::string value;
    for (std::string_view line : split(text, '\n')) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with(key) || line.size() == key.size()) continue;
        std::string_view rest = line.substr(key.size());
        // What follows the key must be a separator, or a longer key that begins with this one
        // would match.
        if (rest.front() != ' ' && rest.front() != '\t' && rest.front() != '=' && rest.front() != ':') continue;
        std::size_t start = rest.find_first_not_of(" \t");
        // One "=" or ":" is skipped with the blanks around it: for " = a b", start moves from 1 to
        // 3, end is 5, and the value is "a b".
        if (start != std::string_view::npos && (rest[start] == '=' || rest[start] == ':'))
            start = rest.find_first_not_of(" \t", start + 1);
        std::size_t end = rest.find_last_not_of(" \t\r");
        value = start == std::string_view::npos ? "" : std::string(rest.substr(start, end + 1 - start));
    }
    return value;
}

namespace {

// An INI value, quoted or up to a ";" comment; php-fpm puts the pool's name
// for "$pool".
std::string ini_value(std::string_view raw, const std::string& pool) {
    raw = trimmed(raw);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
        std::size_t end = raw.find(raw.front(), 1);
        // Without a closing quote the rest of the line is taken. With one, end - 1 is the length,
        // as the text starts at 1: "a;b" in quotes has end 4 and gives the three characters a;b.
        raw = raw.substr(1, end == std::string_view::npos ? end : end - 1);
    } else {
        raw = trimmed(raw.substr(0, raw.find(';')));
    }
    std::string value(raw);
    // The search resumes after the name put in, so a pool whose own name contains "$pool" cannot
    // make it loop forever.
    for (std::size_t at = 0; (at = value.find("$pool", at)) != std::string::npos; at += pool.size())
        value.replace(at, 5, pool);
    return value;
}

}  // namespace

std::vector<Pool> parse_pools(std::string_view text, const std::string& file) {
    std::vector<Pool> pools;
    bool in_pool = false;  // settings of [global] or before any section are not a pool's
    for (std::string_view line : split(text, '\n')) {
        line = trimmed(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        std::size_t equals = line.find('=');
        if (line.front() == '[' && line.back() == ']') {
            std::string name(trimmed(line.substr(1, line.size() - 2)));
            in_pool = name != "global";
            if (in_pool) pools.push_back({file, name, {}});
        } else if (in_pool && equals != std::string_view::npos) {
            // The first "=" divides the line, so a value may contain more of them. Repeated keys
            // are all kept in file order, which pool_setting relies on.
            pools.back().settings.emplace_back(trimmed(line.substr(0, equals)),
                                               ini_value(line.substr(equals + 1), pools.back().name));
        }
    }
    return pools;
}

std::string pool_setting(const Pool& pool, std::string_view key) {
    std::string value;
    for (const auto& [name, text] : pool.settings)
        if (name == key) value = text;
    return value;
}

DescriptorInfo parse_fdinfo(std::string_view text) {
    DescriptorInfo info;
    for (std::string_view line : split(text, '\n')) {
        if (line.starts_with("ino:")) {
            std::string number(trimmed(line.substr(4)));
            char* end = nullptr;
            unsigned long inode = std::strtoul(number.c_str(), &end, 10);
            // A number that does not parse in full leaves the inode unset, which holds_flock takes
            // as "not named" and accepts.
            if (!number.empty() && *end == '\0') info.inode = inode;
        } else if (line.starts_with("lock:")) {
            // "lock:\t1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF"
            std::vector<std::string_view> words;
            for (std::string_view word : split(line, ' '))
                for (std::string_view part : split(word, '\t'))
                    if (!part.empty()) words.push_back(part);
            // One descriptor may have several lock lines; a later one of another kind must not
            // undo a FLOCK already seen.
            info.holds_flock = info.holds_flock || (words.size() > 2 && words[2] == "FLOCK");
        }
    }
    return info;
}

std::optional<unsigned long long> process_start_ticks(std::string_view stat) {
    // The process name stands in parentheses and may itself contain spaces or ")", so only the
    // last ")" surely ends it.
    std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // The fields after the name begin with the third, the state.
    std::vector<std::string_view> fields = split(trimmed(stat.substr(close + 1)), ' ');
    if (fields.size() < 20) return std::nullopt;
    // Index 0 is field 3, so index 19 is field 22, the start time in clock ticks since boot.
    std::string ticks(fields[19]);
    char* end = nullptr;
    unsigned long long value = std::strtoull(ticks.c_str(), &end, 10);
    if (ticks.empty() || *end != '\0') return std::nullopt;
    return value;
}

std::optional<pid_t> account_lock_pid(std::string_view content) {
    std::string_view text = content.substr(0, content.find('\0'));
    // Ten digits at most cannot overflow the conversion below, and the INT_MAX test then rejects
    // what a pid_t cannot hold. Text ends at the first NUL; a trailing newline makes it no PID.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned long long value = std::strtoull(std::string(text).c_str(), nullptr, 10);
    if (value == 0 || value > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The header is two little-endian words: the magic of user quotas, then the
// version, 0 for vfsv0 and 1 for vfsv1.
bool is_user_quota_header(std::string_view bytes) {
    if (bytes.size() < 8) return false;
    unsigned char b[8];
    std::memcpy(b, bytes.data(), 8);
    auto word = [&](int at) {
        // Each byte is widened before its shift, as a high byte of 0x80 or more would overflow an
        // int. Bytes 11 1f c0 d9 give 0xd9c01f11.
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    return word(0) == 0xd9c01f11 && word(4) <= 1;
}

KeyForm key_form(std::string_view bytes) {
    // Both encrypted forms, the label and the older Proc-Type header, are tested first, since such
    // files have a "-----BEGIN " line too and would pass as plain PEM.
    if (bytes.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos) return KeyForm::encrypted;
    for (std::string_view line : split(bytes, '\n'))
        if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos)
            return KeyForm::encrypted;
    return bytes.find("-----BEGIN ") == std::string_view::npos ? KeyForm::not_pem : KeyForm::pem;
}
