// The hosting accounts: what setup-user makes, and what the requests on an
// existing account accept.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "system.hpp"

struct HostingAccount {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// /srv/ht/NAME: where a hosting account's home is.
std::string home_path(std::string_view username);

// Of the group ht, with the home /srv/ht/NAME: `ht` is that group's id.
bool is_hosting_account(const Account& account, gid_t ht);

// The account a request acts on, or a refusal: "The user does not exist."
// or "The user is not a hosting account.". With `users_only`, also a user
// id of the range useradd gives to users, so that neither root nor a
// service account that an administrator put into ht can ever qualify.
HostingAccount hosting_account(const std::string& username, bool users_only);
