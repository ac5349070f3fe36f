#include "ops/removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "formats.hpp"
#include "output.hpp"

// ---- processes

namespace {

// "Uid:" of /proc/PID/task/TID/status: real, effective, saved and file system ids.
bool status_has_uid(const std::string& status, uid_t uid) {
    std::size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    const char* p = status.c_str() + at + 5;
    for (int field = 0; field < 3; ++field) {
        char* end;
        unsigned long id = std::strtoul(p, &end, 10);
        if (end == p) return false;
        if (id == uid) return true;
        p = end;
    }
    return false;
}

[[noreturn]] void proc_unreadable(int error, std::source_location where = std::source_location::current()) {
    fatal_errno("couldn't read /proc: ", error, where);
}

// Calls `each(name)` for every entry of the directory that is all digits.
// A list cut short by an error is not a list without the user's processes.
template <class Each>
void for_each_number(int directory, const char* path, Each&& each) {
    int fd = open_at(directory, path, O_RDONLY | O_DIRECTORY);
    // A process that ended meanwhile.
    if (fd < 0 && (errno == ENOENT || errno == ESRCH)) return;
    if (fd < 0) proc_unreadable(errno);
    DIR* dir = fdopendir(fd);
    if (!dir) proc_unreadable(errno);
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name.find_first_not_of("0123456789") == std::string_view::npos) each(entry->d_name);
    }
    int error = errno;
    closedir(dir);
    if (error && error != ENOENT && error != ESRCH) proc_unreadable(error);
}

// A task that has ended but is not yet reaped does nothing more.
bool is_gone(const std::string& status) {
    std::size_t at = status.find("\nState:");
    std::size_t state = at == std::string::npos ? at : status.find_first_not_of(" \t", at + 7);
    return state != std::string::npos && (status[state] == 'Z' || status[state] == 'X');
}

// Every thread, since one thread can change its ids apart from the others.
bool process_has_uid(int proc, const std::string& pid, uid_t uid) {
    std::string tasks = pid + "/task";
    bool found = false;
    for_each_number(proc, tasks.c_str(), [&](const char* tid) {
        std::string path = "/proc/" + tasks + "/" + tid + "/status";
        // A task that ended meanwhile has nothing to read.
        std::optional<std::string> status = found ? std::nullopt : read_file(path.c_str());
        found = found || (status && status_has_uid(*status, uid) && !is_gone(*status));
    });
    return found;
}

Fd open_proc() {
    Fd proc(open_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
    if (proc.fd < 0) fatal_errno("couldn't read /proc: ", errno);
    return proc;
}

template <class Visit>
void each_process_of(uid_t uid, Visit&& visit) {
    Fd proc = open_proc();
    for_each_number(proc.fd, ".", [&](const char* pid) {
        if (process_has_uid(proc.fd, pid, uid)) visit(static_cast<pid_t>(std::strtol(pid, nullptr, 10)));
    });
}

// Dropped to the account's ids, a child ends with one kill(2) every process
// whose real or saved user id is the account's, the new ones of a process
// that forks as fast as it can included; the account may end the child
// first, and the caller looks again either way.
void kill_all_as(uid_t uid, gid_t gid) {
    pid_t child = fork();
    if (child < 0) fatal_errno("couldn't end the user's processes: ", errno);
    if (child == 0) {
        if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0)
            _exit(1);
        kill(-1, SIGKILL);
        _exit(0);
    }
    int status;
    retry([&] { return waitpid(child, &status, 0); });
}

// Through a pidfd, so that a number that another process took since it was
// read is never signalled: the process is checked again once it is open.
void kill_process(int proc, pid_t pid, uid_t uid) {
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (process.fd >= 0 && process_has_uid(proc, std::to_string(pid), uid))
        syscall(SYS_pidfd_send_signal, process.fd, SIGKILL, nullptr, 0);
}

}  // namespace

bool has_processes(uid_t uid) {
    bool found = false;
    each_process_of(uid, [&](pid_t) { found = true; });
    return found;
}

// What kill(-1) leaves: a process with only its effective user id the
// account's, and one that the account's processes made meanwhile.
void end_processes(uid_t uid, gid_t gid, const std::string& username) {
    constexpr long long bound_ms = 10000;
    const long long deadline = monotonic_ms() + bound_ms;
    for (;;) {
        kill_all_as(uid, gid);
        std::vector<pid_t> left;
        each_process_of(uid, [&](pid_t pid) { left.push_back(pid); });
        if (left.empty()) return;
        Fd proc = open_proc();
        for (pid_t pid : left) kill_process(proc.fd, pid, uid);
        if (monotonic_ms() >= deadline)
            fatal_stop(std::to_string(left.size()) + " processes of " + username + " were still running after " +
                       std::to_string(bound_ms / 1000) + " seconds of ending them");
        poll(nullptr, 0, 10);
    }
}

// ---- stops

void removal_failed(const std::string& path, int error, std::source_location where) {
    fatal_errno("couldn't remove " + path + ": ", error, where);
}

void mount_point(const std::string& path, std::source_location where) {
    fatal_stop(path + " is a mount point; unmount it first", where);
}

// By the account's processes, or by another account that may write in it.
// Going round again would let such a writer hold the run for as long as it
// likes; running the request again finishes it.
void stop_as_written_to(const Removal& removal, const std::string& path, std::source_location where) {
    if (removal.account && has_processes(*removal.account))
        fatal_stop("the user has processes running again; stopped while removing " + removal.path, where);
    fatal_stop(path + " was written to while it was being removed", where);
}

MountId mount_id_of(int fd, const std::string& path) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) < 0) removal_failed(path, errno);
    return {makedev(stx.stx_dev_major, stx.stx_dev_minor), (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0};
}

void stop_on_mounts_in(const std::string& path) {
    std::optional<std::string> mountinfo = read_file("/proc/self/mountinfo");
    if (!mountinfo) fatal_errno("couldn't read /proc/self/mountinfo: ", errno);
    for (const Mount& mount : parse_mountinfo(*mountinfo))
        if (mount.point == path || mount.point.starts_with(path + "/")) mount_point(mount.point);
}

// ---- trees

// A tree is gone through one directory at a time: down by name with
// O_NOFOLLOW, back up through "..", so that a tree of any depth needs two
// descriptors. Below its top, a user may swap any name for a link meanwhile:
// unlinking a name never reaches what a link points to, and a directory
// reached through ".." must be the one that was left. Each directory is read
// once: its names that go are unlinked as they come and its directories kept
// to go into after, so that the time grows with the number of entries alone,
// however many directories one directory holds.
namespace {

struct Level {
    std::string name;    // in its parent
    struct stat parent;  // where it was found
    bool everything;     // every name below goes, not only the owner's
    bool goes;           // removed from its parent once gone through
    std::vector<std::string> directories;  // still to go into
};

struct Walk {
    const Removal& removal;
    std::optional<uid_t> owner;  // whose names go; nullopt: everyone's
    std::vector<Level> levels;
    // Follows the descent a name at a time: a path put together afresh at
    // each step would cost time in the square of the depth.
    std::string path;
    Fd current;
};

struct stat status_of(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) < 0) removal_failed(path, errno);
    return st;
}

// Unlinks the name when it goes and is no directory; true for a directory
// to go into.
bool unlink_unless_directory(const Walk& walk, bool everything, const char* name) {
    int fd = walk.current.fd;
    if (!everything) {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT) return false;
            removal_failed(walk.path + "/" + name, errno);
        }
        if (S_ISDIR(st.st_mode)) return true;
        if (st.st_uid != *walk.owner) return false;
    }
    if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) return false;
    if (errno == EISDIR) return true;
    removal_failed(walk.path + "/" + name, errno);
}

void read_level(Walk& walk) {
    Level& level = walk.levels.back();
    int copy = fcntl(walk.current.fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (!dir) removal_failed(walk.path, errno);
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && unlink_unless_directory(walk, level.everything, entry->d_name))
            level.directories.emplace_back(name);
    }
    int error = errno;
    closedir(dir);
    if (error) removal_failed(walk.path, error);
}

// Opens the next directory of the current level and makes it the current
// one; false when it was passed over: gone, no longer a directory (which
// then goes as any other name would), or another mount.
bool enter_next(Walk& walk) {
    Level& level = walk.levels.back();
    std::string name = std::move(level.directories.back());
    level.directories.pop_back();
    walk.path.append("/").append(name);
    Fd child(open_at(walk.current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    bool owned = level.everything;
    if (child.fd < 0) {
        if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) removal_failed(walk.path, errno);
        if (errno != ENOENT && unlink_unless_directory(walk, level.everything, name.c_str()))
            stop_as_written_to(walk.removal, walk.path);
    } else {
        struct stat st = status_of(child.fd, walk.path);
        owned = owned || st.st_uid == *walk.owner;
        if (mount_id_of(child.fd, walk.path) == walk.removal.mount) {
            // A directory of the owner's in a place open to others is closed
            // to them before it is emptied.
            if (owned && !level.everything && fchmod(child.fd, 0700) < 0) removal_failed(walk.path, errno);
            walk.levels.push_back({std::move(name), status_of(walk.current.fd, walk.path), owned, owned, {}});
            walk.current = std::move(child);
            return true;
        }
        if (owned) mount_point(walk.path);
    }
    walk.path.resize(walk.path.size() - name.size() - 1);
    return false;
}

// Back up to the parent, which must still be where the level was found,
// removing the directory from it when it goes.
void leave_level(Walk& walk) {
    Level level = std::move(walk.levels.back());
    walk.levels.pop_back();
    Fd parent(open_at(walk.current.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (parent.fd < 0) removal_failed(walk.path, errno);
    struct stat st = status_of(parent.fd, walk.path);
    if (st.st_dev != level.parent.st_dev || st.st_ino != level.parent.st_ino)
        fatal_stop(walk.path + " was moved while it was being removed");
    if (level.goes && unlinkat(parent.fd, level.name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
        if (errno != ENOTEMPTY && errno != EEXIST) removal_failed(walk.path, errno);
        stop_as_written_to(walk.removal, walk.path);
    }
    walk.path.resize(walk.path.size() - level.name.size() - 1);
    walk.current = std::move(parent);
}

void walk_tree(Fd top, const Removal& removal, std::optional<uid_t> owner) {
    Walk walk{removal, owner, {}, removal.path, std::move(top)};
    walk.levels.push_back({"", {}, !owner, false, {}});
    read_level(walk);
    for (;;) {
        if (!walk.levels.back().directories.empty()) {
            if (enter_next(walk)) read_level(walk);
        } else if (walk.levels.size() > 1) {
            leave_level(walk);
        } else {
            return;
        }
    }
}

}  // namespace

void empty_tree(Fd top, const Removal& removal) { walk_tree(std::move(top), removal, std::nullopt); }

void remove_owned(Fd top, const Removal& removal, uid_t owner) { walk_tree(std::move(top), removal, owner); }
