// The step runner seen from outside: reload-nginx is the one-step request,
// and the stand-in over systemctl plays every kind of tool.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "e2e.hpp"

namespace e2e {
namespace {

class StepTest : public SandboxTest {
protected:
    Outcome reload(const std::string& behaviour, Request req = {}) {
        req.args = {"reload-nginx"};
        req.behave["systemctl"] = behaviour;
        return run(req);
    }
};

const std::string failed_tool = "assertion failed: output.status.success()";

// ---- result report forms ------------------------------------------------

struct ReportCase : Named {
    std::string behaviour;
    std::string out;
    int exit_status;
    std::optional<std::string> fatal;  // nullopt: no fatal stop, stderr empty
};

class ReportForm : public StepTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportForm, PrintsReportThenEndsAsTheStatusSays) {
    const ReportCase& c = GetParam();
    Outcome r = reload(c.behaviour);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.signal, 0);
    if (c.fatal) EXPECT_EQ(fatal_message(r.err), c.fatal) << r.err;
    else EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Core, ReportForm,
    ::testing::Values(
        ReportCase{{"Silent"}, "", "status: exit code: 0\nstdout: \nstderr: \n", 0, std::nullopt},
        ReportCase{{"OutputEndingInLineFeed"}, "stdout-text reloaded\\n\nstderr-text two\\nlines\\n\n",
                   "status: exit code: 0\nstdout: reloaded\n\nstderr: two\nlines\n\n", 0, std::nullopt},
        ReportCase{{"ExitCodeOne"}, "stderr-text Unit nginx.service not loaded.\\n\nexit 1\n",
                   "status: exit code: 1\nstdout: \nstderr: Unit nginx.service not loaded.\n\n", 101, failed_tool},
        ReportCase{{"ExitCode255"}, "stdout-text half done\nexit 255\n", report(255, "half done", ""), 101, failed_tool},
        ReportCase{{"Signal15"}, "stdout-text going\nsignal 15\n", "status: signal: 15\nstdout: going\nstderr: \n", 101,
                   failed_tool},
        ReportCase{{"Signal11WithCore"}, "signal 11\n", "status: signal: 11\nstdout: \nstderr: \n", 101, failed_tool}),
    row_name<ReportCase>);

// ---- captured bytes that are not UTF-8 ------------------------------------

struct DecodeCase : Named {
    std::string bytes;
    std::string shown;
};

class Decoding : public StepTest, public ::testing::WithParamInterface<DecodeCase> {};

// Each hex pair goes through the stand-in's stdout-hex / stderr-hex verbs.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST_P(Decoding, ReplacesEachMaximalIllFormedSubpartOnBothStreams) {
    const DecodeCase& c = GetParam();
    Outcome r = reload("stdout-hex " + hex(c.bytes) + "\nstderr-hex " + hex(c.bytes) + "\n");
    EXPECT_EQ(r.out, report(0, c.shown, c.shown));
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Core, Decoding,
    ::testing::Values(DecodeCase{{"LoneFF"}, "a\xFF" "b", "a" + replacement + "b"},
                      DecodeCase{{"OverlongLeadThenA"}, "\xE0\x80" "A", replacement + replacement + "A"},
                      DecodeCase{{"CutOffAtTheEnd"}, "ok\xE2\x82", "ok" + replacement},
                      DecodeCase{{"CutOffBeforeAscii"}, "\xF0\x9F\x98" "x", replacement + "x"},
                      DecodeCase{{"Surrogate"}, "\xED\xA0\x80", replacement + replacement + replacement},
                      DecodeCase{{"ValidTextAndNulUnchanged"}, std::string("\xC3\xA9\xE2\x82\xAC\0\xF0\x9D\x84\x9E", 10),
                                 std::string("\xC3\xA9\xE2\x82\xAC\0\xF0\x9D\x84\x9E", 10)}),
    row_name<DecodeCase>);

// The text is checked read by read: a sequence that one write cuts short is
// whole with the next, and what follows an ill-formed part is still decoded.
TEST_F(StepTest, TextSplitAcrossWritesIsDecodedAsOne) {
    Outcome r = reload("stdout-hex 6162f09f\nsleep 0.1\nstdout-hex 9880\nsleep 0.1\nstdout-hex 6364e2\nsleep 0.1\n"
                       "stdout-hex 82acff\nsleep 0.1\nstdout-hex c3a9\n"
                       "stderr-hex 6f6bff\nsleep 0.1\nstderr-hex c3\nsleep 0.1\nstderr-hex a9e2\n");
    EXPECT_EQ(r.out, report(0, "ab\xF0\x9F\x98\x80" "cd\xE2\x82\xAC" + replacement + "\xC3\xA9",
                            "ok" + replacement + "\xC3\xA9" + replacement));
    EXPECT_EQ(r.exit_status, 0);
}

// ---- reading the pipes ---------------------------------------------------

TEST_F(StepTest, FloodOnBothStreamsIsReportedWhole) {
    // Far beyond one pipe's 64 KiB on each stream, in alternating chunks:
    // a runner that drains one pipe at a time never gets here (timeout).
    const std::size_t size = 1 << 20;
    Request req;
    req.timeout_seconds = 60;
    Outcome r = reload("flood " + std::to_string(size) + "\n", req);
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.out.size(), report(0, "", "").size() + 2 * size);
    EXPECT_TRUE(r.out == report(0, flood_pattern(size, false), flood_pattern(size, true)));
}

TEST_F(StepTest, StepLastsUntilAGrandchildClosesTheOutput) {
    // The tool itself exits 0 at once; what its child writes later still
    // belongs to the report, so the runner waited for end of file.
    Outcome r = reload("detach\nsleep 0.4\nstdout-text late\\n\nstderr-text later\n");
    EXPECT_EQ(r.out, report(0, "late\n", "later"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(StepTest, ToolReadsEndOfFileOnStandardInput) {
    Request req;
    req.in = Input::Data;
    req.stdin_data = "meant for valtoadm, not for its tools\n";
    Outcome r = reload("", req);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].stdin_eof);
    EXPECT_EQ(r.calls[0].stdin_data, "");
    EXPECT_EQ(r.calls[0].fds.at(0), "/dev/null");
}

// ---- what the tool inherits ----------------------------------------------

TEST_F(StepTest, ToolGetsExactArgvEnvironmentDirectoryAndIdentity) {
    std::string cwd = dir() + "/work dir";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    Request req;
    req.cwd = cwd;
    req.env = {"VALTOADM_E2E_MARK=tab\there, colon:ok", "LANG=C.UTF-8", "EMPTY="};
    Outcome r = reload("", req);
    ASSERT_EQ(r.calls.size(), 1u);
    const ToolCall& c = r.calls[0];
    EXPECT_EQ(c.argv(), (std::vector<std::string>{"/usr/bin/systemctl", "reload", "nginx"}));
    EXPECT_EQ(c.cwd, cwd);
    EXPECT_EQ(c.parent_cwd, cwd);
    std::vector<std::string> env = c.env, caller = c.parent_environ;
    std::sort(env.begin(), env.end());
    std::sort(caller.begin(), caller.end());
    EXPECT_EQ(env, caller);
    for (const auto& e : req.env) EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << e;
    EXPECT_EQ(c.uid, 0u);
    EXPECT_EQ(c.euid, 0u);
    // A group of its own, which its time bound ends as a whole.
    EXPECT_EQ(c.pgid, c.pid);
    EXPECT_NE(c.pgid, c.parent_pgid);
}

TEST_F(StepTest, ToolGetsOnlyItsStreamsAndWhatTheCallerPassedDown) {
    // 5 and 9 were open, not close-on-exec, when valtoadm started: they are
    // the caller's to pass on. Whatever valtoadm opens itself, the request's
    // lock included, must not leak.
    Request req;
    req.inherit_fds = {5, 9};
    Outcome r = reload("", req);
    ASSERT_EQ(r.calls.size(), 1u);
    const auto& fds = r.calls[0].fds;
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 5, 9}));
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
    EXPECT_EQ(fds.at(2).rfind("pipe:", 0), 0u) << fds.at(2);
    EXPECT_NE(fds.at(1), fds.at(2));
    EXPECT_EQ(fds.at(5), "/dev/null");
}

// valtoadm ignores SIGPIPE and the job control signals for itself; its
// tools get SIGPIPE at its default and the rest as valtoadm inherited them.
TEST_F(StepTest, ToolStartsWithEmptyMaskDefaultSigpipeAndInheritedIgnores) {
    Request req;
    req.block_signals = true;
    req.ignore_signals = {SIGINT, SIGQUIT, SIGPIPE, SIGTSTP};

    // The same arrangement around the stand-in itself shows what valtoadm is
    // started with, so the checks below are not met by accident.
    Request probe = req;
    probe.binary = standin_program();
    Outcome p = run(probe);
    ASSERT_EQ(p.calls.size(), 1u);
    const std::uint64_t some = signal_bits({SIGHUP, SIGINT, SIGTERM, SIGUSR1});
    ASSERT_EQ(p.calls[0].sig_blocked & some, some);
    ASSERT_EQ(p.calls[0].sig_ignored, signal_bits({SIGINT, SIGQUIT, SIGPIPE, SIGTSTP}));
    std::remove((dir() + "/log").c_str());

    Outcome r = reload("", req);
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.calls.size(), 1u);
    const ToolCall& c = r.calls[0];
    EXPECT_EQ(c.sig_blocked, 0u);
    EXPECT_EQ(c.sig_ignored & signal_bits({SIGPIPE}), 0u) << "SIGPIPE must be back at its default";
    EXPECT_EQ(c.sig_ignored & signal_bits({SIGINT, SIGQUIT}), signal_bits({SIGINT, SIGQUIT}));
    EXPECT_EQ(c.sig_ignored, signal_bits({SIGINT, SIGQUIT, SIGTSTP})) << std::hex << "ignored mask " << c.sig_ignored;
}

// Starts `program` from a small Python wrapper that first runs `prelude`: bash
// on the way would undo what the tests below arrange.
Request started_by_python(const std::string& prelude, const std::string& program,
                          const std::vector<std::string>& args) {
    Request req;
    req.binary = "/usr/bin/python3";
    req.args = {"-c", "import fcntl, os, signal, sys\n" + prelude + "os.execv(sys.argv[1], sys.argv[1:])\n",
                program};
    req.args.insert(req.args.end(), args.begin(), args.end());
    return req;
}

// A caller that ignores SIGCHLD would have the kernel reap the tool before
// the step could learn how it ended.
TEST_F(StepTest, CallerIgnoringSigchldStillGetsTheReport) {
    const std::string prelude = "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n";
    Outcome probe = run(started_by_python(prelude, standin_program(), {}));
    ASSERT_EQ(probe.calls.at(0).sig_ignored & signal_bits({SIGCHLD}), signal_bits({SIGCHLD}));
    std::remove((dir() + "/log").c_str());

    Request req = started_by_python(prelude, valtoadm_binary(), {"reload-nginx"});
    req.behave["systemctl"] = "stdout-text reloaded\n";
    Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, report(0, "reloaded", ""));
    EXPECT_EQ(r.err, "");
}

// A caller may hand over a non-blocking standard output; a full pipe then
// means "wait", not a failed write.
TEST_F(StepTest, NonBlockingStdoutStillGetsTheWholeReport) {
    const std::size_t size = 4 << 20;
    Request req = started_by_python(
        "fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)\n",
        valtoadm_binary(), {"reload-nginx"});
    req.behave["systemctl"] = "flood " + std::to_string(size) + "\n";
    req.timeout_seconds = 60;
    Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out == report(0, flood_pattern(size, false), flood_pattern(size, true)));
}

// ---- failures around the step ----------------------------------------------

struct LaunchCase : Named {
    std::vector<std::string> hide;
    std::string setup;
    std::string error;
};

class LaunchFailure : public StepTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchFailure, IsAFatalStopWithoutReport) {
    const LaunchCase& c = GetParam();
    Request req;
    req.args = {"reload-nginx"};
    req.hide = c.hide;
    req.setup = c.setup;
    Outcome r = run(req);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fatal_message(r.err), "Error while reloading Nginx config: " + c.error) << r.err;
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_TRUE(r.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Core, LaunchFailure,
    ::testing::Values(LaunchCase{{"Missing"}, {"/usr/bin/systemctl"}, "", "No such file or directory (os error 2, ENOENT)"},
                      LaunchCase{{"NotExecutable"},
                                 {},
                                 "printf 'not a program' >/run/plain && chmod 644 /run/plain &&\n"
                                 "mount --bind /run/plain /usr/bin/systemctl\n",
                                 "Permission denied (os error 13, EACCES)"}),
    row_name<LaunchCase>);

struct StdoutCase : Named {
    Output out;
    std::string error;
};

class UnwritableStdout : public StepTest, public ::testing::WithParamInterface<StdoutCase> {};

TEST_P(UnwritableStdout, StopsAfterTheFirstStep) {
    // gemini-new-certificate has five steps; the first report cannot be
    // printed, so openssl alone runs.
    Request req;
    req.args = {"gemini-new-certificate", "example.test"};
    req.standin = {"/usr/bin/openssl", "/usr/bin/chmod", "/usr/bin/chown"};
    req.out = GetParam().out;
    Outcome r = run(req);
    EXPECT_EQ(fatal_message(r.err), "failed printing to stdout: " + GetParam().error) << r.err;
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{"openssl"});
}

INSTANTIATE_TEST_SUITE_P(Core, UnwritableStdout,
                         ::testing::Values(StdoutCase{{"ReaderGone"}, Output::BrokenPipe, "Broken pipe (os error 32)"},
                                           StdoutCase{{"DeviceFull"}, Output::DevFull,
                                                      "No space left on device (os error 28)"}),
                         row_name<StdoutCase>);

struct ClosedCase : Named {
    bool in, out, err;
};

class ClosedAtStart : public StepTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedAtStart, RequestIsCarriedOutAndToolGetsFreshStreams) {
    const ClosedCase& c = GetParam();
    Request req;
    if (c.in) req.in = Input::Closed;
    if (c.out) req.out = Output::Closed;
    if (c.err) req.err = Output::Closed;

    // The stand-in in valtoadm's place shows that they are closed at its start.
    Request probe = req;
    probe.binary = standin_program();
    Outcome p = run(probe);
    ASSERT_EQ(p.calls.size(), 1u);
    const bool closed[3] = {c.in, c.out, c.err};
    for (int fd = 0; fd < 3; ++fd) ASSERT_EQ(p.calls[0].fds.count(fd), closed[fd] ? 0u : 1u) << fd;
    std::remove((dir() + "/log").c_str());

    Outcome r = reload("stdout-text ok\n", req);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.out ? "" : report(0, "ok", ""));
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.calls.size(), 1u);
    const auto& fds = r.calls[0].fds;
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
    EXPECT_EQ(fds.at(2).rfind("pipe:", 0), 0u) << fds.at(2);

    // A refusal writes its report to descriptor 2, which must be open again
    // by then: a failed write there would end it with 101.
    Request refused = req;
    refused.args = {"bogus"};
    Outcome f = run(refused);
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.err, c.err ? "" : refusal("This subcommand doesn't exists."));
}

INSTANTIATE_TEST_SUITE_P(Core, ClosedAtStart,
                         ::testing::Values(ClosedCase{{"Stdin"}, true, false, false},
                                           ClosedCase{{"Stdout"}, false, true, false},
                                           ClosedCase{{"Stderr"}, false, false, true},
                                           ClosedCase{{"AllThree"}, true, true, true}),
                         row_name<ClosedCase>);

TEST_F(StepTest, RealSystemctlFailureIsReportedInItsOwnWords) {
    // No systemd runs here, so the real systemctl fails; the same call made
    // in the same sandbox afterwards gives the words the report must show.
    Request req;
    req.args = {"reload-nginx"};
    req.real = {"/usr/bin/systemctl"};
    req.after = "cd \"$STANDIN_DIR\"; /usr/bin/systemctl reload nginx </dev/null >sc.out 2>sc.err; echo $? >sc.rc\n";
    Outcome r = run(req);
    int rc = std::stoi(read_file(dir() + "/sc.rc"));
    ASSERT_NE(rc, 0);
    std::string err = read_file(dir() + "/sc.err");
    ASSERT_NE(err, "");
    EXPECT_EQ(r.out, report(rc, read_file(dir() + "/sc.out"), err));
    EXPECT_EQ(fatal_message(r.err), failed_tool) << r.err;
    EXPECT_EQ(r.exit_status, 101);
}

}  // namespace
}  // namespace e2e
