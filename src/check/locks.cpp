// The surveys of check over locks: the requests' own in /run/valtoadm, and
// those that the account tools leave in /etc. Neither takes a lock, not even
// to test one: a request that tried its lock at that moment would wait.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "check/parsers.hpp"
#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "check/check.hpp"
#include "system.hpp"

namespace {

struct Holder {
    pid_t pid;
    std::string command;
};

// A request lock that stands in /run/valtoadm, known by its identity.
struct LockFile {
    LockArea area;
    std::string path;
    struct stat st;
    std::vector<Holder> holders;
};

bool is_number(const char* name) {
    return *name && std::string_view(name).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string process_path(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// Through descriptor `fd` of `pid`, on the file of inode `inode`: the inode
// that fdinfo names shows that the number was not closed and reused since
// (kernels before 5.14 name none).
bool holds_flock(pid_t pid, const std::string& fd, ino_t inode) {
    std::optional<std::string> text = read_file(process_path(pid, "fdinfo/" + fd).c_str());
    if (!text) return false;
    DescriptorInfo info = parse_fdinfo(*text);
    return info.holds_flock && (!info.inode || *info.inode == inode);
}

std::string command_of(pid_t pid) {
    std::string command = read_file(process_path(pid, "comm").c_str()).value_or("?");
    if (command.ends_with('\n')) command.pop_back();
    return command;
}

// The lock, if descriptor `fd` of `pid` is open on one and holds it. The
// holder is checked again once its name is read: had the process ended
// meanwhile and its number gone to another, the name would not be the
// holder's.
void note_holder(pid_t pid, const std::string& fd, std::vector<LockFile>* locks) {
    std::string link = process_path(pid, "fd/" + fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n < 0 || !std::string_view(target, static_cast<std::size_t>(n)).starts_with(std::string(lock_directory) + "/"))
        return;
    struct stat st;
    if (stat(link.c_str(), &st) < 0) return;
    for (LockFile& lock : *locks) {
        if (st.st_dev != lock.st.st_dev || st.st_ino != lock.st.st_ino) continue;
        if (!lock.holders.empty() && lock.holders.back().pid == pid) continue;
        if (!holds_flock(pid, fd, st.st_ino)) continue;
        std::string command = command_of(pid);
        if (holds_flock(pid, fd, st.st_ino)) lock.holders.push_back({pid, command});
    }
}

// One pass over every descriptor of every process, for all the locks at once.
void find_holders(std::vector<LockFile>* locks) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* process = readdir(proc)) {
        if (!is_number(process->d_name)) continue;
        pid_t pid = static_cast<pid_t>(std::stol(process->d_name));
        DIR* fds = opendir(process_path(pid, "fd").c_str());
        if (!fds) continue;
        while (dirent* fd = readdir(fds))
            if (is_number(fd->d_name)) note_holder(pid, fd->d_name, locks);
        closedir(fds);
    }
    closedir(proc);
}

// Whole seconds gone by, none for a time ahead of the clock.
long long seconds_since(const struct timespec& then) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long nanoseconds = (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec);
    return nanoseconds > 0 ? nanoseconds / 1000000000LL : 0;
}

std::string holder_list(const std::vector<Holder>& holders, const char* separator, bool with_commands) {
    std::string list;
    for (const Holder& holder : holders) {
        if (!list.empty()) list += separator;
        list += std::to_string(holder.pid);
        if (with_commands) list += " (" + holder.command + ")";
    }
    return list;
}

// A request sets the lock file's time as it takes the lock.
Finding held_lock(const LockFile& lock) {
    long long held = seconds_since(lock.st.st_mtim);
    std::string problem = "held for " + std::to_string(held) + " s by PID " + holder_list(lock.holders, ", PID ", true);
    if (held <= lock.area.wait_seconds) return ok(problem);
    std::string pids = holder_list(lock.holders, " ", false);
    return fail(problem + ", longer than the " + std::to_string(lock.area.wait_seconds) +
                    " s that a request waits for it, so every request that needs it stops",
                "see what it is doing (ps -o pid,stat,etime,args -p " + holder_list(lock.holders, ",", false) +
                    "): kill -CONT " + pids + " if it is stopped (state T), kill " + pids + " if it hangs");
}

}  // namespace

// A line for each lock that a process holds; none for a free one.
std::vector<Line> request_locks(const Row&) {
    std::vector<LockFile> locks;
    for (const LockArea& area : lock_areas) {
        LockFile lock{area, std::string(lock_directory) + "/" + std::string(area.name) + ".lock", {}, {}};
        if (lstat(lock.path.c_str(), &lock.st) == 0 && S_ISREG(lock.st.st_mode)) locks.push_back(std::move(lock));
    }
    if (locks.empty()) return {};
    find_holders(&locks);
    std::vector<Line> lines;
    for (const LockFile& lock : locks)
        if (!lock.holders.empty()) lines.push_back({lock.path, held_lock(lock)});
    return lines;
}

namespace {

// How long ago the process started, by the clock of /proc/PID/stat.
std::optional<long long> seconds_since_start(const std::string& stat) {
    std::optional<unsigned long long> ticks = process_start_ticks(stat);
    long per_second = sysconf(_SC_CLK_TCK);
    timespec now;
    if (!ticks || per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) < 0) return std::nullopt;
    return now.tv_sec - static_cast<long long>(*ticks / static_cast<unsigned long long>(per_second));
}

// The tools write their PID into the lock file as they take it, so its
// holder started before the file's time; a process of that number that
// started later only got the number since. The margin covers the two
// clocks' rounding.
Finding account_lock_holder(const std::string& path, pid_t pid, long long lock_age) {
    std::string fix = "rm " + path;
    std::string who = "PID " + std::to_string(pid);
    std::optional<std::string> stat = read_file(process_path(pid, "stat").c_str());
    if (!stat)
        return fail("left by " + who + ", which has ended: the account tools stop on it as soon as another "
                    "process has that PID", fix);
    std::optional<long long> age = seconds_since_start(*stat);
    std::string command = command_of(pid);
    if (age && *age + 2 < lock_age)
        return fail("left by " + who + ", which has ended; that PID is now another process's (" + command +
                        "), so every account tool stops on it",
                    fix);
    return warn("held by " + who + " (" + command + ") for " + std::to_string(lock_age) +
                    " s: every account request fails until it lets go",
                "let it finish (vipw and vigr hold it while their editor runs)");
}

Finding account_lock(const std::string& path) {
    std::string fix = "rm " + path;
    Fd file(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) < 0) return fail("cannot be read: " + os_error(errno), fix);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file, so every account tool stops on it", fix);
    std::string content(64, '\0');
    ssize_t n = retry([&] { return read(file.fd, content.data(), content.size()); });
    if (n < 0) return fail("cannot be read: " + os_error(errno), fix);
    content.resize(static_cast<std::size_t>(n));
    std::optional<pid_t> pid = account_lock_pid(content);
    if (!pid) return fail("holds no process ID, so every account tool stops on it", fix);
    return account_lock_holder(path, *pid, seconds_since(st.st_mtim));
}

}  // namespace

// useradd, userdel, chpasswd and the other shadow tools lock each file they
// change with FILE.lock, which holds the locker's PID, and remove it when
// done; one that is killed leaves it. The tools take over a lock whose PID
// names no process, but stop on one whose PID does, whoever that is now.
// FILE+ (the new copy they write) and FILE- (the backup) do no harm: the
// tools write both afresh each time.
std::vector<Line> account_tool_locks(const Row&) {
    std::vector<Line> lines;
    for (const char* name : {"passwd", "shadow", "group", "gshadow", "subuid", "subgid"}) {
        std::string path = "/etc/" + std::string(name) + ".lock";
        struct stat st;
        if (lstat(path.c_str(), &st) < 0 && errno == ENOENT) continue;
        lines.push_back({path, account_lock(path)});
    }
    return lines;
}
