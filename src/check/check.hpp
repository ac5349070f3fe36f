// The rows of valtoadm check: what it looks at, and how it says what it found.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "formats.hpp"
#include "host/needs.hpp"
#include "runner.hpp"
#include "system.hpp"

// One line of a row that covers a set of items found on the host, such as
// the hosting accounts.
struct Line {
    std::string subject;
    Finding finding;
};

struct Row;
using Probe = Finding (*)(const Row&);
using Survey = std::vector<Line> (*)(const Row&);

// The item of a line is the kind followed by the subject. A row has a probe
// for its one line, or a survey for a line per item it finds (none at all
// on a host without such items).
struct Row {
    std::string_view kind;
    std::string_view subject;  // the path, name or unit the probe looks at
    Probe probe;
    std::string_view fix;      // what to do when the probe finds a fault
    bool prepare_host_fixes = false;
    Survey survey = nullptr;
    const Need* need = nullptr;  // what a request needs, looked at as it does
};

// What a read-only query that did not succeed said about it.
std::string query_failure(const char* program, int error, const StepResult& result);
// repquota's report (-u -v -n -O csv) of the filesystem of /srv/ht, asked
// once a run: `made`, or `why` there is none.
struct QuotaReport {
    bool made = false;
    std::string why;
    StepResult result;
};
const QuotaReport& quota_report_of_srv_ht();
// Its users' lines; nullopt where /srv/ht has no user quotas at all. A
// report that cannot be made otherwise is a fatal stop.
std::optional<std::vector<QuotaLine>> quota_lines_of_srv_ht(
    std::source_location where = std::source_location::current());

// What is wrong with one item, each problem with its fix. A line shows the
// problems together, then the fixes once each, in the order to run them:
// the home goes to root first, so that nothing below it can be swapped for
// a link while root mends it.
struct Faults {
    std::vector<std::string> problems, fixes;  // a fix for each problem
    void add(std::string problem, std::string fix);
    Finding finding() const;
};

// A hosting account as check judges it, the one judgement that list-users
// prints too.
enum class AccountState { active, suspended, incomplete };

struct AccountJudgement {
    std::string name;
    uid_t uid;
    AccountState state;
    Faults faults;
    std::optional<QuotaLine> quota;  // its line of the quota report
};

// Every hosting account, in the passwd database's order.
std::vector<AccountJudgement> judge_hosting_accounts();

// Surveys of what requests left on the host (check_hosting.cpp).
std::vector<Line> hosting_accounts(const Row& row);
std::vector<Line> leftover_homes(const Row& row);
std::vector<Line> unfinished_copies(const Row& row);
std::vector<Line> unfinished_removals(const Row& row);
std::vector<Line> gemini_pairs(const Row& row);
// Surveys of the locks that requests and the account tools hold or left
// (check_locks.cpp).
std::vector<Line> request_locks(const Row& row);
std::vector<Line> account_tool_locks(const Row& row);

