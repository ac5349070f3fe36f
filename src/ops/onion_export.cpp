#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/guard.hpp"
#include "host/layout.hpp"
#include "host/needs.hpp"
#include "check/check.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"
#include "output.hpp"
#include "system.hpp"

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

struct stat stat_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) fatal_errno(copy_error, errno);
    return st;
}

// An existing `hostname` is replaced only when it is a plain file of its
// own. O_NONBLOCK: opening a FIFO must not wait for a reader.
void check_old_copy(int directory) {
    int fd = open_at(directory, "hostname", O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return;
        fatal_errno(copy_error, errno);
    }
    Fd old(fd);
    struct stat st = stat_of(old.fd);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        copy_failed("the destination is not a regular file with a single link");
}

// A host name file is one line of a few dozen bytes; root is held by no
// quota, so a larger source (the tor account may make it a sparse file of
// any size) must never reach the user's file system.
constexpr off_t host_name_limit = 4096;

std::string source_path(const std::string& dirname) {
    return std::string(layout::onion_keys) + dirname + "/hostname";
}

void check_source_size(const struct stat& source, const std::string& path) {
    if (source.st_size > host_name_limit)
        copy_failed(path + " is " + std::to_string(source.st_size) + " bytes, more than the " +
                    std::to_string(host_name_limit) + " a host name file may hold");
}

// The new copy is made under this name and renamed over `hostname` once it
// is whole, with its owner and mode: the directory holds the old copy or the
// new one, whenever the request is killed. One left by a killed request is
// root's, mode 600, and the next request replaces it.
constexpr const char* temporary_name = ".hostname.new";

// The new file this request made, known by its directory and identity: the
// user may have put something else at the name since.
struct NewCopy {
    int directory;
    dev_t device;
    ino_t inode;
};

// Removes the new file, if the name still is that file. Nothing else is
// lost: the copy always goes into a file of its own.
void discard(const NewCopy& copy) {
    struct stat st;
    if (fstatat(copy.directory, temporary_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == copy.device &&
        st.st_ino == copy.inode)
        unlinkat(copy.directory, temporary_name, 0);
}

[[noreturn]] void discard_and_stop(const NewCopy& copy, std::string_view why,
                                   std::source_location where = std::source_location::current()) {
    discard(copy);
    copy_failed(why, where);
}

// Read whole before anything is made. The source may have grown since it
// was measured: one byte past the limit is read at most.
std::string read_source(int from, const std::string& path) {
    std::string bytes(static_cast<std::size_t>(host_name_limit) + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        ssize_t n = retry([&] { return read(from, bytes.data() + size, bytes.size() - size); });
        if (n == 0) break;
        if (n < 0) fatal_errno(copy_error, errno);
        size += static_cast<std::size_t>(n);
    }
    if (size == bytes.size())
        copy_failed(path + " grew past " + std::to_string(host_name_limit) + " bytes during the copy");
    bytes.resize(size);
    return bytes;
}

// Makes the temporary file, replacing what a killed request left at its
// name: unlinking a name leaves whatever it stood for alone. O_EXCL: if the
// user puts something back at the name meanwhile, stop.
Fd make_temporary(int directory, mode_t bits) {
    if (unlinkat(directory, temporary_name, 0) < 0 && errno != ENOENT) fatal_errno(copy_error, errno);
    Fd made(open_at(directory, temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, bits));
    if (made.fd < 0) fatal_errno(copy_error, errno);
    return made;
}

template <class Call>
void retry_or_discard(Call&& call, const NewCopy& copy, std::string_view what,
                      std::source_location where = std::source_location::current()) {
    if (retry(call) < 0) {
        int error = errno;
        discard(copy);
        fatal_errno(what.empty() ? copy_error : what, error, where);
    }
}

// From the new file's creation until it stands at `hostname`, a failure
// leaves no partial copy behind and the old copy as it was.
void finish_copy(int directory, int to, mode_t bits, const std::string& bytes, uid_t owner, gid_t group) {
    struct stat made = stat_of(to);
    const NewCopy copy = {directory, made.st_dev, made.st_ino};
    retry_or_discard([&] { return fchmod(to, bits); }, copy, {});
    if (int e = write_all(to, bytes)) discard_and_stop(copy, os_error(e));
    retry_or_discard([&] { return fchown(to, owner, group); }, copy, "failed to give the copy to php-valto:ht: ");
    retry_or_discard([&] { return fchmod(to, layout::host_name_mode); }, copy, "failed to set the copy's mode to 440: ");
    if (renameat(directory, temporary_name, directory, "hostname") < 0) discard_and_stop(copy, os_error(errno));
}

// Named by its path, before anything is done: the copy's own message could
// be either end's.
[[noreturn]] void missing(const std::string& what, const std::string& fix,
                          std::source_location where = std::source_location::current()) {
    fatal_stop(what + ": missing; fix: " + fix, where);
}

// Opens `root`, a fixed path of the host's layout that may be a link, then
// each name below it without following a link, the last with `last_flags`.
// -1 with errno when one cannot be opened.
int walk(const char* root, const std::vector<std::string>& names, int last_flags) {
    int fd = open_at(AT_FDCWD, root, O_RDONLY | O_DIRECTORY);
    for (std::size_t i = 0; fd >= 0 && i < names.size(); ++i) {
        int flags = (i + 1 == names.size() ? last_flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW;
        int next = open_at(fd, names[i].c_str(), flags);
        int error = errno;
        close(fd);
        errno = error;
        fd = next;
    }
    return fd;
}

Fd open_source(const std::string& dirname) {
    std::string root(layout::tor_instances);
    int fd = walk(root.c_str(), {"valto", "keys", dirname, "hostname"}, O_RDONLY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        missing("onion service host name " + source_path(dirname),
                "give the service a HiddenServiceDir /var/lib/tor-instances/valto/keys/" + dirname +
                    " line and a HiddenServicePort line in /etc/tor/instances/valto/torrc, then valtoadm reload-tor");
    if (fd < 0) fatal_errno(copy_error, errno);
    return Fd(fd);
}

// The user's own directory: root makes nothing there but the copy.
Fd open_destination(const std::string& username, const std::string& dirname) {
    std::string homes(layout::homes);
    int fd = walk(homes.c_str(), {username, "ht", dirname}, O_RDONLY | O_DIRECTORY);
    std::string path = homes + "/" + username + "/ht/" + dirname;
    if (fd < 0 && errno == ENOENT)
        missing("destination directory " + path + "/",
                "the user makes it, for example: runuser -u " + username + " -- mkdir " + path);
    if (fd < 0) fatal_errno(copy_error, errno);
    return Fd(fd);
}

}  // namespace

void export_tor(CommandLine& command) {
    std::string username = take_argument(command, 2);
    std::string dirname = take_argument(command, 3);
    if (auto refusal = export_tor_refusal(username, dirname)) refuse(*refusal);
    require({&needs::panel_account, &needs::hosting_group});
    // Found by the layout check just now.
    uid_t owner = account_named(layout::panel_account).value().uid;
    gid_t group = group_named(layout::hosting_group).value().gid;

    // Two runs at once would each remove the other's new copy.
    Fd lock = lock_area("srv-ht");
    Fd source = open_source(dirname);
    struct stat source_stat = stat_of(source.fd);
    if (!S_ISREG(source_stat.st_mode)) copy_failed("the source path is not an existing regular file");
    const std::string path = source_path(dirname);
    check_source_size(source_stat, path);
    const std::string bytes = read_source(source.fd, path);
    // Only root may open the new file until it has its final owner and mode.
    mode_t bits = source_stat.st_mode & 0700;

    Fd home_dir = open_destination(username, dirname);
    check_old_copy(home_dir.fd);
    Fd destination = make_temporary(home_dir.fd, bits);
    finish_copy(home_dir.fd, destination.fd, bits, bytes, owner, group);
}
