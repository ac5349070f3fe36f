/*
 * Turns text reported by the kernel, repquota and login.defs into typed values, and formats modes
 * and JSON strings for output. The parsers share a pattern: split cuts the text into lines and
 * fields, number or number_in converts whole words, and a line that doesn't fit is skipped without
 * failing the rest. Intermediate pieces are views into the caller's text, so it must stay alive
 * while a parser runs; results hold their own strings and numbers. No state is kept between calls.
 */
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
    // Empty text still yields one empty piece, so callers may use the first element without a
    // check. "a,,b" gives "a", "" and "b", which keeps column positions stable.
    for (;;) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string_view trimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r");
    // An all-blank text has to leave here, since start would be npos in the length calculation
    // below.
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
}

namespace {

// mountinfo writes space, tab, line feed and backslash as \NNN.
std::string unescape(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The escape needs three characters after the backslash; a shorter tail is copied as it
        // stands. For \040 the sum is 0*64 + 4*8 + 0 = 32, a space.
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
    // Six fixed fields, the dash and three more make 10 at least. The check also keeps begin() + 6
    // below within the vector.
    if (fields.size() < 10) return std::nullopt;
    // Optional fields vary in number, so what follows them is found from the dash. Starting at
    // index 6 keeps an earlier field from being taken for it.
    auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    // Covers a missing dash too, where the distance is 0.
    if (fields.end() - dash < 4) return std::nullopt;
    std::vector<std::string_view> numbers = split(fields[2], ':');
    if (numbers.size() != 2) return std::nullopt;
    Mount mount;
    mount.device = makedev(std::strtoul(std::string(numbers[0]).c_str(), nullptr, 10),
                           std::strtoul(std::string(numbers[1]).c_str(), nullptr, 10));
    // Undone only after the split, because an escaped space turned back earlier would have cut the
    // field in two.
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

namespace {

// The words of a line between runs of spaces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    // split returns an empty piece for each extra space in column-aligned output; dropping those
    // leaves the words.
    for (std::string_view piece : split(line, ' '))
        if (!piece.empty()) found.push_back(piece);
    return found;
}

std::optional<unsigned long> number(std::string_view word) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first character that isn't a digit, so the end is compared as well:
    // "12x" is refused, as are an empty word, a sign and an overflow.
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<int> sysvipc_ids_of(std::string_view text, std::string_view id_column, uid_t uid) {
    std::vector<std::string_view> lines = split(text, '\n');
    std::vector<std::string_view> header = words(lines[0]);
    // A name missing from the header gives header.size(), which makes needed larger than the
    // header and ends in the empty result below.
    auto column = [&](std::string_view name) { return std::find(header.begin(), header.end(), name) - header.begin(); };
    const std::size_t id = column(id_column), owner = column("uid"), creator = column("cuid");
    // The fewest fields a row must have for all three lookups. With the id at 1, uid at 7 and cuid
    // at 9, that is 10.
    std::size_t needed = std::max({id, owner, creator}) + 1;
    std::vector<int> ids;
    if (needed > header.size()) return ids;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> fields = words(lines[i]);
        // A field that isn't a number gives nullopt, which is unequal to every uid, so it can't
        // match.
        if (fields.size() < needed || (number(fields[owner]) != uid && number(fields[creator]) != uid)) continue;
        if (std::optional<unsigned long> value = number(fields[id])) ids.push_back(static_cast<int>(*value));
    }
    return ids;
}

// repquota's CSV columns: User, BlockStatus, FileStatus, BlockUsed,
// BlockSoftLimit, BlockHardLimit, BlockGrace, FileUsed, FileSoftLimit,
// FileHardLimit, FileGrace. The user is "#UID" with -n.
std::vector<QuotaLine> quota_lines(std::string_view report) {
    std::vector<QuotaLine> lines;
    for (std::string_view line : split(report, '\n')) {
        std::vector<std::string_view> columns = split(line, ',');
        // The highest column read is 9, so 10 columns suffice and FileGrace may be absent. The
        // header line is dropped here because it doesn't start with "#".
        if (columns.size() < 10 || !columns[0].starts_with('#')) continue;
        std::optional<unsigned long> uid = number(columns[0].substr(1));
        unsigned long long value[6];
        bool whole = uid.has_value();
        // Index 6, BlockGrace, is left out, so its content can't disqualify a line.
        const std::size_t at[6] = {3, 4, 5, 7, 8, 9};
        // Stops at the first bad number; value is read only when whole is still true, and then all
        // six entries are set.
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

std::string mode_text(mode_t mode, int digits) {
    char text[16];
    // digits is a minimum width: with 3, 0755 gives "755" but 02755 gives "2755". The mask drops
    // the file type bits.
    std::snprintf(text, sizeof text, "%0*o", digits, static_cast<unsigned>(mode & 07777));
    return text;
}

std::string json_string(std::string_view text) {
    std::string json = "\"";
    decode_utf8_lossy(text, [&](std::string_view run) {
        for (char c : run) {
            // Where char is signed, bytes from 0x80 up would be negative and pass for control
            // characters in the comparison below.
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
    // The prefix counts only when something follows it, so a lone "0" stays decimal. "0x1F" is 31
    // and "022" is 18, while "08" is refused because 8 is no octal digit.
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
        // A name without a value has no blank left after trimming, so it is skipped and leaves an
        // earlier setting in force.
        if (line.empty() || line[0] == '#' || blank == std::string_view::npos || line.substr(0, blank) != key)
            continue;
        // Everything to the end of the line is the value, so text after the number makes it
        // unreadable as one. Each match replaces the last, and only the final one is converted: if
        // it isn't a number, an earlier good one doesn't count.
        value = trimmed(line.substr(blank));
        if (value->size() >= 2 && value->front() == '"' && value->back() == '"')
            value = value->substr(1, value->size() - 2);
    }
    return value ? number_in(*value) : std::nullopt;
}
