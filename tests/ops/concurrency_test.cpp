// Requests that act on the same files or service run one after the other:
// setup-user and export-tor hold the area srv-ht, gemini-new-certificate
// twins-tls, le-install certbot, and each reload the area of its service, for
// the whole request, through a lock file in /run/valtoadm that only root can
// open. A panel that submits twice must get two whole runs in turn, never
// two halves; unrelated requests must not wait; no other account can make a
// request wait or stop; a holder that never lets go ends the wait after a
// bound.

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
const std::string srv_ht_lock = "/run/valtoadm/srv-ht.lock", tls_lock = "/run/valtoadm/twins-tls.lock";
const std::string certbot_lock = "/run/valtoadm/certbot.lock", nginx_lock = "/run/valtoadm/nginx.lock",
                  tor_lock = "/run/valtoadm/tor.lock", twins_lock = "/run/valtoadm/twins.lock";
const std::vector<std::string> every_lock = {srv_ht_lock, tls_lock, certbot_lock, nginx_lock, tor_lock, twins_lock};
const std::string onion = "valtoexample2345abcdefghijklmnopqrstuvwxyz234567abcdefgh.onion\n";
const std::string export_layout = R"sh(
install -d -m 755 /srv/ht/alice /srv/ht/alice/ht /srv/ht/alice/ht/site
install -d -m 700 /var/lib/tor-instances/valto/keys/site
printf old > /var/lib/tor-instances/valto/keys/site/hostname
)sh";

// Holds an exclusive flock on `lock` from the setup on, as a request of
// root's would; after `seconds` it writes "released" and lets go. Setup
// returns once the lock is held.
std::string holder(const std::string& lock, int seconds, const std::string& then = "") {
    const std::string held = "\"$STANDIN_DIR/held-" + lock.substr(lock.rfind('/') + 1) + "\"";
    return "install -d -m 700 /run/valtoadm\n"
           "flock " + lock + " sh -c 'touch " + held + "; sleep " + std::to_string(seconds) + "; " +
           then + "printf released > \"$STANDIN_DIR/released\"' &\n"
           "until [ -e " + held + " ]; do sleep 0.01; done\n";
}

class Locking : public harness::SandboxTest {
protected:
    harness::Request request(std::vector<std::string> args) {
        harness::Request r;
        r.args = std::move(args);
        r.standin = harness::every_tool;
        r.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary()};
        r.timeout_seconds = 60;
        // gemini-new-certificate stops when openssl leaves no key and certificate.
        if (r.args.at(0) == "gemini-new-certificate") r.behave["openssl"] = ops_test::openssl_writes_pair;
        return r;
    }
};

struct WaitRow : ops_test::Named {
    std::vector<std::string> args;
    std::string lock;  // what the request must wait for
    std::string first_tool;
};

class WaitsForTheLock : public Locking, public ::testing::WithParamInterface<WaitRow> {};

// The first tool prints what the holder leaves when it lets go: a run that
// did not wait would find nothing there.
TEST_P(WaitsForTheLock, FirstStepRunsOnlyOnceTheHolderLetsGo) {
    harness::Request req = request(GetParam().args);
    req.setup = holder(GetParam().lock, 1);
    req.behave[GetParam().first_tool] += "stdout-file " + dir() + "/released\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, report(0, "released", "").size()), report(0, "released", ""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitsForTheLock,
    ::testing::Values(WaitRow{{"setup_user"}, {"setup-user", "alice", "pw"}, srv_ht_lock, "useradd"},
                      WaitRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, tls_lock, "openssl"},
                      WaitRow{{"le_install"}, {"le-install", "x.example"}, certbot_lock, "certbot"},
                      WaitRow{{"reload_nginx"}, {"reload-nginx"}, nginx_lock, "systemctl"},
                      WaitRow{{"reload_tor"}, {"reload-tor"}, tor_lock, "systemctl"},
                      WaitRow{{"reload_twins"}, {"reload-twins"}, twins_lock, "systemctl"}),
    ops_test::row_name<WaitRow>);

// export-tor runs no tool: the holder rewrites the source before it lets go.
TEST_F(Locking, ExportTorCopiesOnlyOnceTheHolderLetsGo) {
    harness::Request req = request({"export-tor", "alice", "site"});
    req.setup = export_layout + holder(srv_ht_lock, 1, "printf new > /var/lib/tor-instances/valto/keys/site/hostname; ");
    req.after = "cat /srv/ht/alice/ht/site/hostname";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "new");
}

struct UnrelatedRow : ops_test::Named {
    std::vector<std::string> args;
    std::string own_lock;
    std::string setup;
};

class UnrelatedRequests : public Locking, public ::testing::WithParamInterface<UnrelatedRow> {};

// Every lock but the request's own is held.
TEST_P(UnrelatedRequests, DoNotWait) {
    harness::Request req = request(GetParam().args);
    req.setup = GetParam().setup;
    for (const std::string& lock : every_lock)
        if (lock != GetParam().own_lock) req.setup += holder(lock, 30);
    req.after = "if [ -e \"$STANDIN_DIR/released\" ]; then echo late; else echo early; fi";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "early\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnrelatedRequests,
    ::testing::Values(UnrelatedRow{{"setup_user"}, {"setup-user", "alice", "pw"}, srv_ht_lock, ""},
                      UnrelatedRow{{"export_tor"}, {"export-tor", "alice", "site"}, srv_ht_lock, export_layout},
                      UnrelatedRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, tls_lock, ""},
                      UnrelatedRow{{"le_install"}, {"le-install", "x.example"}, certbot_lock, ""},
                      UnrelatedRow{{"reload_nginx"}, {"reload-nginx"}, nginx_lock, ""},
                      UnrelatedRow{{"reload_tor"}, {"reload-tor"}, tor_lock, ""},
                      UnrelatedRow{{"reload_twins"}, {"reload-twins"}, twins_lock, ""}),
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
// before the first has run all of its own. The second run's first tool
// prints what the first one left as it ended.
TEST_P(SubmittedTwice, RunsOneAfterTheOther) {
    const TwiceRow& row = GetParam();
    harness::Request req = request(row.args);
    req.setup = first_run(row.args);
    req.behave[row.first_tool + ".1"] = req.behave[row.first_tool] +
        "touch " + dir() + "/first-inside\nsleep 1\nwrite-file " + dir() + "/first-left 6c656674\n";
    req.behave[row.first_tool + ".2"] = req.behave[row.first_tool] + "stdout-file " + dir() + "/first-left\n";
    req.after = wait_for_first;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "0\n");
    EXPECT_EQ(r.out.substr(0, report(0, "left", "").size()), report(0, "left", ""));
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
                      TwiceRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, "openssl", 5},
                      TwiceRow{{"le_install"}, {"le-install", "x.example"}, "certbot", 1},
                      TwiceRow{{"reload_nginx"}, {"reload-nginx"}, "systemctl", 1},
                      TwiceRow{{"reload_tor"}, {"reload-tor"}, "systemctl", 1},
                      TwiceRow{{"reload_twins"}, {"reload-twins"}, "systemctl", 1}),
    ops_test::row_name<TwiceRow>);

std::string as(const std::string& account, const std::string& command) {
    return "setpriv --reuid=" + account + " --regid=" + account + " --clear-groups " + command + " &\n";
}

// The directories the requests act on are open to every account, which can
// flock them as much as it likes: that must neither stop nor delay anything.
struct OthersRow : ops_test::Named {
    std::vector<std::string> args;
    std::string setup;
    std::vector<std::string> tools;
};

class OthersLocks : public Locking, public ::testing::WithParamInterface<OthersRow> {};

TEST_P(OthersLocks, NeitherStopNorDelayARequest) {
    harness::Request req = request(GetParam().args);
    req.setup = GetParam().setup;
    for (const char* account : {"nobody", "twins", "php-valto"})
        for (const std::string* directory : {&srv_ht, &tls})
            req.setup += as(account, "flock " + *directory + " sleep 60");
    req.setup += "until ! flock -n " + srv_ht + " true && ! flock -n " + tls + " true; do sleep 0.01; done\n";
    req.binary = ops_test::short_lock_wait_binary();
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.tool_names(), GetParam().tools);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OthersLocks,
    ::testing::Values(
        OthersRow{{"setup_user"}, {"setup-user", "alice", "pw"}, "", {"useradd", "chpasswd", "chown", "chmod", "edquota"}},
        OthersRow{{"export_tor"}, {"export-tor", "alice", "site"}, export_layout, {}},
        OthersRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, "", {"openssl", "chmod", "chown", "chmod", "chown"}}),
    ops_test::row_name<OthersRow>);

// A holder that never lets go (a request stopped by SIGTSTP through sudo,
// say) must not wedge the panel: the wait ends with a stop naming the lock.
// The test copy of the command waits a thirtieth of each bound: two seconds
// instead of a minute, twenty instead of certbot's ten minutes.
struct BoundRow : ops_test::Named {
    std::vector<std::string> args;
    std::string lock;
    int seconds;
};

class StoppedHolder : public Locking, public ::testing::WithParamInterface<BoundRow> {};

TEST_P(StoppedHolder, EndsTheWaitAfterTheBound) {
    harness::Request req = request(GetParam().args);
    req.setup = holder(GetParam().lock, 90) + "pkill -STOP -f 'flock " + GetParam().lock + "'\n";
    req.binary = ops_test::short_lock_wait_binary();
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(harness::fatal_message(r.err), "couldn't lock " + GetParam().lock + ": another request has held it for " +
                                                 std::to_string(GetParam().seconds) + " seconds");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedHolder,
    ::testing::Values(BoundRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, tls_lock, 2},
                      BoundRow{{"le_install"}, {"le-install", "x.example"}, certbot_lock, 20},
                      BoundRow{{"reload_nginx"}, {"reload-nginx"}, nginx_lock, 2},
                      BoundRow{{"reload_tor"}, {"reload-tor"}, tor_lock, 2},
                      BoundRow{{"reload_twins"}, {"reload-twins"}, twins_lock, 2}),
    ops_test::row_name<BoundRow>);

// Setup that starts a gemini-new-certificate, lets it reach its first
// openssl (which touches first-inside) and kills it: alone, or with its
// tools (its whole session).
std::string killed_first_request(bool with_its_tools) {
    return std::string(with_its_tools ? "setsid " : "") +
           "\"$VALTOADM_UNDER_TEST\" gemini-new-certificate g.example >/dev/null 2>&1 &\n"
           "first=$!\n"
           "until [ -e \"$STANDIN_DIR/first-inside\" ]; do sleep 0.01; done\n" +
           (with_its_tools ? "kill -KILL -- -$first\n" : "kill -KILL $first\n");
}

// No tool inherits the lock, nor any daemon that a tool starts (certbot's
// nginx plugin starts nginx when it finds it stopped): the request alone
// holds it, and it is free once the request has ended, whatever the tool
// left running.
struct DaemonRow : ops_test::Named {
    std::vector<std::string> args;
    std::string tool;
    std::string lock;
};

class ADaemonThatAToolStarts : public Locking, public ::testing::WithParamInterface<DaemonRow> {};

TEST_P(ADaemonThatAToolStarts, HoldsNoLock) {
    harness::Request req = request(GetParam().args);
    req.behave[GetParam().tool] += "detach\nclose-stdin\nclose-stdout\nclose-stderr\nsleep 60\n";
    req.after = "if flock -n " + GetParam().lock + " true; then echo free; else echo held; fi";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "free\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ADaemonThatAToolStarts,
    ::testing::Values(DaemonRow{{"le_install"}, {"le-install", "x.example"}, "certbot", certbot_lock},
                      DaemonRow{{"setup_user"}, {"setup-user", "alice", "pw"}, "useradd", srv_ht_lock},
                      DaemonRow{{"gemini"}, {"gemini-new-certificate", "g.example"}, "openssl", tls_lock},
                      DaemonRow{{"reload_nginx"}, {"reload-nginx"}, "systemctl", nginx_lock},
                      DaemonRow{{"reload_tor"}, {"reload-tor"}, "systemctl", tor_lock},
                      DaemonRow{{"reload_twins"}, {"reload-twins"}, "systemctl", twins_lock}),
    ops_test::row_name<DaemonRow>);

// A killed request holds nothing and takes its tool along, whether its
// process group was killed with it or it alone: the next one runs at once
// (the test copy would give up after two seconds), and no openssl of the
// first one is left running.
class AKilledRequest : public Locking, public ::testing::WithParamInterface<bool> {};

TEST_P(AKilledRequest, HoldsNothing) {
    harness::Request req = request({"gemini-new-certificate", "g.example"});
    req.setup = killed_first_request(GetParam());
    req.behave["openssl.1"] = req.behave["openssl"] + "touch " + dir() + "/first-inside\nsleep 60\n";
    req.binary = ops_test::short_lock_wait_binary();
    req.after = ops_test::left_running("openssl");
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"openssl", "openssl", "chmod", "chown", "chmod", "chown"}));
    EXPECT_EQ(r.after, "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, AKilledRequest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "with_its_tools" : "alone";
                         });

// Only root can make /run/valtoadm; whatever stands there must still be
// root's alone before a lock is opened in it, or another account could hold
// the locks or plant one.
struct LockDirectoryRow : ops_test::Named {
    std::string setup;
    std::string why;  // the end of the stop's message
};

class UnsoundLockDirectory : public Locking, public ::testing::WithParamInterface<LockDirectoryRow> {};

TEST_P(UnsoundLockDirectory, StopsBeforeAnyStep) {
    harness::Request req = request({"setup-user", "alice", "pw"});
    req.setup = "install -d -o nobody -m 700 " + dir() + "/elsewhere\n" + GetParam().setup;
    req.after = "ls -A " + dir() + "/elsewhere";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 101);
    std::optional<std::string> message = harness::fatal_message(r.err);
    ASSERT_TRUE(message) << r.err;
    EXPECT_TRUE(std::regex_match(*message, std::regex("insecure directory /run/valtoadm \\(owner [^)]*, mode [0-7]{4}\\): " +
                                                      GetParam().why)))
        << *message;
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
    EXPECT_EQ(r.after, "") << "nothing may be made through a link";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsoundLockDirectory,
    ::testing::Values(
        LockDirectoryRow{{"link"}, "ln -s " + std::string("$STANDIN_DIR") + "/elsewhere /run/valtoadm\n",
                         "a symbolic link"},
        LockDirectoryRow{{"file"}, "touch /run/valtoadm\n", "not a directory"},
        LockDirectoryRow{{"not_roots"}, "install -d -o nobody -m 700 /run/valtoadm\n", "not owned by root"},
        LockDirectoryRow{{"open_to_others"}, "install -d -m 755 /run/valtoadm\n", "open to group or others"},
        LockDirectoryRow{{"open_to_group"}, "install -d -g nogroup -m 770 /run/valtoadm\n",
                         "open to group or others"}),
    ops_test::row_name<LockDirectoryRow>);

TEST_F(Locking, AMissingLockDirectoryIsMadeRootsAlone) {
    harness::Request req = request({"setup-user", "alice", "pw"});
    req.after = "stat -c '%U:%G %a %F' /run/valtoadm /run/valtoadm/srv-ht.lock";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "root:root 700 directory\nroot:root 600 regular empty file\n");
}

}  // namespace
