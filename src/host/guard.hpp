// Directories that root writes into on behalf of the server's other accounts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "host/layout.hpp"
#include "runner.hpp"

// The first directory on the way to a path that an account other than root
// could change.
struct UnsafeDirectory {
    enum Fault { unexaminable, not_a_directory, not_roots, writable, writable_through_acl } fault;
    std::string path;     // that directory
    std::string message;  // what a stop says: the directory, its owner, mode and why
};

// Walks from / to `path`, resolving links and checking their targets too:
// each directory must be root's, and writable by nobody else through its
// mode or its access ACL. nullopt when every one is.
std::optional<UnsafeDirectory> unsafe_directory_chain(const std::string& path);

// Which of a directory's permission classes applies to an account, as the
// kernel picks it: the owner's, a named user's ACL entry, the group class
// (the owning group and named groups of the ACL), or everybody else's.
enum class PermissionClass { owner, named_user, group, other };

struct SearchRight {
    bool granted = false;
    PermissionClass through = PermissionClass::other;
};

// Whether the account `uid`, in `groups`, may search (pass through) the
// directory of lstat(2) `st` at `path`, by its mode and access ACL. 0, or
// the error of reading the ACL.
int search_right(const std::string& path, const struct stat& st, uid_t uid, const std::vector<gid_t>& groups,
                 SearchRight* right);

// The directory of the request locks: root's alone, so that no other
// account can open a lock, let alone hold one.
using layout::lock_directory;

// What makes the lock directory unfit, from its lstat(2): a link, not a
// directory, not root's, open to group or others. nullopt when it is sound.
std::optional<std::string> lock_directory_fault(const struct stat& st);

// How long a request waits for the lock of an area, unless it says otherwise.
inline constexpr int lock_wait_seconds = 60;
// certbot's run can take minutes: every request to the ACME server may take
// 45 seconds, and the validation and the issuance are each polled for up to
// a minute and a half.
inline constexpr int certbot_lock_wait_seconds = 600;

// Every request lock, /run/valtoadm/NAME.lock, with how long a request waits
// for it: a holder past that bound stops every request that needs it.
struct LockArea {
    std::string_view name;
    int wait_seconds;
};
inline constexpr LockArea lock_areas[] = {
    {"srv-ht", lock_wait_seconds}, {"twins-tls", lock_wait_seconds}, {"certbot", certbot_lock_wait_seconds},
    {"nginx", lock_wait_seconds},  {"tor", lock_wait_seconds},       {"twins", lock_wait_seconds},
};

// An exclusive flock(2) on /run/valtoadm/AREA.lock for as long as the
// returned descriptor lives, so that requests acting on the same files or
// service run one after the other. The request alone holds it: its tools end
// with it, so none inherits the lock, and none hands it on to a daemon it
// starts. The lock file's modification time is set once the lock is taken,
// which tells check for how long it has been held. The wait is bounded by
// `wait_seconds`; a holder that never lets go is a fatal stop.
Fd lock_area(const char* area, int wait_seconds = lock_wait_seconds,
             std::source_location where = std::source_location::current());

