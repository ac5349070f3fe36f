// What remove-user takes away of an account besides the account itself: its
// home, and what it owns in the places every account may write to and in
// SysV IPC. Everything is reached through descriptors, down by name with
// O_NOFOLLOW and back up through "..", never by a path put together and
// never following a link; nothing is removed on another file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "system.hpp"

// Whether any thread on the host has `uid` as its real, effective or saved
// user id.
bool has_processes(uid_t uid);
// Ends every process of the account with SIGKILL and looks again until none
// is left; still some after 10 seconds is a fatal stop that says how many.
void end_processes(uid_t uid, gid_t gid, const std::string& username);

// Where a directory is mounted: a bind mount of the same file system counts
// as another place too.
struct MountId {
    dev_t device;
    std::uint64_t id;  // 0 where the kernel does not tell
    bool operator==(const MountId&) const = default;
};

MountId mount_id_of(int fd, const std::string& path);

// One tree being gone through.
struct Removal {
    std::string path;  // of its top, for messages
    MountId mount;     // never left
    // The account whose processes, running again, would be why a directory
    // filled again once emptied; nullopt once the account is gone, when its
    // user id may be another's.
    std::optional<uid_t> account;
};

[[noreturn]] void removal_failed(const std::string& path, int error,
                                 std::source_location where = std::source_location::current());
[[noreturn]] void mount_point(const std::string& path,
                              std::source_location where = std::source_location::current());
// A directory that is not empty after it was emptied is being written to.
[[noreturn]] void stop_as_written_to(const Removal& removal, const std::string& path,
                                     std::source_location where = std::source_location::current());

// Removes everything below `top`, which stays; a file system mounted below
// it stops the run.
void empty_tree(Fd top, const Removal& removal);
// Removes what `owner` owns below `top`, which stays: its files, and its
// directories with everything in them. What others own stays, and so does
// what is mounted below `top` and not `owner`'s; a mount that is `owner`'s
// stops the run.
void remove_owned(Fd top, const Removal& removal, uid_t owner);

// A stop when a file system is mounted at `path` or anywhere below it, as
// /proc/self/mountinfo tells; `path` as the kernel names it, links resolved.
void stop_on_mounts_in(const std::string& path);

// What the account `username` with `uid` leaves in the shared places and in
// SysV IPC (leftovers.cpp); see remove-user in the manual for the list.
void remove_leftovers(const std::string& username, uid_t uid);
