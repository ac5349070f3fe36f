// check's rows on the tools and on the accounts and group that the layout
// gives rights to.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "check/probes.hpp"
#include "formats.hpp"
#include "host/layout.hpp"
#include "output.hpp"
#include "system.hpp"

Finding tool_is_executable(const Row& row) {
    std::string path(row.subject);
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return fail(absence(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // For root one x bit will do, unless the filesystem is mounted noexec: access(2) knows both.
    if (access(path.c_str(), X_OK) < 0)
        return fail("not executable (mode " + mode_text(st.st_mode) + ", " + os_error(errno) + ")",
                    "chmod 755 " + path + ", or reinstall its package");
    return ok();
}

// The layout gives its accounts rights (twins the Gemini server's key,
// php-valto the panel's sudo rules) that whoever logs in as one would have.
Finding is_system_account(const Row& row) {
    std::optional<Account> account = account_named(row.subject);
    if (!account) return ok("no such account");
    std::string shell = account->shell.empty() ? "/bin/sh" : account->shell;
    for (std::string_view refusing : {"/usr/sbin/nologin", "/sbin/nologin", "/usr/bin/false", "/bin/false"})
        if (shell == refusing) return ok();
    return warn("a login account (UID " + std::to_string(account->uid) + ", shell " + shell + ", home " +
                account->home + "), not a system account without a login: whoever logs in as it gets what the "
                "layout gives it");
}

// A group with a regular group's id was made by hand or for people, and
// each of its members shares the group's rights on the hosting users' files.
Finding is_system_group(const Row& row) {
    std::optional<Group> group = group_named(row.subject);
    if (!group) return ok("no such group");
    // useradd's own default stands in for a missing file or setting.
    unsigned long gid_min = login_defs_number(read_file("/etc/login.defs").value_or(""), "GID_MIN").value_or(1000);
    if (group->gid < gid_min) return ok();
    std::string members;
    for (const std::string& member : group->members) members += (members.empty() ? "" : ", ") + member;
    return warn("not a system group (GID " + std::to_string(group->gid) + ", not below GID_MIN " +
                std::to_string(gid_min) + " of /etc/login.defs), so it may be a group of people rather than the "
                "hosting users' alone" + (members.empty() ? "" : " (members: " + members + ")"));
}
