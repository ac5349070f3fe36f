// No tool outlives its request, and none holds it up for long: a step that
// does not end within its bound is ended with what it started, and a
// request that is killed takes its tool along. The test copy of the command
// divides every bound by thirty: four seconds instead of two minutes, with
// a sixth of a second between SIGTERM and SIGKILL.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;
using harness::signal_report;

harness::Request request(std::vector<std::string> args) {
    harness::Request r;
    r.args = std::move(args);
    r.standin = harness::every_tool;
    r.binary = ops_test::short_lock_wait_binary();
    r.env = {"VALTOADM_UNDER_TEST=" + ops_test::short_lock_wait_binary()};
    r.timeout_seconds = 30;
    return r;
}

using ops_test::left_running;

struct HangRow : ops_test::Named {
    std::string behaviour;  // the hanging systemctl's
    std::string report;     // how the report says it ended
    std::string left = "";  // what is still running afterwards
};

class HungTool : public harness::SandboxTest, public ::testing::WithParamInterface<HangRow> {};

TEST_P(HungTool, IsEndedAtItsBoundAndTheNextRequestRunsAtOnce) {
    harness::Request req = request({"reload-nginx"});
    req.behave["systemctl.1"] = GetParam().behaviour;
    req.behave["systemctl.2"] = "stdout-text reloaded\n";
    req.after = left_running("systemctl") + "timeout 3 \"$VALTOADM_UNDER_TEST\" reload-nginx; echo \"next: $?\"\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "/usr/bin/systemctl did not end within 4 seconds")) << r.err;
    EXPECT_EQ(r.out, GetParam().report);
    EXPECT_EQ(r.after, GetParam().left + "\n" + report(0, "reloaded", "") + "next: 0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HungTool,
    ::testing::Values(
        HangRow{{"sleeps"}, "stdout-text waiting\nsleep 60\n", signal_report(SIGTERM, "waiting", "")},
        HangRow{{"ignores_sigterm"}, "ignore-signal 15\nstderr-text stubborn\nsleep 60\n",
                signal_report(SIGKILL, "", "stubborn")},
        // What it started is in its process group, and goes with it.
        HangRow{{"child_holds_its_output"}, "stdout-text parent\ndetach\nstdout-text child\nsleep 60\n",
                report(0, "parentchild", "")},
        // One that left the group is not found, and is not signalled: its
        // pipes are given up once the tool itself has ended.
        HangRow{{"daemon_holds_its_output"}, "detach\nsetsid\nstdout-text daemon\nsleep 60\n",
                report(0, "daemon", ""), "systemctl left running"},
        HangRow{{"closes_its_output_and_stays"}, "close-stdout\nclose-stderr\nsleep 60\n",
                signal_report(SIGTERM, "", "")}),
    ops_test::row_name<HangRow>);

// The password hand-off is bounded as a step is.
class HungPasswordTool : public harness::SandboxTest {};

TEST_F(HungPasswordTool, IsEndedAtItsBound) {
    harness::Request req = request({"setup-user", "alice", "pw"});
    req.behave["chpasswd"] = "sleep 60\n";
    req.after = left_running("chpasswd");
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "/usr/sbin/chpasswd did not end within 4 seconds")) << r.err;
    EXPECT_EQ(r.out, report(0, "", "") + "sent username:password to chpasswd\n");
    EXPECT_EQ(r.after, "\n");
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"useradd", "chpasswd"}));
}

// A caller (through sudo) that stops the request would keep its lock held:
// valtoadm ignores the job control signals, and the step goes on.
class JobControl : public harness::SandboxTest, public ::testing::WithParamInterface<int> {};

TEST_P(JobControl, SignalDoesNotStopTheRequest) {
    harness::Request req = request({"reload-nginx"});
    req.setup = "( until [ -e \"$STANDIN_DIR/started\" ]; do sleep 0.01; done\n"
                "  pkill -" + std::to_string(GetParam()) + " -xf \"$VALTOADM_UNDER_TEST reload-nginx\"\n"
                "  touch \"$STANDIN_DIR/go\" ) &\n";
    req.behave["systemctl"] = "touch " + dir() + "/started\nwait-file " + dir() + "/go\nstdout-text reloaded\n";
    req.timeout_seconds = 20;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, report(0, "reloaded", ""));
}

INSTANTIATE_TEST_SUITE_P(Signals, JobControl, ::testing::Values(SIGTSTP, SIGTTIN, SIGTTOU));

}  // namespace
