#include "formats.hpp"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utf8.hpp"

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string_view trimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
}

namespace {

// mountinfo writes space, tab, line feed and backslash as \NNN.
std::string unescape(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// One line of /proc/self/mountinfo: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS.
std::optional<Mount> parse_mount(std::string_view line) {
    std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 10) return std::nullopt;
    auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 4) return std::nullopt;
    std::vector<std::string_view> numbers = split(fields[2], ':');
    if (numbers.size() != 2) return std::nullopt;
    Mount mount;
    mount.device = makedev(std::strtoul(std::string(numbers[0]).c_str(), nullptr, 10),
                           std::strtoul(std::string(numbers[1]).c_str(), nullptr, 10));
    mount.point = unescape(fields[4]);
    mount.source = unescape(dash[2]);
    mount.options = std::string(fields[5]) + "," + std::string(dash[3]);
    return mount;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> mounts;
    for (std::string_view line : split(text, '\n'))
        if (auto mount = parse_mount(line)) mounts.push_back(std::move(*mount));
    return mounts;
}

std::optional<std::string> mount_option(std::string_view options, std::string_view name) {
    for (std::string_view item : split(options, ',')) {
        if (item == name) return "";
        if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
    }
    return std::nullopt;
}

namespace {

// The words of a line between runs of spaces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    for (std::string_view piece : split(line, ' '))
        if (!piece.empty()) found.push_back(piece);
    return found;
}

std::optional<unsigned long> number(std::string_view word) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<int> sysvipc_ids_of(std::string_view text, std::string_view id_column, uid_t uid) {
    std::vector<std::string_view> lines = split(text, '\n');
    std::vector<std::string_view> header = words(lines[0]);
    auto column = [&](std::string_view name) { return std::find(header.begin(), header.end(), name) - header.begin(); };
    const std::size_t id = column(id_column), owner = column("uid"), creator = column("cuid");
    std::size_t needed = std::max({id, owner, creator}) + 1;
    std::vector<int> ids;
    if (needed > header.size()) return ids;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> fields = words(lines[i]);
        if (fields.size() < needed || (number(fields[owner]) != uid && number(fields[creator]) != uid)) continue;
        if (std::optional<unsigned long> value = number(fields[id])) ids.push_back(static_cast<int>(*value));
    }
    return ids;
}

// repquota's CSV columns: User, BlockStatus, FileStatus, BlockUsed,
// BlockSoftLimit, BlockHardLimit, BlockGrace, FileUsed, FileSoftLimit,
// FileHardLimit, FileGrace. The user is "#UID" with -n.
// User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,
// BlockGrace,FileUsed,FileSoftLimit,FileHardLimit,FileGrace, users by
// number (#UID).
std::vector<QuotaLine> quota_lines(std::string_view report) {
    std::vector<QuotaLine> lines;
    for (std::string_view line : split(report, '\n')) {
        std::vector<std::string_view> columns = split(line, ',');
        if (columns.size() < 10 || !columns[0].starts_with('#')) continue;
        std::optional<unsigned long> uid = number(columns[0].substr(1));
        unsigned long long value[6];
        bool whole = uid.has_value();
        const std::size_t at[6] = {3, 4, 5, 7, 8, 9};
        for (int i = 0; i < 6 && whole; ++i) {
            std::optional<unsigned long> n = number(columns[at[i]]);
            whole = n.has_value();
            value[i] = n.value_or(0);
        }
        if (whole)
            lines.push_back({static_cast<uid_t>(*uid), value[0], value[1], value[2], value[3], value[4], value[5]});
    }
    return lines;
}

std::unordered_set<uid_t> users_with_limits(std::string_view report) {
    std::unordered_set<uid_t> users;
    for (const QuotaLine& line : quota_lines(report))
        if (line.blocks_soft || line.blocks_hard || line.inodes_soft || line.inodes_hard) users.insert(line.uid);
    return users;
}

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
        if (rest.front() != ' ' && rest.front() != '\t' && rest.front() != '=' && rest.front() != ':') continue;
        std::size_t start = rest.find_first_not_of(" \t");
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
        raw = raw.substr(1, end == std::string_view::npos ? end : end - 1);
    } else {
        raw = trimmed(raw.substr(0, raw.find(';')));
    }
    std::string value(raw);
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
            if (!number.empty() && *end == '\0') info.inode = inode;
        } else if (line.starts_with("lock:")) {
            // "lock:\t1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF"
            std::vector<std::string_view> words;
            for (std::string_view word : split(line, ' '))
                for (std::string_view part : split(word, '\t'))
                    if (!part.empty()) words.push_back(part);
            info.holds_flock = info.holds_flock || (words.size() > 2 && words[2] == "FLOCK");
        }
    }
    return info;
}

std::optional<unsigned long long> process_start_ticks(std::string_view stat) {
    std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // The fields after the name begin with the third, the state.
    std::vector<std::string_view> fields = split(trimmed(stat.substr(close + 1)), ' ');
    if (fields.size() < 20) return std::nullopt;
    std::string ticks(fields[19]);
    char* end = nullptr;
    unsigned long long value = std::strtoull(ticks.c_str(), &end, 10);
    if (ticks.empty() || *end != '\0') return std::nullopt;
    return value;
}

std::optional<pid_t> account_lock_pid(std::string_view content) {
    std::string_view text = content.substr(0, content.find('\0'));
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
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    return word(0) == 0xd9c01f11 && word(4) <= 1;
}

KeyForm key_form(std::string_view bytes) {
    if (bytes.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos) return KeyForm::encrypted;
    for (std::string_view line : split(bytes, '\n'))
        if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos)
            return KeyForm::encrypted;
    return bytes.find("-----BEGIN ") == std::string_view::npos ? KeyForm::not_pem : KeyForm::pem;
}

std::string mode_text(mode_t mode, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*o", digits, static_cast<unsigned>(mode & 07777));
    return text;
}

std::string json_string(std::string_view text) {
    std::string json = "\"";
    decode_utf8_lossy(text, [&](std::string_view run) {
        for (char c : run) {
            unsigned char byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                json.append(1, '\\').append(1, c);
            } else if (byte < 0x20) {
                static const char hex[] = "0123456789abcdef";
                json.append("\\u00").append(1, hex[byte >> 4]).append(1, hex[byte & 15]);
            } else {
                json += c;
            }
        }
    });
    return json + "\"";
}

// ---- /etc/login.defs ------------------------------------------------------------------

namespace {

std::optional<unsigned long> number_in(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

}  // namespace

// A line is a name and its value after blanks; a value may be in double
// quotes, and a line that starts with "#" is a comment.
std::optional<unsigned long> login_defs_number(std::string_view text, std::string_view key) {
    std::optional<std::string_view> value;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t blank = line.find_first_of(" \t");
        if (line.empty() || line[0] == '#' || blank == std::string_view::npos || line.substr(0, blank) != key)
            continue;
        value = trimmed(line.substr(blank));
        if (value->size() >= 2 && value->front() == '"' && value->back() == '"')
            value = value->substr(1, value->size() - 2);
    }
    return value ? number_in(*value) : std::nullopt;
}
