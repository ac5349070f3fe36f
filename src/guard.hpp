// Directories that root writes into on behalf of the server's other accounts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <source_location>
#include <string>

#include "layout.hpp"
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

// The directory of the request locks: root's alone, so that no other
// account can open a lock, let alone hold one.
using layout::lock_directory;

// What makes the lock directory unfit, from its lstat(2): a link, not a
// directory, not root's, open to group or others. nullopt when it is sound.
std::optional<std::string> lock_directory_fault(const struct stat& st);

// Who holds a request lock besides the request itself.
enum class LockHolders {
    // Every tool the request starts, too: a tool that outlives a killed
    // request keeps the area until it ends.
    request_and_tools,
    // Nobody else: for a tool that may start a daemon, which would otherwise
    // hold the lock for as long as it runs.
    request_alone,
};

// How long a request waits for the lock of an area, unless it says otherwise.
inline constexpr int lock_wait_seconds = 60;

// An exclusive flock(2) on /run/valtoadm/AREA.lock for as long as the
// returned descriptor lives, so that requests acting on the same files or
// service run one after the other. It is the one descriptor that the request's tools may
// inherit. The wait is bounded by `wait_seconds`; a holder that never lets go
// is a fatal stop.
Fd lock_area(const char* area, int wait_seconds = lock_wait_seconds,
             LockHolders holders = LockHolders::request_and_tools,
             std::source_location where = std::source_location::current());

// "0755"
std::string mode_text(mode_t mode);
