/*
 * Decides whether a request may act on a username, by looking up the account and the group ht and
 * comparing group id, home path and, where asked, the user id's range.
 */
#include "host/hosting.hpp"

#include <cerrno>
#include <optional>

#include "formats.hpp"
#include "host/layout.hpp"
#include "rules.hpp"
#include "output.hpp"

std::string home_path(std::string_view username) {
    return std::string(layout::homes).append("/").append(username);
}

bool is_hosting_account(const Account& account, gid_t ht) {
    return account.gid == ht && account.home == home_path(account.name);
}

namespace {

// useradd's own defaults stand in for a missing file, a missing setting or
// one that is not a number, as they do for useradd.
bool in_user_range(uid_t uid) {
    std::optional<std::string> defs = read_file("/etc/login.defs");
    // Only a missing file falls back to the defaults: after another read error the host's real
    // range is unknown, so the request stops.
    if (!defs && errno != ENOENT) fatal_errno("couldn't read /etc/login.defs: ", errno);
    unsigned long low = login_defs_number(defs.value_or(""), "UID_MIN").value_or(1000);
    unsigned long high = login_defs_number(defs.value_or(""), "UID_MAX").value_or(60000);
    return uid >= low && uid <= high;
}

}  // namespace

HostingAccount hosting_account(const std::string& username, bool users_only) {
    std::optional<Account> account = account_named(username);
    if (!account) refuse("The user does not exist.");
    std::optional<Group> ht = group_named(layout::hosting_group);
    // `ht` is tested first because the next test reads its id; login.defs is read only with
    // `users_only`.
    if (!ht || !is_hosting_account(*account, ht->gid) || (users_only && !in_user_range(account->uid)))
        refuse("The user is not a hosting account.");
    return {account->name, account->uid, account->gid};
}
