// The text that the requests read from the host, as the kernel, the
// tools and the services' configuration files write it. Each parser takes
// the text as it was read and returns what its reader looks at; reading it
// stays with the reader.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// The pieces between separators, empty ones included: one more than there
// are separators.
std::vector<std::string_view> split(std::string_view text, char separator);
// Without the spaces, tabs and carriage returns at either end.
std::string_view trimmed(std::string_view text);

// ---- /proc/self/mountinfo ------------------------------------------------------

struct Mount {
    dev_t device = 0;
    std::string point;
    std::string source;
    std::string options;  // the mount's own and its filesystem's, comma-separated
};

// The mounts in mountinfo's order, the kernel's \NNN escapes undone; a line
// that is not a mount is passed over.
std::vector<Mount> parse_mountinfo(std::string_view text);

// ---- /proc/sysvipc/shm, msg and sem -------------------------------------------------

// The ids (in the column named `id_column`: shmid, msqid or semid) of the
// objects whose owner or creator is `uid`; the header line names the columns.
std::vector<int> sysvipc_ids_of(std::string_view text, std::string_view id_column, uid_t uid);

// ---- repquota -u -v -n -O csv ------------------------------------------------------

// One user's line: blocks in KiB.
struct QuotaLine {
    uid_t uid;
    unsigned long long blocks_used, blocks_soft, blocks_hard;
    unsigned long long inodes_used, inodes_soft, inodes_hard;
    // Any block or inode limit at all.
    bool limited() const { return blocks_soft || blocks_hard || inodes_soft || inodes_hard; }
};

// Every user's line, in the report's order; a line that is not one is skipped.
std::vector<QuotaLine> quota_lines(std::string_view report);

// ---- modes -----------------------------------------------------------------------------

// The permission bits in octal, in `digits` digits at least: "0755" in a
// message, "755" as chmod's argument.
std::string mode_text(mode_t mode, int digits = 4);

// ---- JSON ------------------------------------------------------------------------------

// `text` as a JSON string, quotes included: ill-formed UTF-8 as U+FFFD,
// control characters escaped.
std::string json_string(std::string_view text);

// ---- /etc/login.defs ------------------------------------------------------------------

// KEY's number in the text of /etc/login.defs, read as useradd reads it (the
// last setting counts; decimal, 0x hexadecimal or 0 octal); nullopt when it
// is not set, or not to a number.
std::optional<unsigned long> login_defs_number(std::string_view text, std::string_view key);
