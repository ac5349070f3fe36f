// Test harness for suites that run the real valtoadm binary inside tools/sandbox.
//
// Use: derive a fixture from harness::SandboxTest (or use it directly with
// TEST_F). Every test gets a fresh host temp dir, dir(), which is STANDIN_DIR
// for the stand-in tools and is removed afterwards. Fill a Request, call
// run(request), inspect the Outcome:
//
//   harness::Request req;
//   req.args = {"reload-nginx"};
//   req.behave["systemctl"] = "stdout-text reloaded\\n\nexit 0\n";
//   harness::Outcome r = run(req);
//   EXPECT_EQ(r.out, harness::report(0, "reloaded\n", ""));
//   ASSERT_EQ(r.calls.size(), 1u);
//   EXPECT_EQ(r.calls[0].argv(), (std::vector<std::string>{"/usr/bin/systemctl", "reload", "nginx"}));
//
// The binary under test, the stand-in and the sandbox come from compile
// definitions (the asan preset therefore tests the sanitized binary).
// Each run is one sandbox: one private /etc with the server's accounts, the
// stand-in over systemctl and edquota, and whatever the Request adds.
//
// Inside the sandbox the request runs as a small bash script, in this order:
// Request::setup as root (output in dir()/setup.out; a failure fails the
// test), the binary, then Request::after as root (its output is Outcome::after).
// Both scripts see STANDIN_DIR and run with /dev/null as standard input.
//
// The binary's own exit status is Outcome::exit_status; a signal that ended it
// is Outcome::signal (bash hands it on as 128+N, so statuses above 128 read as
// signals). A sandbox or setup failure (status 125) and a run longer than
// Request::timeout_seconds fail the test. VALTOADM_KEEP_TEST_DIR=1 in the
// test's environment keeps dir() for a look afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// Every tool a subcommand can start, for Request::standin, so that any start
// is logged (systemctl and edquota are stand-ins in every sandbox already).
inline const std::vector<std::string> every_tool = {
    "/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/bin/chown",
    "/usr/bin/chmod",    "/usr/bin/openssl",   "/usr/bin/certbot",
    "/usr/sbin/setquota", "/usr/sbin/userdel", "/usr/sbin/usermod",
};

// A table row starts with its name: the gtest name of its case (letters,
// digits and underscores) and what a failure prints for it.
//
//   struct Row : harness::Named { std::string input; };
//   INSTANTIATE_TEST_SUITE_P(Cases, Test, ::testing::Values(Row{{"empty"}, ""}),
//                            harness::row_name<Row>);
struct Named {
    std::string name;
};
inline std::ostream& operator<<(std::ostream& os, const Named& row) { return os << row.name; }

template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// One run of a stand-in tool, parsed from STANDIN_DIR/log (see standin.cpp).
struct ToolCall {
    int seq = 0;                        // Nth run of this tool name in the test
    std::string path;                   // argv[0]
    std::string exe;                    // /proc/self/exe
    std::vector<std::string> args;      // argv[1..]
    std::string stdin_data;             // everything read from standard input
    bool stdin_eof = false;             // end of file was reached within 5 s
    std::map<int, std::string> fds;     // open descriptor -> readlink target
    std::uint64_t sig_blocked = 0, sig_ignored = 0;  // masks, bit N-1 = signal N
    std::string cwd;
    std::vector<std::string> env;
    uid_t uid = 0, euid = 0;
    gid_t gid = 0, egid = 0;
    pid_t pid = 0, pgid = 0, ppid = 0, parent_pgid = 0;
    std::vector<std::string> parent_cmdline;   // the caller's /proc/PPID/cmdline
    std::vector<std::string> parent_environ;   // the caller's initial environment
    std::string parent_cwd;
    std::uint64_t parent_sig_blocked = 0, parent_sig_ignored = 0;

    std::vector<std::string> argv() const;  // path, then args
    std::string name() const;               // base name of path
};

enum class Output {
    Pipe,        // captured into Outcome::out / Outcome::err
    Closed,      // the descriptor is not open when the sandbox starts
    BrokenPipe,  // a pipe whose read end was closed before the start
    DevFull,     // /dev/full: every write fails with ENOSPC
    DevNull,
};

enum class Input {
    DevNull,
    Closed,
    Data,  // a pipe carrying Request::stdin_data, closed after it
};

struct Request {
    std::vector<std::string> args;     // argv[1..], any bytes but NUL
    std::optional<std::string> argv0;  // default: the binary's path
    std::string binary;                // default: the valtoadm under test

    // tools/sandbox options
    std::vector<std::string> standin;  // bind the stand-in over these too
    std::vector<std::string> real;     // keep these real tools
    std::vector<std::string> hide;     // make these paths absent

    // Behaviour files for the stand-ins, by tool base name ("systemctl") or
    // by its Nth run ("chown.2"); the text is the file (see standin.cpp).
    std::map<std::string, std::string> behave;

    Input in = Input::DevNull;
    std::string stdin_data;
    Output out = Output::Pipe, err = Output::Pipe;

    // Run as another user (setpriv --reuid=USER --regid=GROUP --clear-groups):
    // a name or a number, which need not have a passwd entry. argv0 is then
    // the binary's path.
    std::string user;
    std::string group = "nogroup";
    bool as_nobody = false;    // shorthand for user "nobody"
    bool setuid_copy = false;  // run a setuid-root copy of the binary (with a user)

    std::vector<std::string> env;  // "NAME=value", added to or replacing the base environment
    std::string cwd;               // default: dir()
    bool block_signals = false;    // start with every blockable signal blocked (but
                                   // SIGCHLD, which bash on the way unblocks)
    std::vector<int> ignore_signals;  // start with these signals ignored
    std::vector<int> inherit_fds;     // /dev/null open at these numbers, not close-on-exec

    std::string setup;  // bash script, as root, before the binary
    std::string after;  // bash script, as root, after it; output -> Outcome::after

    int timeout_seconds = 120;  // then the sandbox is killed and the test fails
};

struct Outcome {
    int exit_status = -1;  // the binary's exit status (when it exited)
    int signal = 0;        // the signal that ended the binary, else 0
    std::string out, err;  // captured when Output::Pipe
    std::string after;     // standard output and error of Request::after
    std::vector<ToolCall> calls;  // stand-in runs, in order

    std::vector<std::string> tool_names() const;  // name() of each call
};

// Expected text of one result report.
std::string report(int exit_code, const std::string& out, const std::string& err);
std::string signal_report(int signal, const std::string& out, const std::string& err);
// Expected standard error of a refusal.
std::string refusal(const std::string& message);
// The MESSAGE of "valtoadm: fatal: MESSAGE [src/FILE.cpp:LINE:COL]\n" when that
// is the whole of err; nullopt otherwise.
std::optional<std::string> fatal_message(const std::string& err);
// What the stand-in's "flood N" writes: upper=false for stdout, true for stderr.
std::string flood_pattern(std::size_t bytes, bool upper);

std::string valtoadm_binary();
std::string standin_program();
std::string sandbox_script();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Parse a stand-in log (exposed for suites that read one themselves).
std::vector<ToolCall> parse_log(const std::string& text);

// Runs one Request in a fresh sandbox; STANDIN_DIR is `dir`.
Outcome run_in_sandbox(const Request& request, const std::string& dir);

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& dir() const { return dir_; }
    Outcome run(const Request& request) { return run_in_sandbox(request, dir_); }

private:
    std::string dir_;
};

}  // namespace harness
