// The program's own streams when they misbehave, and the root check's
// passwd lookup when the entry does not fit the first buffer.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using harness::Input;
using harness::Outcome;
using harness::Output;
using harness::report;
using harness::Request;

const std::vector<std::string> setup_standins = {"/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/bin/chown",
                                                 "/usr/bin/chmod"};

class Streams : public harness::SandboxTest {};

// A full device takes nothing: the first report line fails, and with it the
// run, after the step's tool has run and before the next one starts.
TEST_F(Streams, StdoutOnAFullDeviceStopsAfterTheFirstStep) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> tools;
    };
    for (const Case& c : {Case{{"reload-nginx"}, {"systemctl"}},
                          Case{{"setup-user", "alice", "secret"}, {"useradd"}}}) {
        SCOPED_TRACE(c.args[0]);
        Request req;
        req.args = c.args;
        req.standin = setup_standins;
        req.out = Output::DevFull;
        Outcome r = run_in_sandbox(req, dir());
        EXPECT_EQ(r.exit_status, 101);
        EXPECT_EQ(harness::fatal_message(r.err), "failed printing to stdout: No space left on device (os error 28)")
            << r.err;
        EXPECT_EQ(r.tool_names(), c.tools);
        std::remove((dir() + "/log").c_str());
    }
}

// With nowhere to put the report, a fatal stop still ends with 101 and
// whatever standard output held is still written out.
TEST_F(Streams, FatalStopWithStderrOnAFullDevice) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> tools;
    };
    const Case cases[] = {
        {"failed tool", {"reload-nginx"}, report(3, "half", "broken"), {"systemctl"}},
        {"missing argument", {"setup-user", "alice"}, "", {}},
        {"invalid UTF-8", {"reload-nginx", "\xFF"}, "", {}},
        {"copy error", {"export-tor", "alice", "blog"}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request req;
        req.args = c.args;
        req.behave["systemctl"] = "stdout-text half\nstderr-text broken\nexit 3\n";
        req.err = Output::DevFull;
        Outcome r = run_in_sandbox(req, dir());
        EXPECT_EQ(r.exit_status, 101);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.tool_names(), c.tools);
        std::remove((dir() + "/log").c_str());
    }
}

// Started with 0, 1 and 2 all closed: they come back on the null device, the
// request is carried out, and the tools still get their pipes. chpasswd gets
// the program's own standard error, which shows that it was reopened.
TEST_F(Streams, AllStandardDescriptorsClosedAtStart) {
    Request req;
    req.args = {"setup-user", "alice", "secret"};
    req.standin = setup_standins;
    req.in = Input::Closed;
    req.out = Output::Closed;
    req.err = Output::Closed;
    req.behave["useradd"] = "stdout-text made\n";
    Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.tool_names(), (std::vector<std::string>{"useradd", "chpasswd", "chown", "chmod", "edquota"}));
    const harness::ToolCall& useradd = r.calls[0];
    EXPECT_EQ(useradd.fds.at(0), "/dev/null");
    EXPECT_EQ(useradd.fds.at(1).rfind("pipe:", 0), 0u) << useradd.fds.at(1);
    EXPECT_EQ(useradd.fds.at(2).rfind("pipe:", 0), 0u) << useradd.fds.at(2);
    const harness::ToolCall& chpasswd = r.calls[1];
    EXPECT_EQ(chpasswd.stdin_data, "alice:secret");
    EXPECT_EQ(chpasswd.fds.at(1).rfind("pipe:", 0), 0u) << chpasswd.fds.at(1);
    EXPECT_EQ(chpasswd.fds.at(2), "/dev/null");
}

// A write into a full pipe that a stop signal cuts short returns the bytes it
// moved; the rest must follow, in order, with nothing lost or repeated.
TEST_F(Streams, ShortWritesToStdoutLoseNothing) {
    Request req;
    req.binary = SLOW_READER;
    req.args = {dir() + "/fast", dir() + "/slow", harness::valtoadm_binary(), "reload-nginx"};
    req.behave["systemctl"] = "flood 1048576\n";
    Outcome r = run(req);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    int fast_status = -1, slow_status = -1;
    long fast_writes = 0, slow_writes = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "fast %d %ld\nslow %d %ld\n", &fast_status, &fast_writes, &slow_status,
                          &slow_writes),
              4)
        << r.out;
    EXPECT_EQ(fast_status, 0);
    EXPECT_EQ(slow_status, 0);
    std::string expected = report(0, harness::flood_pattern(1048576, false), harness::flood_pattern(1048576, true));
    std::string fast = harness::read_file(dir() + "/fast"), slow = harness::read_file(dir() + "/slow");
    EXPECT_EQ(fast.size(), expected.size());
    EXPECT_TRUE(fast == expected);
    EXPECT_EQ(slow.size(), expected.size());
    EXPECT_TRUE(slow == expected);
    EXPECT_GT(slow_writes, fast_writes) << "no write was cut short, so nothing was tested";
}

// glibc reports ERANGE until the buffer holds the whole line of the entry it
// parses, the one it looks for or one before it; the root check must keep
// doubling its buffer and still find root.
TEST_F(Streams, RootCheckWithPasswdLinesLongerThanTheFirstBuffer) {
    struct Case {
        const char* name;
        std::string edit;  // python3 program over the lines of /etc/passwd
    };
    const std::string root_gecos = "lines = [':'.join(f[:4] + ['g' * N] + f[5:]) if f[0] == 'root' else l "
                                   "for l in lines for f in [l.split(':')]]\n";
    const Case cases[] = {
        {"root gecos of 10 000 bytes", "N = 10000\n" + root_gecos},
        {"root gecos of 100 000 bytes", "N = 100000\n" + root_gecos},
        {"long entry before root", "lines.insert(0, 'longgecos:x:4000:4000:' + 'g' * 10000 + ':/:/usr/sbin/nologin')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request req;
        req.args = {"reload-nginx"};
        req.behave["systemctl"] = "stdout-text reloaded\n";
        req.setup = "/usr/bin/python3 - <<'EOF'\n"
                    "lines = open('/etc/passwd').read().splitlines()\n" +
                    c.edit +
                    "open('/etc/passwd', 'w').write('\\n'.join(lines) + '\\n')\n"
                    "EOF\n";
        // The longest line, to show the edit took.
        req.after = "awk '{ if (length($0) > n) n = length($0) } END { print (n > 10000) }' /etc/passwd\n";
        Outcome r = run_in_sandbox(req, dir());
        EXPECT_EQ(r.after, "1\n");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, report(0, "reloaded", ""));
        EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"systemctl"}));
        std::remove((dir() + "/log").c_str());
    }
}

}  // namespace
