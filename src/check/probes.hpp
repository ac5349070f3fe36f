// check's probes by area, each judging the one item of its row; the table
// in check/table.cpp puts them in the order of check's lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "check/check.hpp"
#include "formats.hpp"

// Tools, accounts and the group (check/accounts.cpp).
Finding tool_is_executable(const Row& row);
Finding is_system_account(const Row& row);
Finding is_system_group(const Row& row);

// Directories (check/directories.cpp).
Finding directory_chain_is_safe(const Row& row);
Finding homes_reachable_by(const Row& row);
Finding file_is_there(const Row& row);
Finding onion_keys_without_links(const Row& row);
Finding lock_directory_is_sound(const Row& row);
// `gid` and every group the account `name` is in, as a service started as
// it runs with them.
std::vector<gid_t> groups_of(const std::string& name, gid_t gid);

// Quotas and room on /srv/ht (check/quotas.cpp).
Finding user_quotas_on(const Row& row);
Finding prototype_has_limits(const Row& row);
Finding room_left(const Row& row);
std::vector<Mount> read_mounts();

// Services (check/services.cpp).
Finding unit_is_known(const Row& row);
Finding timer_is_enabled(const Row& row);
Finding certbot_has_account(const Row& row);
Finding proc_hides_processes(const Row& row);
Finding other_pools_cannot_open(const Row& row);
