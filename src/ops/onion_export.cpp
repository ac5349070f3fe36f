#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lookup.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

// Everything below /srv/ht/<username> belongs to the hosting user, who can
// swap any name for a link, a FIFO or a hard link at any moment. So the copy
// never follows a link below the fixed roots, and owner and mode are set on
// the open file: a tool given the path would act on whatever stands there
// by the time it runs.

namespace {

[[noreturn]] void copy_failed(std::string_view why) {
    fatal_stop("Error while copying file (fs::copy) : " + std::string(why));
}

Fd open_at(int directory, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do fd = openat(directory, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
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
void retry_interrupted(Call&& call, const char* what) {
    int r;
    do r = call();
    while (r < 0 && errno == EINTR);
    if (r < 0) fatal_stop(what + os_error(errno));
}

void copy_bytes(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            copy_failed(os_error(errno));
        }
        if (int e = write_all(to, {buffer, static_cast<std::size_t>(n)})) copy_failed(os_error(e));
    }
}

uid_t account_id(const char* name) {
    passwd entry;
    std::vector<char> buffer;
    if (!lookup_entry(
            [&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); },
            &entry, &buffer))
        fatal_stop(std::string("no account named ") + name);
    return entry.pw_uid;
}

gid_t group_id(const char* name) {
    group entry;
    std::vector<char> buffer;
    if (!lookup_entry(
            [&](group* e, char* b, std::size_t n, group** r) { return getgrnam_r(name, e, b, n, r); },
            &entry, &buffer))
        fatal_stop(std::string("no group named ") + name);
    return entry.gr_gid;
}

}  // namespace

void export_tor(CommandLine& command) {
    std::string username = take_argument(command, 2);
    std::string dirname = take_argument(command, 3);
    if (auto refusal = export_tor_refusal(username, dirname)) refuse(*refusal);
    uid_t owner = account_id("php-valto");
    gid_t group = group_id("ht");

    Fd source_dir = open_beneath("/var/lib/tor-instances/valto/keys", {dirname});
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Fd source = open_at(source_dir.fd, "hostname", O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat source_stat = stat_of(source.fd);
    if (!S_ISREG(source_stat.st_mode)) copy_failed("the source path is not an existing regular file");
    mode_t bits = source_stat.st_mode & 07777;

    Fd home_dir = open_beneath("/srv/ht", {username, "ht", dirname});
    // Not truncated at open: a hard link could name somebody else's file.
    Fd destination = open_at(home_dir.fd, "hostname", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, bits);
    struct stat destination_stat = stat_of(destination.fd);
    if (!S_ISREG(destination_stat.st_mode) || destination_stat.st_nlink != 1)
        copy_failed("the destination is not a regular file with a single link");
    int fd = destination.fd;
    retry_interrupted([&] { return ftruncate(fd, 0); }, "Error while copying file (fs::copy) : ");
    retry_interrupted([&] { return fchmod(fd, bits); }, "Error while copying file (fs::copy) : ");
    copy_bytes(source.fd, fd);

    retry_interrupted([&] { return fchown(fd, owner, group); }, "failed to give the copy to php-valto:ht: ");
    retry_interrupted([&] { return fchmod(fd, 0440); }, "failed to set the copy's mode to 440: ");
}
