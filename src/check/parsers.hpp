// The text that only check reads from the host, as the kernel, the tools
// and the services' configuration files write it. Each parser takes the
// text as it was read and returns what check looks at.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// ---- /proc/self/mountinfo ------------------------------------------------------
// `name` or `name=VALUE` among comma-separated options: the value, "" for
// the bare name, nullopt when it is not there. The first one counts.
std::optional<std::string> mount_option(std::string_view options, std::string_view name);

// ---- repquota -u -v -n -O csv ------------------------------------------------------
// The users that the report gives any block or inode limit.
std::unordered_set<uid_t> users_with_limits(std::string_view report);

// ---- systemctl show ----------------------------------------------------------------

// The value of the first NAME=VALUE line, or "" when there is none.
std::string systemd_property(std::string_view text, std::string_view name);

// ---- certbot's cli.ini -----------------------------------------------------------------

// The last setting of `key`: "key = value", "key: value" or "key value";
// "" when there is none.
std::string certbot_setting(std::string_view text, std::string_view key);

// ---- php-fpm pool files ------------------------------------------------------------------

// A [name] section of a php-fpm pool file, with its settings in order.
struct Pool {
    std::string file;
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
};

// The pools of one pool file, each labelled with `file`. Settings before the
// first section or in [global] are not a pool's. Values lose their quotes or
// their ";" comment, and "$pool" stands for the pool's name.
std::vector<Pool> parse_pools(std::string_view text, const std::string& file);
// The last value of `key` in the pool, as php-fpm takes it, or "".
std::string pool_setting(const Pool& pool, std::string_view key);

// ---- /proc/PID/fdinfo/FD and /proc/PID/stat -----------------------------------------------

// What the kernel says of one open descriptor: the inode of its file, and
// whether a flock(2) lock is held through it. The kernel lists the locks
// granted through that very open file alone, so a process that only waits
// for one is no holder.
struct DescriptorInfo {
    std::optional<unsigned long> inode;
    bool holds_flock = false;
};
DescriptorInfo parse_fdinfo(std::string_view text);
// When the process started, in clock ticks after boot (the 22nd field; the
// command name in parentheses may hold spaces and parentheses itself).
std::optional<unsigned long long> process_start_ticks(std::string_view stat);

// ---- the account tools' lock files --------------------------------------------------------

// The process ID that useradd, userdel and the other shadow tools write into
// /etc/passwd.lock and the like, as they read it back: decimal digits alone,
// up to a NUL or the end. nullopt for anything else, on which they stop.
std::optional<pid_t> account_lock_pid(std::string_view content);

// ---- quota files ------------------------------------------------------------------------------

// Whether the file's first bytes are the header of a user quota file in the
// format that the quota tools read (vfsv0 or vfsv1). Without it they look
// for a file of the old format instead, and edquota says "Cannot open
// quotafile" and exits 0.
bool is_user_quota_header(std::string_view bytes);

// ---- keys --------------------------------------------------------------------------------------

// A key file as twins reads it: PEM alone, and without a pass phrase.
enum class KeyForm { pem, encrypted, not_pem };
// An encrypted key is one of PKCS #8 ("ENCRYPTED PRIVATE KEY") or one with a
// "Proc-Type: 4,ENCRYPTED" header, in any block of the file.
KeyForm key_form(std::string_view bytes);
