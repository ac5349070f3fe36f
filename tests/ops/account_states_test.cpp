// suspend-user, resume-user, set-quota and list-users with stand-ins over
// usermod, chmod, setquota and (where a test gives the quota report)
// repquota; and check's judgement of suspended and half-suspended accounts,
// which list-users prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;
using ops_test::Argv;

// Setup bash: a hosting account as setup-user leaves it, with a password
// field and an expiry day of the shadow database, and its home's mode.
std::string account(const std::string& name, int uid, const std::string& password = "$y$j9T$salt$hash",
                    const std::string& expires = "", const std::string& home_mode = "755") {
    // The pieces run in order, so the outer directory gets its mode before the inner ht directory,
    // owned by the account, is made in it. The shadow line sits in single quotes, which keeps the
    // shell from expanding the dollar signs of the hash. An empty expires leaves its field blank:
    // no expiry day.
    return ops_test::account(name, uid) +
           "echo '" + name + ":" + password + ":19000:0:99999:7::" + expires + ":' >> /etc/shadow\n"
           "install -d -m " + home_mode + " /srv/ht/" + name + "\n"
           "install -d -o " + std::to_string(uid) + " -g ht -m 755 /srv/ht/" + name + "/ht\n";
}

// The defaults make this an active account: a usable password, no expiry day and an open home. The
// refusal rows use it too, so a bad quota for alice is refused for the quota alone.
const std::string alice = account("alice", 1500);

harness::Request request(std::vector<std::string> args, const std::string& setup) {
    harness::Request r;
    r.args = std::move(args);
    r.setup = setup;
    r.standin = harness::every_tool;
    return r;
}

const Argv& lock_argv = ops_test::alice_lock;
// The empty string is an argument of its own: usermod takes an empty expiry date as no expiry, so
// dropping it would make alice the date.
const Argv unlock_argv = {"/usr/sbin/usermod", "--unlock", "--expiredate", "", "alice"};
const Argv& close_argv = ops_test::alice_close;
const Argv open_argv = {"/usr/bin/chmod", "755", "/srv/ht/alice"};

// A process of alice's, by `ids`, and one of bob's; `after` then says which
// still run.
const std::string sleepers = account("bob", 1501) + R"sh(
start() {
  /usr/bin/python3 -c 'import os, sys, time
os.setresuid(*map(int, sys.argv[2:5]))
open(sys.argv[1], "w").write("x")
time.sleep(600)' "$STANDIN_DIR/ready-$1" "$2" "$3" "$4" &
  echo $! > "$STANDIN_DIR/pid-$1"
  until [ -s "$STANDIN_DIR/ready-$1" ]; do sleep 0.01; done
}
start real 1500 0 0
start effective 0 1500 0
start saved 0 0 1500
start bob 1501 1501 1501
)sh";
// A killed process that its parent has not yet reaped still has a /proc entry, so state Z counts
// as ended. The loop's fixed order makes the output comparable as one string.
const std::string which_run = R"sh(
for who in real effective saved bob; do
  pid=$(cat "$STANDIN_DIR/pid-$who")
  if [ -e /proc/$pid ] && ! grep -q '^State:.Z' /proc/$pid/status; then echo "$who runs"; fi
done
)sh";

class AccountStates : public harness::SandboxTest {};

// Each of alice's three sleepers carries uid 1500 in just one of its real, effective and saved
// ids, so a search by a single kind of id would leave two of them running. Bob's process shows
// that other accounts are spared.
TEST_F(AccountStates, SuspendUserLocksExpiresEndsEveryProcessOfTheAccountAndClosesTheHome) {
    harness::Request req = request({"suspend-user", "alice"}, alice + sleepers);
    // The text marks usermod's report, which ties the first report in the output to the locking
    // step.
    req.behave["usermod"] = "stdout-text locked\n";
    req.after = which_run;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(0, "locked", "") + report(0, "", ""));
    // Comparing the whole list fixes the order, lock before close, and shows that the processes
    // are ended without calling a stood-in tool.
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{lock_argv, close_argv}));
    EXPECT_EQ(r.after, "bob runs\n");
}

// A process forking as fast as it can is caught too: each round ends every
// process of the account at once.
TEST_F(AccountStates, SuspendUserEndsAProcessThatForksAsFastAsItCan) {
    // The ready file is written after the switch to uid 1500 and before the first fork, so the
    // request can arrive while forking is under way. Parent and children sleep for 600 seconds, so
    // one that was missed would still be there when the count is taken.
    harness::Request req = request({"suspend-user", "alice"}, alice + R"sh(
/usr/bin/python3 -c 'import os, sys, time
os.setresuid(1500, 1500, 1500)
open(sys.argv[1], "w").write("x")
for _ in range(2000):
    if os.fork() == 0:
        time.sleep(600)
        os._exit(0)
time.sleep(600)' "$STANDIN_DIR/forking" &
until [ -s "$STANDIN_DIR/forking" ]; do sleep 0.01; done
)sh");
    // With an empty heading ps prints no header line, so the count is 0 when nothing is left.
    // Unlike which_run this does not leave out zombies: a dead process that nobody reaped would be
    // counted.
    req.after = "ps -o pid= -u 1500 | wc -l\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "0\n");
}

TEST_F(AccountStates, ResumeUserOpensTheHomeThenUnlocksAndUnexpires) {
    // This is the state suspend-user aims at: an exclamation mark before the hash locks the
    // password, expiry day 1 is long past, and mode 700 closes the home.
    harness::Request req = request({"resume-user", "alice"}, account("alice", 1500, "!$y$j9T$salt$hash", "1", "700"));
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, report(0, "", "") + report(0, "", ""));
    // This is the reverse of suspending, where the lock comes first. A run stopped between these
    // two steps leaves the home open but the account still locked and expired.
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{open_argv, unlock_argv}));
}

// The same rules, in the same order, as remove-user's: the name's, then the
// account's. set-quota's own rule comes between the two.
struct RefusalRow : ops_test::Named {
    std::vector<std::string> args;
    std::string setup;
    std::string message;
};

class Refused : public AccountStates, public ::testing::WithParamInterface<RefusalRow> {};

// request() stands in for the tools, so a call to one of them would be recorded. The empty list of
// names therefore shows that the refusal came before any of them ran.
TEST_P(Refused, BeforeAnyTool) {
    harness::Outcome r = run(request(GetParam().args, GetParam().setup));
    EXPECT_TRUE(ops_test::is_refusal(r, GetParam().message)) << r.err;
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

// The row for this uses 32 letters, the shortest length that is refused.
const std::string too_long = "The username must be shorter than 32 characters.";
const std::string not_lower = "The username must be composed only of lowercase letters.";
// Both ends are tested: 0 and 1048577 are refused here, while 1 and 1048576 are accepted in the
// SetQuota rows.
const std::string bad_quota = "The quota must be a whole number of mebibytes from 1 to 1048576.";
// Uid 150 is what gets this account refused. It is made without a shadow line or a home directory,
// unlike those from account().
const std::string service = ops_test::account("svc", 150);

// Rows with two faults pin the order of the rules. Alice with quota 0 gets the name's message,
// carol with quota 0 gets the quota's although she does not exist, and twins with the valid quota
// 10 gets as far as the account's. The twenty-digit quota does not fit in 64 bits, so a conversion
// that wrapped round could let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        RefusalRow{{"suspend_long_name"}, {"suspend-user", std::string(32, 'a')}, alice, too_long},
        RefusalRow{{"resume_not_lowercase"}, {"resume-user", "Alice"}, alice, not_lower},
        RefusalRow{{"suspend_no_account"}, {"suspend-user", "carol"}, alice, "The user does not exist."},
        RefusalRow{{"resume_not_hosting"}, {"resume-user", "twins"}, alice, "The user is not a hosting account."},
        // Of group ht with its home in /srv/ht, but a system account's id.
        RefusalRow{{"suspend_service_account"}, {"suspend-user", "svc"}, alice + service,
                   "The user is not a hosting account."},
        RefusalRow{{"quota_after_the_name"}, {"set-quota", "Alice", "0"}, alice, not_lower},
        RefusalRow{{"quota_before_the_account"}, {"set-quota", "carol", "0"}, alice, bad_quota},
        RefusalRow{{"quota_zero"}, {"set-quota", "alice", "0"}, alice, bad_quota},
        RefusalRow{{"quota_leading_zero"}, {"set-quota", "alice", "010"}, alice, bad_quota},
        RefusalRow{{"quota_sign"}, {"set-quota", "alice", "+10"}, alice, bad_quota},
        RefusalRow{{"quota_blank"}, {"set-quota", "alice", " 10"}, alice, bad_quota},
        RefusalRow{{"quota_fraction"}, {"set-quota", "alice", "1.5"}, alice, bad_quota},
        RefusalRow{{"quota_empty"}, {"set-quota", "alice", ""}, alice, bad_quota},
        RefusalRow{{"quota_over_a_tebibyte"}, {"set-quota", "alice", "1048577"}, alice, bad_quota},
        RefusalRow{{"quota_far_over"}, {"set-quota", "alice", "99999999999999999999"}, alice, bad_quota},
        RefusalRow{{"quota_not_hosting"}, {"set-quota", "twins", "10"}, alice, "The user is not a hosting account."}),
    ops_test::row_name<RefusalRow>);

// The quota report as repquota -u -v -n -O csv gives it, alice with inode limits.
const std::string quota_report =
    "stdout-text User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace\\n#0,ok,ok,13,0,0,,2,0,0,\\n#1500,ok,ok,24,1048576,1153434,,7,100,200,\\n\n";

struct QuotaRow : ops_test::Named {
    std::string mebibytes;
    Argv setquota;
    // With the report, the expected inode limits are alice's 100 and 200 from it; without, they
    // are 0 and 0.
    bool with_report;  // else /srv/ht has no user quotas
};

class SetQuota : public AccountStates, public ::testing::WithParamInterface<QuotaRow> {};

// Block limits only: the hard one a tenth over, rounded up, as the
// prototype's default has it, and the inode limits as they are.
TEST_P(SetQuota, ChangesTheBlockLimitsAndKeepsTheInodeLimits) {
    harness::Request req = request({"set-quota", "alice", GetParam().mebibytes}, alice);
    if (GetParam().with_report) {
        req.standin.push_back("/usr/sbin/repquota");
        req.behave["repquota"] = quota_report;
    }
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<Argv> ran;
    // Reading the current limits may call repquota, so its calls are dropped and one expectation
    // serves rows with and without the report. Whether it was called is not checked.
    for (const Argv& argv : ops_test::argvs(r))
        if (argv[0] != "/usr/sbin/repquota") ran.push_back(argv);
    EXPECT_EQ(ran, std::vector<Argv>{GetParam().setquota});
    // There is a single report, setquota's: what repquota prints is read but never shown.
    EXPECT_EQ(r.out, report(0, "", ""));
}

// Limits are in KiB. For 1 MiB the soft limit is 1024, and a tenth over is 1126.4, rounded up to
// 1127. For 1048576 MiB, 1073741824 gives 1181116006.4, so 1181116007; multiplying by eleven
// before dividing by ten would overflow 32 bits there. For 10 MiB, 10240 gives exactly 11264 and
// nothing is rounded.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetQuota,
    ::testing::Values(
        QuotaRow{{"one"}, "1", {"/usr/sbin/setquota", "-u", "alice", "1024", "1127", "100", "200", "-a"}, true},
        QuotaRow{{"the_prototypes"}, "1024",
                 {"/usr/sbin/setquota", "-u", "alice", "1048576", "1153434", "100", "200", "-a"}, true},
        QuotaRow{{"a_tebibyte"}, "1048576",
                 {"/usr/sbin/setquota", "-u", "alice", "1073741824", "1181116007", "100", "200", "-a"}, true},
        QuotaRow{{"without_user_quotas"}, "10",
                 {"/usr/sbin/setquota", "-u", "alice", "10240", "11264", "0", "0", "-a"}, false}),
    ops_test::row_name<QuotaRow>);

// ---- check and list-users: one judgement -----------------------------------------

// Accounts in each state, with the report giving each a line.
const std::string hosts_accounts =
    account("alice", 1500) +
    account("bob", 1501, "!$y$j9T$salt$hash", "1", "700") +                 // suspended
    account("carol", 1502, "!$y$j9T$salt$hash", "1", "755") +               // half suspended
    account("dave", 1503, "!", "", "755") +                                 // useradd's, never a password
    ops_test::account("erin", 1504);

// Lines carry uids, not names. Erin has a line, but its limits are all 0, which is judged as
// having no quota limits. Dave has used nothing yet has limits, so his quota is no problem.
const std::string report_of_all =
    "stdout-text User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace\\n#1500,ok,ok,24,1024,1127,,7,0,0,\\n#1501,ok,ok,8,1024,1127,,3,0,0,\\n"
    "#1502,ok,ok,8,1024,1127,,3,0,0,\\n#1503,ok,ok,0,1024,1127,,2,0,0,\\n#1504,ok,ok,0,0,0,,0,0,0,\\n\n";

// Both subcommands get the same accounts and the same report, so differences between the two
// expected texts come from how each prints the judgement.
harness::Request judged(const std::string& subcommand) {
    harness::Request req = request({subcommand}, hosts_accounts);
    req.standin.push_back("/usr/sbin/repquota");
    req.behave["repquota"] = report_of_all;
    return req;
}

// Lines about other things are skipped and the exit status is not compared, so this test depends
// on the hosting account lines alone.
TEST_F(AccountStates, CheckNamesEachState) {
    harness::Outcome r = run(judged("check"));
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = r.out.find("hosting account ", at)) != std::string::npos;) {
        // If the match is on the first line, rfind finds no line feed and returns npos; adding 1
        // wraps to 0, the start of the output.
        std::size_t start = r.out.rfind('\n', at) + 1, end = r.out.find('\n', at);
        lines.push_back(r.out.substr(start, end - start));
        // Going on from the line's end collects a line once even if it holds the phrase twice. If
        // the last line had no line feed, end would be npos and the next find would stop the loop.
        at = end;
    }
    // Bob has all three marks of suspension and passes; carol has two of the three and fails.
    // Erin's three problems share one line, with their remedies joined into one sequence.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ok    hosting account alice",
                         "ok    hosting account bob: suspended; if it was being removed: valtoadm remove-user bob",
                         "FAIL  hosting account carol: half suspended (password locked, account expired; not: home "
                         "closed); fix: valtoadm suspend-user carol, or valtoadm resume-user carol",
                         "FAIL  hosting account dave: password locked or empty; fix: valtoadm set-password dave (the "
                         "password on standard input)",
                         "FAIL  hosting account erin: no home directory /srv/ht/erin, password locked or empty, no "
                         "quota limits; fix: valtoadm remove-user erin, then setup-user erin again, then valtoadm "
                         "set-password erin (the password on standard input), then edquota -p valto-quota erin, "
                         "unless a remove-user erin was stopped: then valtoadm remove-user erin finishes it",
                     }));
}

TEST_F(AccountStates, ListUsersPrintsTheSameJudgementAsJson) {
    harness::Request req = judged("list-users");
    harness::Outcome r = run(req);
    // Accounts with problems do not make list-users fail: they are part of its answer.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Just the used amounts vary, because the first four accounts have the same limits in
    // report_of_all. Erin's quota, all zeros, is written out below.
    auto quota = [](int used, int inodes) {
        return "{\"blocks_used_kib\": " + std::to_string(used) + ", \"blocks_soft_kib\": 1024, \"blocks_hard_kib\": "
               "1127, \"inodes_used\": " + std::to_string(inodes) + ", \"inodes_soft\": 0, \"inodes_hard\": 0}";
    };
    // A problem makes the state incomplete, while a full suspension has its own state and an empty
    // problems list. Unlike in check, each of erin's problems is an entry with its own remedy, and
    // bob's hint about a stopped removal is left out.
    EXPECT_EQ(r.out,
              "{\"users\": ["
              "{\"name\": \"alice\", \"uid\": 1500, \"state\": \"active\", \"problems\": [], \"quota\": " +
                  quota(24, 7) + "}, "
              "{\"name\": \"bob\", \"uid\": 1501, \"state\": \"suspended\", \"problems\": [], \"quota\": " +
                  quota(8, 3) + "}, "
              "{\"name\": \"carol\", \"uid\": 1502, \"state\": \"incomplete\", \"problems\": [\"half suspended "
              "(password locked, account expired; not: home closed); fix: valtoadm suspend-user carol, or valtoadm "
              "resume-user carol\"], \"quota\": " + quota(8, 3) + "}, "
              "{\"name\": \"dave\", \"uid\": 1503, \"state\": \"incomplete\", \"problems\": [\"password locked or "
              "empty; fix: valtoadm set-password dave (the password on standard input)\"], \"quota\": " +
                  quota(0, 2) + "}, "
              "{\"name\": \"erin\", \"uid\": 1504, \"state\": \"incomplete\", \"problems\": [\"no home directory "
              "/srv/ht/erin; fix: valtoadm remove-user erin, then setup-user erin again\", \"password locked or "
              "empty; fix: valtoadm set-password erin (the password on standard input)\", \"no quota limits; fix: "
              "edquota -p valto-quota erin, unless a remove-user erin was stopped: then valtoadm remove-user erin "
              "finishes it\"], \"quota\": {\"blocks_used_kib\": 0, \"blocks_soft_kib\": 0, \"blocks_hard_kib\": 0, "
              "\"inodes_used\": 0, \"inodes_soft\": 0, \"inodes_hard\": 0}}"
              "]}\n");
    // It takes no lock, and changes nothing.
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{"repquota"});
}

// Names and texts of any bytes make valid JSON; without user quotas on
// /srv/ht every quota is null, which is not a stop.
TEST_F(AccountStates, ListUsersIsValidJsonForAnyNameAndWithoutQuotas) {
    // After printf has read the escapes, the name is q, a double quote, a backslash, a tab and u,
    // three of which JSON must escape. The gid is looked up so that the account belongs to ht. It
    // has no shadow line and no home, hence incomplete below.
    harness::Request req = request({"list-users"}, R"sh(printf 'q"\\\tu:x:1600:%s::/srv/ht/q"\\\tu:/usr/sbin/nologin\n' \
  "$(getent group ht | cut -d: -f3)" >> /etc/passwd
)sh" + alice);
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The document goes through a file because a second run, with Python as its binary, parses it.
    harness::write_file(dir() + "/doc.json", r.out);
    harness::Request parse;
    parse.binary = "/usr/bin/python3";
    parse.args = {"-c", "import json, sys; d = json.load(open(sys.argv[1])); "
                        "print([(u['name'], u['state'], u['quota']) for u in d['users']])",
                  dir() + "/doc.json"};
    harness::Outcome parsed = run(parse);
    // Python prints the backslash doubled and the tab as an escape, and C++ doubles each backslash
    // again. The odd account is set up first but listed second, so the output does not follow the
    // order of creation. Invalid JSON would leave Python's standard output empty, and the failure
    // message then shows the document itself.
    EXPECT_EQ(parsed.out, "[('alice', 'active', None), ('q\"\\\\\\tu', 'incomplete', None)]\n") << r.out;
}

}  // namespace
