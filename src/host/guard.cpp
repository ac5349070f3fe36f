#include "host/guard.hpp"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "formats.hpp"
#include "host/layout.hpp"
#include "system.hpp"

namespace {

bool has_primary_group_member(gid_t gid) {
    bool found = false;
    each_account([&](const Account& account) {
        found = account.gid == gid && account.name != "root";
        return !found;
    });
    return found;
}

// Any account but root in the group, listed as a member or by its primary group.
bool group_has_others(gid_t gid) {
    if (std::optional<Group> group = group_with_id(gid))
        for (const std::string& member : group->members)
            if (member != "root") return true;
    return has_primary_group_member(gid);
}

// An entry of an access ACL as the kernel keeps it in system.posix_acl_access:
// a little-endian header of version 2, then {tag, permissions, id} each.
struct AclEntry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user = 0x02, acl_group_owner = 0x04, acl_group = 0x08, acl_mask = 0x10;
constexpr std::uint16_t acl_write = 0x02, acl_search = 0x01;

// 0 with the entries (none when the directory has no ACL), or the error.
int access_acl(const std::string& path, std::vector<AclEntry>* entries) {
    std::vector<char> value(4 + 8 * 16);
    ssize_t n;
    while ((n = lgetxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size())) < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return 0;
        if (errno != ERANGE) return errno;
        value.resize(value.size() * 2);
    }
    std::uint32_t version;
    if (n < 4 || (n - 4) % 8 != 0 || (std::memcpy(&version, value.data(), 4), le32toh(version)) != 2) return EINVAL;
    for (const char* at = value.data() + 4; at < value.data() + n; at += 8) {
        AclEntry e;
        std::memcpy(&e.tag, at, 2);
        std::memcpy(&e.permissions, at + 2, 2);
        std::memcpy(&e.id, at + 4, 4);
        entries->push_back({le16toh(e.tag), le16toh(e.permissions), le32toh(e.id)});
    }
    return 0;
}

std::string members_besides_root(gid_t gid) {
    return "writable by group " + group_name_or_id(gid) + ", which has members besides root";
}

std::string mode_and_owner(const std::string& path, const struct stat& st) {
    return path + " (owner " + account_name_or_id(st.st_uid) + ":" + group_name_or_id(st.st_gid) + ", mode " +
           mode_text(st.st_mode) + ")";
}

UnsafeDirectory refused(UnsafeDirectory::Fault fault, const std::string& path, const struct stat& st,
                        const std::string& why) {
    return {fault, path, "insecure directory " + mode_and_owner(path, st) + ": " + why};
}

UnsafeDirectory cannot_check(const std::string& path, int error) {
    return {UnsafeDirectory::unexaminable, path, "cannot check directory " + path + ": " + os_error(error)};
}

// Who else may write, through the mode or, where the directory has an access
// ACL, through its entries as far as its mask lets them (the mode's group
// bits are then the mask's).
std::optional<UnsafeDirectory> other_writer(const std::string& path, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return refused(UnsafeDirectory::writable, path, st, "writable by others");
    std::vector<AclEntry> acl;
    if (int error = access_acl(path, &acl)) return cannot_check(path, error);
    if (acl.empty()) {
        if ((st.st_mode & S_IWGRP) && group_has_others(st.st_gid))
            return refused(UnsafeDirectory::writable, path, st, members_besides_root(st.st_gid));
        return std::nullopt;
    }
    auto through_acl = [&](const std::string& why) {
        return refused(UnsafeDirectory::writable_through_acl, path, st, why);
    };
    std::uint16_t mask = acl_write;
    for (const AclEntry& e : acl)
        if (e.tag == acl_mask) mask = e.permissions;
    for (const AclEntry& e : acl) {
        if (!(e.permissions & mask & acl_write)) continue;
        if (e.tag == acl_group_owner && group_has_others(st.st_gid)) return through_acl(members_besides_root(st.st_gid));
        if (e.tag == acl_user && e.id != 0) return through_acl("writable by user " + account_name_or_id(e.id) + " through its ACL");
        if (e.tag == acl_group && group_has_others(e.id)) return through_acl(members_besides_root(e.id) + " (through its ACL)");
    }
    return std::nullopt;
}

std::optional<UnsafeDirectory> unsafe_directory(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return refused(UnsafeDirectory::not_a_directory, path, st, "not a directory");
    if (st.st_uid != 0) return refused(UnsafeDirectory::not_roots, path, st, "not owned by root");
    return other_writer(path, st);
}

// Pushes the names of `path` so that the first one is popped first.
void push_names(std::vector<std::string>* pending, std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") names.emplace_back(name);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    pending->insert(pending->end(), names.rbegin(), names.rend());
}

std::string child(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parent(const std::string& directory) {
    std::size_t slash = directory.rfind('/');
    return slash == 0 ? "/" : directory.substr(0, slash);
}

std::optional<UnsafeDirectory> read_link(const std::string& path, std::string* target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return cannot_check(path, errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<std::size_t>(n));
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

// Every directory that is reached is already a real path whose parents have
// passed, so "..", and a link's target, only lead to directories that are
// checked before anything below them is trusted.
std::optional<UnsafeDirectory> unsafe_directory_chain(const std::string& path) {
    struct stat st;
    std::string at = "/";
    if (lstat(at.c_str(), &st) < 0) return cannot_check(at, errno);
    if (auto why = unsafe_directory(at, st)) return why;
    std::vector<std::string> pending;
    push_names(&pending, path);
    for (int links = 0; !pending.empty();) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            at = parent(at);
            continue;
        }
        std::string next = child(at, name);
        if (lstat(next.c_str(), &st) < 0) return cannot_check(next, errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return cannot_check(next, ELOOP);
            std::string target;
            if (auto why = read_link(next, &target)) return why;
            if (target.starts_with('/')) at.assign(1, '/');
            push_names(&pending, target);
            continue;
        }
        if (auto why = unsafe_directory(next, st)) return why;
        at = next;
    }
    return std::nullopt;
}

// The kernel's order: the owner; a named user's entry, as far as the mask
// lets it; then the group class, where any matching entry that grants it
// will do, but a match that none grants denies it, whatever the others'
// bits say.
int search_right(const std::string& path, const struct stat& st, uid_t uid, const std::vector<gid_t>& groups,
                 SearchRight* right) {
    if (uid == st.st_uid) {
        *right = {(st.st_mode & S_IXUSR) != 0, PermissionClass::owner};
        return 0;
    }
    std::vector<AclEntry> acl;
    if (int error = access_acl(path, &acl)) return error;
    std::uint16_t mask = 07, owning_group = (st.st_mode >> 3) & 07;
    for (const AclEntry& e : acl) {
        if (e.tag == acl_mask) mask = e.permissions;
        if (e.tag == acl_group_owner) owning_group = e.permissions;
    }
    for (const AclEntry& e : acl)
        if (e.tag == acl_user && e.id == uid) {
            *right = {(e.permissions & mask & acl_search) != 0, PermissionClass::named_user};
            return 0;
        }
    auto member = [&](gid_t gid) { return std::find(groups.begin(), groups.end(), gid) != groups.end(); };
    bool matched = member(st.st_gid), granted = matched && (owning_group & acl_search);
    for (const AclEntry& e : acl)
        if (e.tag == acl_group && member(e.id)) {
            matched = true;
            granted = granted || (e.permissions & acl_search);
        }
    if (matched)
        *right = {granted && (mask & acl_search), PermissionClass::group};
    else
        *right = {(st.st_mode & S_IXOTH) != 0, PermissionClass::other};
    return 0;
}

namespace {

// The test copy of the command divides every bound, so that a test sees a
// wait end; the shipped program has no way to shorten one.
#ifndef VALTOADM_TIME_DIVISOR
#define VALTOADM_TIME_DIVISOR 1
#endif

[[noreturn]] void lock_failed(const std::string& what, const std::string& why, std::source_location where) {
    fatal_stop("couldn't lock " + what + ": " + why, where);
}

// Only root can make entries in /run, so what stands there now stays.
Fd open_lock_directory(std::source_location where) {
    if (mkdir(lock_directory, layout::lock_directory_mode) < 0 && errno != EEXIST)
        lock_failed(lock_directory, os_error(errno), where);
    struct stat st;
    if (lstat(lock_directory, &st) < 0) lock_failed(lock_directory, os_error(errno), where);
    if (auto fault = lock_directory_fault(st)) fatal_stop(*fault, where);
    Fd directory(open_at(AT_FDCWD, lock_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (directory.fd < 0) lock_failed(lock_directory, os_error(errno), where);
    return directory;
}

Fd open_lock_file(int directory, const std::string& path, const char* name, std::source_location where) {
    int fd = retry([&] { return openat(directory, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600); });
    if (fd < 0) lock_failed(path, os_error(errno), where);
    return Fd(fd);
}

}  // namespace

// The owner's names are looked up only for a fault: every request passes
// here, and each lookup costs as much as the rest of the check.
std::optional<std::string> lock_directory_fault(const struct stat& st) {
    const char* why = S_ISLNK(st.st_mode)   ? "a symbolic link"
                      : !S_ISDIR(st.st_mode) ? "not a directory"
                      : st.st_uid != 0       ? "not owned by root"
                      : st.st_mode & 077     ? "open to group or others"
                                             : nullptr;
    if (!why) return std::nullopt;
    return std::string("insecure directory ") + mode_and_owner(lock_directory, st) + ": " + why;
}

// Polled, since flock(2) itself cannot wait for a bounded time; an
// uncontended lock is taken at the first try.
Fd lock_area(const char* area, int wait_seconds, std::source_location where) {
    Fd directory = open_lock_directory(where);
    std::string name = std::string(area) + ".lock";
    std::string path = std::string(lock_directory) + "/" + name;
    Fd lock = open_lock_file(directory.fd, path, name.c_str(), where);
    const int bound = wait_seconds / VALTOADM_TIME_DIVISOR;
    const long long deadline = monotonic_ms() + 1000LL * bound;
    while (retry([&] { return flock(lock.fd, LOCK_EX | LOCK_NB); }) < 0) {
        if (errno != EWOULDBLOCK) lock_failed(path, os_error(errno), where);
        if (monotonic_ms() >= deadline)
            lock_failed(path, "another request has held it for " + std::to_string(bound) + " seconds", where);
        poll(nullptr, 0, 10);
    }
    // Without it check would count from an earlier holder's time, and could
    // call a request that has just begun a stuck one.
    if (futimens(lock.fd, nullptr) < 0) lock_failed(path, os_error(errno), where);
    return lock;
}
