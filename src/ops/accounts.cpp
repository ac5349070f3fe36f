#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "host/needs.hpp"
#include "check/check.hpp"
#include "host/hosting.hpp"
#include "ops/ops.hpp"
#include "ops/removal.hpp"
#include "rules.hpp"
#include "runner.hpp"
#include "output.hpp"
#include "system.hpp"
#include "utf8.hpp"

namespace {

constexpr std::string_view group_name_refusal = "The username is the name of a group.";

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
    // Its removal would take the group along: see remove_user.
    if (group_named(username)) refuse(group_name_refusal);
    // Without them useradd makes an account that edquota then fails on, or a
    // home the user cannot write to.
    require({&needs::hosting_group, &needs::quota_prototype, &needs::skeleton});

    // A second request for the same name then finds the account and stops at
    // useradd, instead of rewriting it and its password under the first one.
    Fd lock = lock_area("srv-ht");
    std::string home = home_path(username);
    stop_on_leftover_home(username, home);
    run_step(layout::useradd,
             {username, "--create-home", "--skel", std::string(layout::skeleton), "--base-dir",
              std::string(layout::homes), "--gid", std::string(layout::hosting_group), "--shell", "/usr/sbin/nologin"},
             "failed to execute process");
    ExitStatus password_set = set_password(username + ":" + password);
    run_step(layout::chown, {"root:root", home}, "Failed to chown /srv/ht/<username> to root:root");
    run_step(layout::chmod, {mode_text(layout::home_mode, 3), home}, "Failed to chmod /srv/ht/<username> to 755");
    run_step(layout::edquota, {"-p", std::string(layout::quota_prototype), username}, "failed to execute process",
             Success::exit_zero_and_silent);
    // The home is finished as usual, but an account whose password was not
    // set must not pass for a carried-out request.
    if (!password_set.success())
        fatal_stop("chpasswd did not succeed: " + status_text(password_set));
}

// ---- set-password and remove-user ---------------------------------------------

namespace {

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

// ---- the home

// Trees of removed homes, each until emptied: root's alone, and on the file
// system of the homes, so that a home renamed into it is out of every other
// account's reach at once and the bulk of it can go without the lock.
using layout::removals_name;

std::string removals_path() { return std::string(layout::removals); }

// /srv/ht is a fixed path of the host's layout, root's, and may be a link.
Fd open_homes() {
    Fd base(open_at(AT_FDCWD, std::string(layout::homes).c_str(), O_RDONLY | O_DIRECTORY));
    if (base.fd < 0) fatal_errno("couldn't open " + std::string(layout::homes) + ": ", errno);
    return base;
}

// Where the kernel's mount table puts it.
std::string kernel_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target)
        fatal_errno("couldn't resolve " + std::string(layout::homes) + ": ", n < 0 ? errno : ENAMETOOLONG);
    return std::string(target, static_cast<std::size_t>(n));
}

// Made when `make` and missing; -1 when missing otherwise.
Fd removals_directory(int base, bool make) {
    const std::string path = removals_path(), name(removals_name);
    if (make && mkdirat(base, name.c_str(), 0700) < 0 && errno != EEXIST)
        fatal_errno("couldn't make " + path + ": ", errno);
    Fd removals(open_at(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (removals.fd < 0 && !make && errno == ENOENT) return removals;
    if (removals.fd < 0) fatal_errno("couldn't open " + path + ": ", errno);
    struct stat st;
    if (fstat(removals.fd, &st) < 0) fatal_errno("couldn't open " + path + ": ", errno);
    if (st.st_uid != 0 || (st.st_mode & 077) != 0)
        fatal_stop(path + " is " + account_name_or_id(st.st_uid) + " " + mode_text(st.st_mode) +
                   ", not root's alone; fix: chown root " + path + " && chmod 700 " + path);
    if (mount_id_of(removals.fd, path) != mount_id_of(base, std::string(layout::homes))) mount_point(path);
    return removals;
}

// A tree in the removals' directory: a directory of root's alone, which no
// other account can open, let alone flock(2), holding a removed home under
// the name "home"; flock(2)ed by the request that empties it. Trees are made
// and claimed under the lock of /srv/ht, so that no request claims a tree
// before its home is in it.
struct Tree {
    std::string name;
    Fd top;
};

constexpr const char* moved_home = "home";

// Named after the user and the home's inode number, which no live tree
// shares; a number is added after a tree whose home went but not the tree.
Tree new_tree(int removals, const std::string& stem) {
    for (int n = 0;; ++n) {
        std::string name = n == 0 ? stem : stem + "." + std::to_string(n);
        const std::string path = removals_path() + "/" + name;
        if (mkdirat(removals, name.c_str(), 0700) < 0) {
            if (errno == EEXIST) continue;
            fatal_errno("couldn't make " + path + ": ", errno);
        }
        Fd top(open_at(removals, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (top.fd < 0 || flock(top.fd, LOCK_EX | LOCK_NB) < 0) fatal_errno("couldn't lock " + path + ": ", errno);
        return {std::move(name), std::move(top)};
    }
}

// The home, renamed into a new tree; nullopt when there is no home
// directory: a link or a file at its name then goes as it is.
std::optional<Tree> move_home(int base, int removals, const std::string& username) {
    const std::string home = home_path(username);
    struct stat st;
    if (fstatat(base, username.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) return std::nullopt;
        removal_failed(home, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(base, username.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        removal_failed(home, errno);
    }
    Tree tree = new_tree(removals, username + "." + std::to_string(st.st_ino));
    if (renameat2(base, username.c_str(), tree.top.fd, moved_home, RENAME_NOREPLACE) < 0) removal_failed(home, errno);
    return tree;
}

std::vector<std::string> names_in(int directory, const std::string& path) {
    int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (!dir) removal_failed(path, errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int error = errno;
    closedir(dir);
    if (error) removal_failed(path, error);
    return names;
}

// A tree that no request is emptying: one that a request killed or stopped
// after its account was gone left; nullopt when another request has it.
// Anything but a directory there goes as it is.
std::optional<Tree> claim_tree(int removals, std::string name) {
    const std::string path = removals_path() + "/" + name;
    Fd top(open_at(removals, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (top.fd < 0) {
        if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) removal_failed(path, errno);
        if (errno != ENOENT && unlinkat(removals, name.c_str(), 0) < 0 && errno != ENOENT) removal_failed(path, errno);
        return std::nullopt;
    }
    if (flock(top.fd, LOCK_EX | LOCK_NB) == 0) return Tree{std::move(name), std::move(top)};
    if (errno != EWOULDBLOCK) removal_failed(path, errno);
    return std::nullopt;
}

// The walk goes down from a copy of the top's descriptor, so that the top
// stays open, and the tree flock(2)ed, until it is gone.
void finish_tree(int removals, const Tree& tree) {
    const std::string path = removals_path() + "/" + tree.name;
    // The account is gone: its user id may be another's by now.
    const Removal removal = {path, mount_id_of(tree.top.fd, path), std::nullopt};
    Fd walk(fcntl(tree.top.fd, F_DUPFD_CLOEXEC, 0));
    if (walk.fd < 0) removal_failed(path, errno);
    empty_tree(std::move(walk), removal);
    if (unlinkat(removals, tree.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) removal_failed(path, errno);
    stop_as_written_to(removal, path);
}

// The request's own tree first, then those left, each claimed before the
// lock goes and emptied after.
void finish_removals(Fd lock, const Fd& removals, std::optional<Tree> own) {
    std::vector<Tree> trees;
    if (own) trees.push_back(std::move(*own));
    if (removals.fd >= 0)
        for (std::string& name : names_in(removals.fd, removals_path()))
            if (std::optional<Tree> tree = claim_tree(removals.fd, std::move(name))) trees.push_back(std::move(*tree));
    lock.reset();
    for (const Tree& tree : trees) finish_tree(removals.fd, tree);
}

// A hosting account's primary group is ht. userdel also removes the group
// of the user's name when that group has the user's primary group id and
// neither a member nor another account whose primary group it is
// (USERGROUPS_ENAB, yes on Debian): for an account named ht, the hosting
// group itself. No option of userdel keeps it.
bool userdel_may_remove_a_group(const std::string& username, gid_t gid) {
    std::optional<Group> group = group_named(username);
    return group && group->gid == gid;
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

// The account goes last: until then it names what is left to do, so a
// request that was stopped anywhere before is finished by running it again,
// and a name without its account is what setup-user would refuse to reuse.
// Its user id is then free, and useradd gives it to the next account when it
// was the highest: whatever the account owned goes before, under the lock,
// but the bulk of its home, renamed out of everyone's reach, after.
void remove_user(CommandLine& command) {
    std::string username = take_argument(command, 2);
    if (auto refusal = username_refusal(username)) refuse(*refusal);

    Fd lock = lock_area("srv-ht");
    if (!account_named(username)) {
        // Perhaps killed once the account was gone: its tree is finished too.
        Fd base(open_at(AT_FDCWD, std::string(layout::homes).c_str(), O_RDONLY | O_DIRECTORY));
        finish_removals(std::move(lock), base.fd < 0 ? Fd() : removals_directory(base.fd, false), std::nullopt);
        refuse("The user does not exist.");
    }
    HostingAccount account = hosting_account(username, true);
    if (userdel_may_remove_a_group(username, account.gid)) refuse(group_name_refusal);
    Fd base = open_homes();
    stop_on_mounts_in(kernel_path(base.fd) + "/" + username);
    Fd removals = removals_directory(base.fd, true);
    const std::string home = home_path(username);
    struct stat st;
    // Nobody logs in, runs a process or is served while the home goes, and a
    // removal stopped anywhere leaves a suspended account.
    suspend_account(account, lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    remove_leftovers(username, account.uid);
    run_step(layout::setquota, {"-u", username, "0", "0", "0", "0", "-a"}, "failed to execute process");
    std::optional<Tree> moved = move_home(base.fd, removals.fd, username);
    run_step(layout::userdel, {username}, "failed to execute process");
    finish_removals(std::move(lock), removals, std::move(moved));
}
