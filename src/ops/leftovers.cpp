// What an account leaves outside its home, where others may write too, and
// in SysV IPC. useradd gives the next account the highest user id plus one,
// which is the removed account's when it had the highest: that account
// would own all of it, and read and change it as its own.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "formats.hpp"
#include "ops/removal.hpp"
#include "output.hpp"
#include "system.hpp"

namespace {

// Where any account, or the account's mail and at jobs, may have left files,
// anywhere below. They are the host's own, root's, so their paths are
// followed as /srv/ht's is.
constexpr const char* shared_places[] = {"/tmp",      "/var/tmp",  "/dev/shm", "/run/lock",
                                         "/var/mail", "/var/spool/cron/atjobs"};

// -1 when there is no such directory.
Fd open_directory(int at, const std::string& name, const std::string& path, int flags = 0) {
    Fd dir(open_at(at, name.c_str(), O_RDONLY | O_DIRECTORY | flags));
    if (dir.fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) removal_failed(path, errno);
    return dir;
}

void sweep_place(const std::string& path, uid_t uid) {
    Fd place = open_directory(AT_FDCWD, path, path);
    if (place.fd < 0) return;
    const Removal removal = {path, mount_id_of(place.fd, path), uid};
    remove_owned(std::move(place), removal, uid);
}

// logind's runtime directory of the user, all of it the account's. A mount
// of logind's own stays, emptied, for logind to unmount; anything else at
// that name in root's /run/user is root's doing.
void remove_runtime_directory(uid_t uid) {
    const std::string parent_path = "/run/user", name = std::to_string(uid), path = parent_path + "/" + name;
    Fd parent = open_directory(AT_FDCWD, parent_path, path);
    Fd top = parent.fd < 0 ? Fd() : open_directory(parent.fd, name, path, O_NOFOLLOW);
    if (top.fd < 0) return;
    struct stat st;
    if (fstat(top.fd, &st) < 0) removal_failed(path, errno);
    const Removal removal = {path, mount_id_of(top.fd, path), uid};
    if (st.st_uid != uid) return remove_owned(std::move(top), removal, uid);
    bool mounted = removal.mount != mount_id_of(parent.fd, parent_path);
    if (fchmod(top.fd, 0700) < 0) removal_failed(path, errno);
    empty_tree(std::move(top), removal);
    if (mounted || unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) removal_failed(path, errno);
    stop_as_written_to(removal, path);
}

// cron runs the crontab of a name, and the file's owner must be the user
// of that name: a next account of the same name and user id would get it.
void remove_crontab(const std::string& username) {
    const std::string directory = "/var/spool/cron/crontabs", path = directory + "/" + username;
    Fd crontabs = open_directory(AT_FDCWD, directory, path);
    if (crontabs.fd >= 0 && unlinkat(crontabs.fd, username.c_str(), 0) < 0 && errno != ENOENT)
        removal_failed(path, errno);
}

struct IpcKind {
    const char* list;
    const char* id_column;
    const char* what;  // for messages
    int (*remove)(int id);
};

const IpcKind ipc_kinds[] = {
    {"/proc/sysvipc/shm", "shmid", "shared memory segment", [](int id) { return shmctl(id, IPC_RMID, nullptr); }},
    {"/proc/sysvipc/msg", "msqid", "message queue", [](int id) { return msgctl(id, IPC_RMID, nullptr); }},
    {"/proc/sysvipc/sem", "semid", "semaphore set", [](int id) { return semctl(id, 0, IPC_RMID); }},
};

// Those the account owns or made: whoever owns it now, its creator may
// remove it or give it another owner and mode at any time. A segment still
// attached goes once the last process detaches it.
void remove_ipc_objects(uid_t uid) {
    for (const IpcKind& kind : ipc_kinds) {
        std::optional<std::string> list = read_file(kind.list);
        // A kernel without SysV IPC.
        if (!list && errno == ENOENT) continue;
        if (!list) fatal_errno(std::string("couldn't read ") + kind.list + ": ", errno);
        for (int id : sysvipc_ids_of(*list, kind.id_column, uid))
            if (kind.remove(id) < 0 && errno != EINVAL && errno != EIDRM)
                fatal_errno(std::string("couldn't remove SysV ") + kind.what + " " + std::to_string(id) + ": ", errno);
    }
}

}  // namespace

void remove_leftovers(const std::string& username, uid_t uid) {
    for (const char* place : shared_places) sweep_place(place, uid);
    remove_runtime_directory(uid);
    remove_crontab(username);
    remove_ipc_objects(uid);
}
