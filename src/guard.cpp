/*
 * Checks that a path is reached only through directories owned by root that no other account can
 * write to by mode, and takes an exclusive lock on a directory. The walk keeps a resolved position
 * and a stack of names still to visit; a symbolic link puts its target's names on that stack, so
 * they go through the same checks. Throughout the check, nullopt means no objection, and a string
 * is the message explaining the first one. The lock reports failure through fatal_stop instead.
 */
#include "guard.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "lookup.hpp"

namespace {

std::string account_name(uid_t uid) {
    passwd entry;
    std::vector<char> buffer;
    // The name is copied into the returned string before the local buffer goes away. An id without
    // an account is shown as its number.
    if (account_with_id(uid, &entry, &buffer)) return entry.pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    group entry;
    std::vector<char> buffer;
    if (group_with_id(gid, &entry, &buffer)) return entry.gr_name;
    return std::to_string(gid);
}

// Group entries needn't list accounts that have the group as their primary one, so the whole
// account database is read. The setpwent cursor is shared by the process, so no other enumeration
// may be under way.
bool has_primary_group_member(gid_t gid) {
    std::vector<char> buffer(2048);
    passwd entry;
    passwd* result;
    bool found = false;
    setpwent();
    for (;;) {
        int e = getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        // The entry's strings didn't fit: double the buffer and ask again.
        if (e == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (e != 0 || result == nullptr) break;
        if (entry.pw_gid == gid && std::string_view(entry.pw_name) != "root") {
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

// Any account but root in the group, listed as a member or by its primary group.
bool group_has_others(gid_t gid) {
    group entry;
    std::vector<char> buffer;
    if (group_with_id(gid, &entry, &buffer))
        for (char** member = entry.gr_mem; *member; ++member)
            if (std::string_view(*member) != "root") return true;
    return has_primary_group_member(gid);
}

std::optional<std::string> refused(const std::string& path, const struct stat& st, const std::string& why) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "insecure directory " + path + " (owner " + account_name(st.st_uid) + ":" + group_name(st.st_gid) +
           ", mode " + mode + "): " + why;
}

// Tests run from cheap to costly: the account databases are searched only for a directory that is
// group-writable. Mode 0775 passes if the group holds nobody but root; 1777 is refused, as the
// sticky bit makes no exception.
std::optional<std::string> unsafe_directory(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return refused(path, st, "not a directory");
    if (st.st_uid != 0) return refused(path, st, "not owned by root");
    if (st.st_mode & S_IWOTH) return refused(path, st, "writable by others");
    if ((st.st_mode & S_IWGRP) && group_has_others(st.st_gid))
        return refused(path, st, "writable by group " + group_name(st.st_gid) + ", which has members besides root");
    return std::nullopt;
}

std::string cannot_check(const std::string& path, int error) {
    return "cannot check directory " + path + ": " + os_error(error);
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
    // Goes on top of what is already pending, so a link's target is walked before the names that
    // followed the link. With "c" pending, "a/b" leaves c, b, a, and a is popped first.
    pending->insert(pending->end(), names.rbegin(), names.rend());
}

std::string child(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parent(const std::string& directory) {
    std::size_t slash = directory.rfind('/');
    // The parent of "/" is "/" itself, so surplus ".." names can't climb above the root.
    return slash == 0 ? "/" : directory.substr(0, slash);
}

std::optional<std::string> read_link(const std::string& path, std::string* target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return cannot_check(path, errno);
        // readlink cuts a long target silently and adds no terminator. A completely filled buffer
        // may therefore hold a cut target, and only a shorter result is accepted.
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
std::optional<std::string> unsafe_directory_chain(const std::string& path) {
    struct stat st;
    // The walk starts at the root whatever the path looks like, so "etc" and "/etc" are checked
    // alike.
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
            // Counts links over the whole walk, so a loop ends with ELOOP at the 41st.
            if (++links > 40) return cannot_check(next, ELOOP);
            std::string target;
            if (auto why = read_link(next, &target)) return why;
            // A relative target continues from the directory that holds the link, which is where
            // at still stands.
            if (target.starts_with('/')) at.assign(1, '/');
            push_names(&pending, target);
            continue;
        }
        if (auto why = unsafe_directory(next, st)) return why;
        // Advances only after the directory has passed, which keeps at a checked path without
        // links.
        at = next;
    }
    return std::nullopt;
}

Fd lock_directory(const char* path, std::source_location where) {
    auto failed = [&](int error) { fatal_stop(std::string("couldn't lock ") + path + ": " + os_error(error), where); };
    // Close-on-exec keeps the descriptor, and the lock with it, from programs started later.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failed(errno);
    Fd lock(fd);
    // Waits without a time limit for another holder; a signal that interrupts the wait only
    // restarts it.
    while (flock(lock.fd, LOCK_EX) < 0)
        if (errno != EINTR) failed(errno);
    return lock;
}
