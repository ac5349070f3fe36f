// Requests that act on the same files run one after the other: setup-user and
// export-tor hold /srv/ht, gemini-new-certificate /var/local/twins/tls, for
// the whole request. A panel that submits twice must get two whole runs in
// turn, never two halves; unrelated requests must not wait.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;

const std::string srv_ht = "/srv/ht", tls = "/var/local/twins/tls";
const std::string onion = "valtoexample2345abcdefghijklmnopqrstuvwxyz234567abcdefgh.onion\n";
const std::string export_layout = R"sh(
install -d -m 755 /srv/ht/alice /srv/ht/alice/ht /srv/ht/alice/ht/site
install -d -m 700 /var/lib/tor-instances/valto/keys/site
printf old > /var/lib/tor-instances/valto/keys/site/hostname
)sh";

// Holds an exclusive flock on `directory` from the setup on; after `seconds`
// it writes "released" and lets go. Setup returns once the lock is held.
std::string holder(const std::string& directory, int seconds, const std::string& then = "") {
    return "flock " + directory + " sh -c 'touch \"$STANDIN_DIR/held\"; sleep " + std::to_string(seconds) + "; " +
           then + "printf released > \"$STANDIN_DIR/released\"' &\n"
           "until [ -e \"$STANDIN_DIR/held\" ]; do sleep 0.01; done\n";
}

class Locking : public harness::SandboxTest {
protected:
    harness::Request request(std::vector<std::string> args) {
        harness::Request r;
        r.args = std::move(args);
        r.standin = ops_test::all_tools;
        r.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary()};
        r.timeout_seconds = 60;
        return r;
    }
};

struct WaitRow : ops_test::Named {
    std::vector<std::string> args;
    std::string directory;  // what the request must wait for
    std::string first_tool;
};

class WaitsForTheLock : public Locking, public ::testing::WithParamInterface<WaitRow> {};

// The first tool prints what the holder leaves when it lets go: a run that
// did not wait would find nothing there.
TEST_P(WaitsForTheLock, FirstStepRunsOnlyOnceTheHolderLetsGo) {
    harness::Request req = request(GetParam().args);
    req.setup = holder(GetParam().directory, 1);
    req.behave[GetParam().first_tool] = "stdout-file " + dir() + "/released\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, report(0, "released", "").size()), report(0, "released", ""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitsForTheLock,
    ::testing::Values(WaitRow{{"setup_user"}, {"setup-user", "alice", "pw"}, srv_ht, "useradd"},
                      WaitRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, tls, "openssl"}),
    ops_test::row_name<WaitRow>);

// export-tor runs no tool: the holder rewrites the source before it lets go.
TEST_F(Locking, ExportTorCopiesOnlyOnceTheHolderLetsGo) {
    harness::Request req = request({"export-tor", "alice", "site"});
    req.setup = export_layout + holder(srv_ht, 1, "printf new > /var/lib/tor-instances/valto/keys/site/hostname; ");
    req.after = "cat /srv/ht/alice/ht/site/hostname";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "new");
}

struct UnrelatedRow : ops_test::Named {
    std::vector<std::string> args;
    std::string setup;
};

class UnrelatedRequests : public Locking, public ::testing::WithParamInterface<UnrelatedRow> {};

TEST_P(UnrelatedRequests, DoNotWait) {
    harness::Request req = request(GetParam().args);
    req.setup = GetParam().setup + holder(srv_ht, 30) + holder(tls, 30);
    req.after = "if [ -e \"$STANDIN_DIR/released\" ]; then echo late; else echo early; fi";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "early\n");
}

// Each row holds both locks: none of these takes them.
INSTANTIATE_TEST_SUITE_P(Cases, UnrelatedRequests,
                         ::testing::Values(UnrelatedRow{{"le_install"}, {"le-install", "x.example"}, ""},
                                           UnrelatedRow{{"reload_nginx"}, {"reload-nginx"}, ""}),
                         ops_test::row_name<UnrelatedRow>);

// Setup starts the first run in the background and lets the test's own run
// start once the first one is inside its first tool; after waits for it.
std::string first_run(const std::vector<std::string>& args) {
    std::string command = "\"$VALTOADM_UNDER_TEST\"";
    for (const std::string& a : args) command += " '" + a + "'";
    return "(" + command + " >\"$STANDIN_DIR/first.out\" 2>&1; echo $? >\"$STANDIN_DIR/first.status\") &\n"
           "until [ -e \"$STANDIN_DIR/first-inside\" ]; do sleep 0.01; done\n";
}
const std::string wait_for_first = "until [ -e \"$STANDIN_DIR/first.status\" ]; do sleep 0.01; done\n"
                                   "cat \"$STANDIN_DIR/first.status\"";

struct TwiceRow : ops_test::Named {
    std::vector<std::string> args;
    std::string first_tool;
    std::size_t tools_per_run;
};

class SubmittedTwice : public Locking, public ::testing::WithParamInterface<TwiceRow> {};

// The first run dawdles in its first tool; the second must not start a tool
// before the first has run all of its own.
TEST_P(SubmittedTwice, RunsOneAfterTheOther) {
    const TwiceRow& row = GetParam();
    harness::Request req = request(row.args);
    req.setup = first_run(row.args);
    req.behave[row.first_tool + ".1"] = "touch " + dir() + "/first-inside\nsleep 1\n";
    req.after = wait_for_first;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "0\n");
    ASSERT_EQ(r.calls.size(), 2 * row.tools_per_run) << ::testing::PrintToString(r.tool_names());
    std::vector<pid_t> runs;
    for (const harness::ToolCall& call : r.calls) runs.push_back(call.ppid);
    const pid_t first = runs.front(), second = runs.back();
    EXPECT_NE(first, second);
    std::vector<pid_t> in_turn(row.tools_per_run, first);
    in_turn.insert(in_turn.end(), row.tools_per_run, second);
    EXPECT_EQ(runs, in_turn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubmittedTwice,
    ::testing::Values(TwiceRow{{"setup_user"}, {"setup-user", "alice", "pw"}, "useradd", 5},
                      TwiceRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, "openssl", 5}),
    ops_test::row_name<TwiceRow>);

// Any account that can open the directory can flock it: a lock that is not
// held by a live process of root's must not make a request wait for ever.
struct ForeignRow : ops_test::Named {
    std::vector<std::string> args;
    std::string directory;
    std::string hold;       // bash that takes the lock and leaves it held
    std::string holder_re;  // who the stop names
};

class ForeignLock : public Locking, public ::testing::WithParamInterface<ForeignRow> {};

TEST_P(ForeignLock, StopsAtOnceNamingTheHolder) {
    const ForeignRow& row = GetParam();
    harness::Request req = request(row.args);
    req.setup = export_layout + row.hold + "until ! flock -n " + row.directory + " true; do sleep 0.01; done\n";
    req.timeout_seconds = 20;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 101);
    std::optional<std::string> message = harness::fatal_message(r.err);
    ASSERT_TRUE(message) << r.err;
    EXPECT_TRUE(std::regex_match(*message, std::regex("couldn't lock " + row.directory + ": it is held by " +
                                                      row.holder_re + ", not by a request of root's")))
        << *message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

std::string as(const std::string& account, const std::string& command) {
    return "setpriv --reuid=" + account + " --regid=" + account + " --clear-groups " + command + " &\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignLock,
    ::testing::Values(
        ForeignRow{{"twins_holds_tls"}, {"gemini-new-certificate", "g.example"}, tls + "/",
                   as("twins", "flock " + tls + " sleep 60"), "process [0-9]+ of twins"},
        ForeignRow{{"php_valto_holds_srv_ht"}, {"setup-user", "alice", "pw"}, srv_ht,
                   as("php-valto", "flock " + srv_ht + " sleep 60"), "process [0-9]+ of php-valto"},
        ForeignRow{{"php_valto_holds_srv_ht_for_export"}, {"export-tor", "alice", "site"}, srv_ht,
                   as("php-valto", "flock " + srv_ht + " sleep 60"), "process [0-9]+ of php-valto"},
        // The process that took it is gone; a child of its caller keeps the descriptor.
        ForeignRow{{"holder_gone"}, {"setup-user", "alice", "pw"}, srv_ht,
                   "sh -c 'exec 9</srv/ht; flock 9; sleep 60 & exit' &\n", "a process that is gone or out of sight"}),
    ops_test::row_name<ForeignRow>);

// The lock goes with the process that took it: a tool that outlives a killed
// run (and inherits no descriptor of ours) holds nothing.
TEST_F(Locking, ARunThatDiedHoldsNothing) {
    harness::Request req = request({"gemini-new-certificate", "g.example"});
    req.setup = "\"$VALTOADM_UNDER_TEST\" gemini-new-certificate g.example >/dev/null 2>&1 &\n"
                "first=$!\n"
                "until [ -e \"$STANDIN_DIR/first-inside\" ]; do sleep 0.01; done\n"
                "kill -KILL $first\n";
    req.behave["openssl.1"] = "touch " + dir() + "/first-inside\nsleep 60\n";
    req.timeout_seconds = 30;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"openssl", "openssl", "chmod", "chown", "chmod", "chown"}));
}

}  // namespace
