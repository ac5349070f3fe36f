#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "guard.hpp"
#include "lookup.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

// Everything below /srv/ht/<username> belongs to the hosting user, who can
// swap any name for a link, a FIFO or a hard link at any moment, and can keep
// a descriptor open on any file of theirs; the instance's directory below
// /var/lib/tor-instances belongs to the tor account. So the copy never
// follows a link below those two fixed roots, always goes into a new file of
// root's, and gets its owner and mode on the open descriptor: a tool given
// the path would act on whatever stands there by the time it runs.

namespace {

constexpr std::string_view copy_error = "Error while copying file (fs::copy) : ";

[[noreturn]] void copy_failed(std::string_view why,
                              std::source_location where = std::source_location::current()) {
    fatal_stop(std::string(copy_error).append(why), where);
}

int open_retrying(int directory, const char* name, int flags, mode_t mode) {
    int fd;
    do fd = openat(directory, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

Fd open_at(int directory, const std::string& name, int flags, mode_t mode = 0) {
    int fd = open_retrying(directory, name.c_str(), flags, mode);
    if (fd < 0) copy_failed(os_error(errno));
    return Fd(fd);
}

// `root` itself is a fixed path of the host's layout and may be a link.
Fd open_beneath(const char* root, const std::vector<std::string>& directories) {
    Fd dir = open_at(AT_FDCWD, root, O_RDONLY | O_DIRECTORY);
    for (const std::string& name : directories)
        dir = open_at(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    return dir;
}

struct stat stat_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) copy_failed(os_error(errno));
    return st;
}

template <class Call>
void retry_interrupted(Call&& call, std::string_view what,
                       std::source_location where = std::source_location::current()) {
    int r;
    do r = call();
    while (r < 0 && errno == EINTR);
    if (r < 0) fatal_stop(std::string(what).append(os_error(errno)), where);
}

// An existing `hostname` is replaced only when it is a plain file of its
// own. O_NONBLOCK: opening a FIFO must not wait for a reader.
void remove_old_copy(int directory) {
    int fd = open_retrying(directory, "hostname", O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        if (errno == ENOENT) return;
        copy_failed(os_error(errno));
    }
    Fd old(fd);
    struct stat st = stat_of(old.fd);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        copy_failed("the destination is not a regular file with a single link");
    // Whatever the name stands for by now, unlinking it leaves its target alone.
    if (unlinkat(directory, "hostname", 0) < 0 && errno != ENOENT) copy_failed(os_error(errno));
}

// A host name file is one line of a few dozen bytes; root is held by no
// quota, so a larger source (the tor account may make it a sparse file of
// any size) must never reach the user's file system.
constexpr off_t host_name_limit = 4096;

std::string source_path(const std::string& dirname) {
    return "/var/lib/tor-instances/valto/keys/" + dirname + "/hostname";
}

void check_source_size(const struct stat& source, const std::string& path) {
    if (source.st_size > host_name_limit)
        copy_failed(path + " is " + std::to_string(source.st_size) + " bytes, more than the " +
                    std::to_string(host_name_limit) + " a host name file may hold");
}

// The new file this request made, known by its directory and identity: the
// user may have put something else at the name since.
struct NewCopy {
    int directory;
    dev_t device;
    ino_t inode;
};

// Removes the new file, if the name still is that file, then stops. Nothing
// else is lost: the copy always goes into a file of its own.
[[noreturn]] void discard_and_stop(const NewCopy& copy, std::string_view why,
                                   std::source_location where = std::source_location::current()) {
    struct stat st;
    if (fstatat(copy.directory, "hostname", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == copy.device &&
        st.st_ino == copy.inode)
        unlinkat(copy.directory, "hostname", 0);
    copy_failed(why, where);
}

// The source may have grown since it was measured: one byte past the limit
// is read at most, and then nothing is written at all.
std::string read_source(int from, const std::string& path, const NewCopy& copy) {
    std::string bytes(static_cast<std::size_t>(host_name_limit) + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        ssize_t n = read(from, bytes.data() + size, bytes.size() - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            discard_and_stop(copy, os_error(errno));
        }
        size += static_cast<std::size_t>(n);
    }
    if (size == bytes.size())
        discard_and_stop(copy, path + " grew past " + std::to_string(host_name_limit) + " bytes during the copy");
    bytes.resize(size);
    return bytes;
}

// From the new file's creation until it holds the whole source, a failure
// leaves no partial copy behind.
void fill_copy(int directory, int to, mode_t bits, int from, const std::string& path) {
    struct stat made = stat_of(to);
    const NewCopy copy = {directory, made.st_dev, made.st_ino};
    int r;
    do r = fchmod(to, bits);
    while (r < 0 && errno == EINTR);
    if (r < 0) discard_and_stop(copy, os_error(errno));
    std::string bytes = read_source(from, path, copy);
    if (int e = write_all(to, bytes)) discard_and_stop(copy, os_error(e));
}

uid_t account_id(const char* name) {
    passwd entry;
    std::vector<char> buffer;
    if (!account_named(name, &entry, &buffer)) fatal_stop(std::string("no account named ") + name);
    return entry.pw_uid;
}

gid_t group_id(const char* name) {
    group entry;
    std::vector<char> buffer;
    if (!group_named(name, &entry, &buffer)) fatal_stop(std::string("no group named ") + name);
    return entry.gr_gid;
}

}  // namespace

void export_tor(CommandLine& command) {
    std::string username = take_argument(command, 2);
    std::string dirname = take_argument(command, 3);
    if (auto refusal = export_tor_refusal(username, dirname)) refuse(*refusal);
    uid_t owner = account_id("php-valto");
    gid_t group = group_id("ht");

    // Two runs at once would each remove the other's new copy.
    Fd lock = lock_area("srv-ht");
    Fd source_dir = open_beneath("/var/lib/tor-instances", {"valto", "keys", dirname});
    Fd source = open_at(source_dir.fd, "hostname", O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat source_stat = stat_of(source.fd);
    if (!S_ISREG(source_stat.st_mode)) copy_failed("the source path is not an existing regular file");
    const std::string path = source_path(dirname);
    check_source_size(source_stat, path);
    // Only root may open the new file until it has its final owner and mode.
    mode_t bits = source_stat.st_mode & 0700;

    Fd home_dir = open_beneath("/srv/ht", {username, "ht", dirname});
    remove_old_copy(home_dir.fd);
    // O_EXCL: if the user puts something back at the name meanwhile, stop.
    Fd destination =
        open_at(home_dir.fd, "hostname", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, bits);
    int fd = destination.fd;
    fill_copy(home_dir.fd, fd, bits, source.fd, path);

    retry_interrupted([&] { return fchown(fd, owner, group); }, "failed to give the copy to php-valto:ht: ");
    retry_interrupted([&] { return fchmod(fd, 0440); }, "failed to set the copy's mode to 440: ");
}
