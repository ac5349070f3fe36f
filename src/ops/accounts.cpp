#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "guard.hpp"
#include "layout.hpp"
#include "ops/check.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"
#include "stop.hpp"
#include "system.hpp"
#include "utf8.hpp"

namespace {

// chpasswd reads the line from a pipe, never from the command line, and its
// own complaints go straight to our standard error. It is bounded in time
// as a step is.
ExitStatus set_password(const std::string& line) {
    Pipe input, output;
    if (int e = make_pipe(&input)) fatal_errno("couldn't spawn chpasswd: ", e);
    if (int e = make_pipe(&output)) fatal_errno("couldn't spawn chpasswd: ", e);
    Tool tool;
    if (int e = start_tool(layout::chpasswd, {}, {input.read.fd, output.write.fd, -1}, &tool))
        fatal_errno("couldn't spawn chpasswd: ", e);
    input.read.reset();
    output.write.reset();

    if (int e = write_all(input.write.fd, line)) fatal_errno("couldn't write to chpasswd stdin: ", e);
    out_write("sent username:password to chpasswd\n");
    input.write.reset();

    Capture response;
    Pipe* pipes[] = {&output};
    Capture* sinks[] = {&response};
    ExitStatus status;
    Ending ending = follow_tool(&tool, pipes, sinks, 1, &status);
    if (ending.read_error) fatal_errno("couldn't read chpasswd stdout: ", ending.read_error);
    if (ending.overran) fatal_stop(overrun_text(layout::chpasswd));
    if (!is_valid_utf8(response.view()))
        fatal_stop("couldn't read chpasswd stdout: stream did not contain valid UTF-8");
    out_write("chpasswd responded with:\n");
    out_write(response.view());
    if (ending.wait_error) fatal_errno("couldn't wait for chpasswd: ", ending.wait_error);
    return status;
}

// useradd only warns about a home that is already there and keeps it as it
// is, with whatever owner (perhaps a reused uid) it has: such an account was
// not made from the skeleton.
void stop_on_leftover_home(const std::string& username, const std::string& home) {
    struct stat st;
    if (account_named(username) || lstat(home.c_str(), &st) < 0) return;
    fatal_stop(home + " already exists but there is no account " + username + "; remove or move it first");
}

}  // namespace

void setup_user(CommandLine& command) {
    std::string username = take_argument(command, 2);
    std::string password = take_argument(command, 3);
    if (auto refusal = setup_user_refusal(username, password)) refuse(*refusal);
    // Without them useradd makes an account that edquota then fails on, or a
    // home the user cannot write to.
    require_layout({"group ht", "account valto-quota", "skeleton /usr/local/share/valto/skel"});

    // A second request for the same name then finds the account and stops at
    // useradd, instead of rewriting it and its password under the first one.
    Fd lock = lock_area("srv-ht");
    std::string home = std::string(layout::homes) + "/" + username;
    stop_on_leftover_home(username, home);
    run_step(layout::useradd,
             {username, "--create-home", "--skel", std::string(layout::skeleton), "--base-dir",
              std::string(layout::homes), "--gid", std::string(layout::hosting_group), "--shell", "/usr/sbin/nologin"},
             "failed to execute process");
    ExitStatus password_set = set_password(username + ":" + password);
    run_step(layout::chown, {"root:root", home}, "Failed to chown /srv/ht/<username> to root:root");
    run_step(layout::chmod, {mode_digits(layout::home_mode), home}, "Failed to chmod /srv/ht/<username> to 755");
    run_step(layout::edquota, {"-p", std::string(layout::quota_prototype), username}, "failed to execute process",
             Success::exit_zero_and_silent);
    // The home is finished as usual, but an account whose password was not
    // set must not pass for a carried-out request.
    if (!password_set.success())
        fatal_stop("chpasswd did not succeed: " + status_text(password_set));
}

// ---- set-password and remove-user ---------------------------------------------

namespace {

// Only an account that setup-user could have made: primary group ht and the
// home /srv/ht/NAME. remove-user also wants a user id of the range useradd
// gives to users, so that neither root nor a service or system account that
// an administrator put into ht can ever qualify.
struct HostingAccount {
    uid_t uid;
};

// useradd's own defaults stand in for a missing file, a missing setting or
// one that is not a number, as they do for useradd.
bool in_user_range(uid_t uid) {
    std::optional<std::string> defs = read_file("/etc/login.defs");
    if (!defs && errno != ENOENT) fatal_errno("couldn't read /etc/login.defs: ", errno);
    unsigned long low = login_defs_number(defs.value_or(""), "UID_MIN").value_or(1000);
    unsigned long high = login_defs_number(defs.value_or(""), "UID_MAX").value_or(60000);
    return uid >= low && uid <= high;
}

HostingAccount hosting_account(const std::string& username, bool in_users_range) {
    std::optional<Account> account = account_named(username);
    if (!account) refuse("The user does not exist.");
    std::optional<Group> ht = group_named(layout::hosting_group);
    bool hosting = ht && account->gid == ht->gid && account->home == std::string(layout::homes) + "/" + username &&
                   (!in_users_range || in_user_range(account->uid));
    if (!hosting) refuse("The user is not a hosting account.");
    return {account->uid};
}

// ---- the password from standard input

// A byte more than the longest line that may come, so that a longer one is
// refused without reading the rest of it.
std::string read_password_line() {
    std::string input(password_bytes_max + 2, '\0');
    std::size_t used = 0;
    while (used < input.size()) {
        ssize_t n = retry([&] { return read(0, input.data() + used, input.size() - used); });
        if (n == 0) break;
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            pollfd ready = {0, POLLIN, 0};
            poll(&ready, 1, -1);
        } else {
            fatal_errno("couldn't read the password from standard input: ", errno);
        }
    }
    input.resize(used);
    if (input.ends_with('\n')) input.pop_back();
    return input;
}

// ---- processes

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

[[noreturn]] void proc_unreadable(int error) { fatal_stop(std::string("couldn't read /proc: ") + os_error(error)); }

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

// Every thread, since one thread can change its ids apart from the others.
bool has_processes(uid_t uid) {
    Fd proc(open_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
    if (proc.fd < 0) fatal_errno("couldn't read /proc: ", errno);
    bool found = false;
    for_each_number(proc.fd, ".", [&](const char* pid) {
        std::string tasks = std::string(pid) + "/task";
        for_each_number(proc.fd, tasks.c_str(), [&](const char* tid) {
            std::string path = "/proc/" + tasks + "/" + tid + "/status";
            // A task that ended meanwhile has nothing to read.
            if (found) return;
            if (std::optional<std::string> status = read_file(path.c_str())) found = status_has_uid(*status, uid);
        });
    });
    return found;
}

// ---- the home

// The home is removed through descriptors, one directory at a time: down by
// name with O_NOFOLLOW, back up through "..", so that a tree of any depth
// needs two descriptors. Below the top everything is the user's, and a user
// may swap any name for a link meanwhile; unlinking a name never reaches
// what a link points to, and a directory reached through ".." must be the
// one that was left.
// Where a directory is mounted: a bind mount of the same file system counts
// as another place too.
struct MountId {
    dev_t device;
    std::uint64_t id;  // 0 where the kernel does not tell
    bool operator==(const MountId&) const = default;
};

struct Removal {
    std::string home;  // for messages
    uid_t uid;
    MountId mount;  // the home's, never left
};

struct Level {
    std::string name;       // of a directory being emptied
    struct stat parent;     // where it was found
};

[[noreturn]] void removal_failed(const std::string& path, int error,
                                 std::source_location where = std::source_location::current()) {
    fatal_errno("couldn't remove " + path + ": ", error, where);
}

struct stat status_of(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) < 0) removal_failed(path, errno);
    return st;
}

MountId mount_id_of(int fd, const std::string& path) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) < 0) removal_failed(path, errno);
    return {makedev(stx.stx_dev_major, stx.stx_dev_minor), (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0};
}

[[noreturn]] void mount_point(const std::string& path) {
    fatal_stop(path + " is a mount point; unmount it first");
}

// A directory that is not empty after it was emptied is being written to:
// by the user's processes, or by another account that may write in it.
// Going round again would let such a writer hold /srv/ht for as long as it
// likes; running the request again finishes it.
[[noreturn]] void stop_as_written_to(const Removal& removal, const std::string& path) {
    if (has_processes(removal.uid))
        fatal_stop("the user has processes running again; stopped while removing " + removal.home);
    fatal_stop(path + " was written to while it was being removed");
}

// Unlinks each entry that is not a directory. The name of the first
// directory found, or nullopt once the whole directory was gone through.
std::optional<std::string> unlink_entries(int fd, const std::string& path) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (!dir) removal_failed(path, errno);
    rewinddir(dir);
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry && errno) removal_failed(path, errno);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) removal_failed(path + "/" + entry->d_name, errno);
        std::string directory(name);
        closedir(dir);
        return directory;
    }
    closedir(dir);
    return std::nullopt;
}

// -1 when the name no longer stands for a directory: the next pass unlinks it.
int open_subdirectory(int fd, const std::string& name, const std::string& path) {
    int child = open_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (child < 0 && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) removal_failed(path, errno);
    return child;
}

// Back up to the parent, which must still be where `level` was found, and
// remove the emptied directory from it; `path` goes up with it.
Fd leave_level(int fd, const Removal& removal, std::vector<Level>* levels, std::string* path) {
    Level level = std::move(levels->back());
    levels->pop_back();
    Fd parent(open_at(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (parent.fd < 0) removal_failed(*path, errno);
    struct stat st = status_of(parent.fd, *path);
    if (st.st_dev != level.parent.st_dev || st.st_ino != level.parent.st_ino)
        fatal_stop(*path + " was moved while it was being removed");
    if (unlinkat(parent.fd, level.name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
        if (errno != ENOTEMPTY && errno != EEXIST) removal_failed(*path, errno);
        stop_as_written_to(removal, *path);
    }
    path->resize(path->size() - level.name.size() - 1);
    return parent;
}

// `path` follows the descent a name at a time: the user may nest directories
// as deep as their quota allows, and a path put together afresh at each step
// would cost time in the square of the depth, with /srv/ht locked throughout.
void empty_home(Fd top, const Removal& removal) {
    std::vector<Level> levels;
    std::string path = removal.home;
    Fd current = std::move(top);
    for (;;) {
        std::optional<std::string> name = unlink_entries(current.fd, path);
        if (!name) {
            if (levels.empty()) return;
            current = leave_level(current.fd, removal, &levels, &path);
            continue;
        }
        struct stat here = status_of(current.fd, path);
        path.append("/").append(*name);
        Fd child(open_subdirectory(current.fd, *name, path));
        if (child.fd < 0) {
            path.resize(path.size() - name->size() - 1);
            continue;
        }
        if (mount_id_of(child.fd, path) != removal.mount) mount_point(path);
        levels.push_back({*name, here});
        current = std::move(child);
    }
}

// /srv/ht is a fixed path of the host's layout, root's, and may be a link.
void remove_home(const std::string& username, uid_t uid) {
    const std::string base_path(layout::homes), home = base_path + "/" + username;
    Fd base(open_at(AT_FDCWD, base_path.c_str(), O_RDONLY | O_DIRECTORY));
    if (base.fd < 0) removal_failed(home, errno);
    const Removal removal = {home, uid, mount_id_of(base.fd, base_path)};
    Fd top(open_subdirectory(base.fd, username, home));
    if (top.fd < 0) {
        // Gone already, or a link or file in its place: the name alone goes.
        if (unlinkat(base.fd, username.c_str(), 0) == 0 || errno == ENOENT) return;
        removal_failed(home, errno);
    }
    if (mount_id_of(top.fd, home) != removal.mount) mount_point(home);
    empty_home(std::move(top), removal);
    if (unlinkat(base.fd, username.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) removal_failed(home, errno);
    stop_as_written_to(removal, home);
}

}  // namespace

// The password never is on a command line: not in /proc, not in sudo's log.
// It is read before the lock is taken, so that a caller slow to send it
// holds up no other request.
void change_password(CommandLine& command) {
    std::string username = take_argument(command, 2);
    if (auto refusal = username_refusal(username)) refuse(*refusal);
    std::string password = read_password_line();
    if (auto refusal = password_line_refusal(password)) refuse(*refusal);

    Fd lock = lock_area("srv-ht");
    hosting_account(username, false);
    ExitStatus status = set_password(username + ":" + password);
    if (!status.success()) fatal_stop("chpasswd did not succeed: " + status_text(status));
}

// The account goes last: until then it names what is left to remove, so a
// request that was stopped anywhere is finished by running it again, and a
// name without its account is what setup-user would refuse to reuse.
void remove_user(CommandLine& command) {
    std::string username = take_argument(command, 2);
    if (auto refusal = username_refusal(username)) refuse(*refusal);

    Fd lock = lock_area("srv-ht");
    HostingAccount account = hosting_account(username, true);
    if (has_processes(account.uid)) refuse("The user has processes running.");
    run_step(layout::setquota, {"-u", username, "0", "0", "0", "0", "-a"}, "failed to execute process");
    remove_home(username, account.uid);
    run_step(layout::userdel, {username}, "failed to execute process");
}
