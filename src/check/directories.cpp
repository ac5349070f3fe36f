// check's rows on the directories the requests act on or serve from.

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check/probes.hpp"
#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "output.hpp"
#include "system.hpp"

// The first directory of the chain that an account but root could change,
// with what to do about that very directory.
Finding directory_chain_is_safe(const Row& row) {
    std::optional<UnsafeDirectory> unsafe = unsafe_directory_chain(std::string(row.subject));
    if (!unsafe) return ok();
    const std::string& at = unsafe->path;
    switch (unsafe->fault) {
        case UnsafeDirectory::unexaminable: return fail(unsafe->message);
        case UnsafeDirectory::not_a_directory:
            return fail(unsafe->message,
                        "move it away and make " + at + " a directory: install -d -o root -g root -m 755 " + at);
        case UnsafeDirectory::not_roots:
        case UnsafeDirectory::writable: return fail(unsafe->message, "chown root:root " + at + " && chmod go-w " + at);
        case UnsafeDirectory::writable_through_acl:
            return fail(unsafe->message, "setfacl -b " + at + " (or take the write permission from its entries)");
    }
    return fail(unsafe->message);
}

// `gid` and every group that the account `name` is in, as a service that
// is started as it runs with them.
std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
    std::vector<gid_t> groups(16);
    int count = 16;
    while (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

namespace {

// What gives `name` the search permission on `at`, through the class that
// applies to it: a named user's ACL entry comes before any group's.
std::string search_fix(const std::string& at, const std::string& name, PermissionClass through, bool has_acl) {
    switch (through) {
        case PermissionClass::owner: return "chmod u+x " + at;
        case PermissionClass::named_user: return "setfacl -m u:" + name + ":rx " + at;
        case PermissionClass::group:
            return has_acl ? "setfacl -m u:" + name + ":rx " + at : "chmod g+x " + at;
        case PermissionClass::other: return "chmod o+x " + at;
    }
    return "chmod o+x " + at;
}

bool has_access_acl(const std::string& path) {
    return lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// "/", then each directory on the way down to the real path `path`.
std::vector<std::string> directories_down_to(const std::string& path) {
    std::vector<std::string> chain = {"/"};
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        if (slash == std::string::npos) {
            if (path.size() > 1) chain.push_back(path);
            return chain;
        }
        chain.push_back(path.substr(0, slash));
    }
}

}  // namespace

// twins and nginx serve the homes, as accounts of their own: each must pass
// through /srv/ht and every directory above it, links resolved.
Finding homes_reachable_by(const Row& row) {
    std::string name(row.subject);
    std::optional<Account> account = account_named(name);
    if (!account) return ok("no such account");
    std::vector<gid_t> groups = groups_of(name, account->gid);
    char* real = realpath(std::string(layout::homes).c_str(), nullptr);
    if (!real) return fail(std::string(layout::homes) + ": " + absence(errno), "make it first (see above)");
    std::string path = real;
    std::free(real);
    for (const std::string& at : directories_down_to(path)) {
        struct stat st;
        SearchRight right;
        if (lstat(at.c_str(), &st) < 0) return fail("cannot check " + at + ": " + os_error(errno), "");
        if (int error = search_right(at, st, account->uid, groups, &right))
            return fail("cannot check " + at + ": " + os_error(error), "");
        if (!right.granted)
            return fail(at + " (owner " + account_name_or_id(st.st_uid) + ":" + group_name_or_id(st.st_gid) +
                            ", mode " + mode_text(st.st_mode) + ") does not let " + name +
                            " pass through, so it cannot serve the homes",
                        search_fix(at, name, right.through, has_access_acl(at)));
    }
    return ok();
}

Finding file_is_there(const Row& row) { return is_there_as(std::string(row.subject), S_IFREG); }

// export-tor opens valto, keys and each service's directory below
// /var/lib/tor-instances without following a link: the instance's account
// could point them at another tor's services. That account owns valto, so
// what stands at keys is mended with its rights, never by root by name.
Finding onion_keys_without_links(const Row& row) {
    std::string at(layout::tor_instances);
    for (const char* name : {"valto", "keys"}) {
        at += std::string("/") + name;
        struct stat st;
        if (lstat(at.c_str(), &st) < 0) return fail(at + ": " + absence(errno));
        std::string problem = S_ISLNK(st.st_mode)  ? at + " is a symbolic link, which export-tor does not follow"
                              : !S_ISDIR(st.st_mode) ? at + " is not a directory"
                                                     : "";
        if (problem.empty()) continue;
        if (name == std::string_view("valto")) return fail(problem);
        return fail(problem, "move it away as the instance's account, which owns the directory it is in "
                             "(runuser -u _tor-valto -- mv " + at + " " + at + ".old), then " + std::string(row.fix));
    }
    return ok();
}

// Requests make the lock directory when it is missing; one that stands
// there must be root's alone, or they stop before their first step.
Finding lock_directory_is_sound(const Row&) {
    struct stat st;
    if (lstat(lock_directory, &st) < 0)
        return errno == ENOENT ? ok("missing; the first request that takes a lock makes it") : fail(os_error(errno));
    std::optional<std::string> fault = lock_directory_fault(st);
    if (!fault) return ok();
    if (S_ISDIR(st.st_mode))
        return fail(*fault, std::string("chown root:root ") + lock_directory + " && chmod 700 " + lock_directory);
    return fail(*fault, std::string("rm ") + lock_directory + " (the next request makes it again)");
}
