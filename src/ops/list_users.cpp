// list-users: every hosting account as one JSON document, from the same
// judgement as check's rows, so that the two never disagree. It reads only:
// no lock, nothing changed.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "formats.hpp"
#include "check/check.hpp"
#include "ops/ops.hpp"
#include "output.hpp"

namespace {

const char* state_name(AccountState state) {
    switch (state) {
        case AccountState::active: return "active";
        case AccountState::suspended: return "suspended";
        case AccountState::incomplete: return "incomplete";
    }
    return "incomplete";
}

std::string quota_json(const std::optional<QuotaLine>& q) {
    if (!q) return "null";
    return "{\"blocks_used_kib\": " + std::to_string(q->blocks_used) + ", \"blocks_soft_kib\": " +
           std::to_string(q->blocks_soft) + ", \"blocks_hard_kib\": " + std::to_string(q->blocks_hard) +
           ", \"inodes_used\": " + std::to_string(q->inodes_used) + ", \"inodes_soft\": " +
           std::to_string(q->inodes_soft) + ", \"inodes_hard\": " + std::to_string(q->inodes_hard) + "}";
}

std::string account_json(const AccountJudgement& j) {
    std::string problems;
    for (std::size_t i = 0; i < j.faults.problems.size(); ++i)
        problems += (i ? ", " : "") + json_string(j.faults.problems[i] + "; fix: " + j.faults.fixes[i]);
    return "{\"name\": " + json_string(j.name) + ", \"uid\": " + std::to_string(j.uid) + ", \"state\": \"" +
           state_name(j.state) + "\", \"problems\": [" + problems + "], \"quota\": " +
           quota_json(j.quota) + "}";
}

}  // namespace

// Without user quotas on /srv/ht every quota is null, which check's quota
// row reports; a quota report that cannot be read otherwise is a stop,
// which asking for its lines makes.
void list_users(CommandLine&) {
    quota_lines_of_srv_ht();
    std::vector<AccountJudgement> accounts = judge_hosting_accounts();
    std::sort(accounts.begin(), accounts.end(),
              [](const AccountJudgement& a, const AccountJudgement& b) { return a.name < b.name; });
    std::string document = "{\"users\": [";
    for (std::size_t i = 0; i < accounts.size(); ++i) document += (i ? ", " : "") + account_json(accounts[i]);
    out_write(document + "]}\n");
}
