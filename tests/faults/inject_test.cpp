// System calls made to fail, one at a time, with strace's fault injection.
//
// Each case runs twice in its own sandbox: once cleanly under `strace -y`, to
// learn which invocation of the system call is the one to hit (the Nth write
// to standard output, the first read of the copy's source, ...), and once with
// that invocation failed. strace follows only valtoadm (no -f), so the tools
// it starts are never tampered with. Its own trace of the injected run goes
// to a file and proves that the intended call, and only that, was hit.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using harness::Outcome;
using harness::report;
using harness::Request;

// One line of `strace -y` output for a system call.
struct TraceLine {
    std::string name, text;
};

std::vector<TraceLine> parse_trace(const std::string& text) {
    std::vector<TraceLine> calls;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
        calls.push_back({line.substr(0, paren), line});
    }
    return calls;
}

// Which invocation to fail: the `occurrence`th call of `syscall` whose line
// contains every one of `marks`.
struct Target {
    std::string syscall;
    std::vector<std::string> marks;
    int occurrence;
    int count;         // fail this many invocations in a row
    bool every_other;  // fail this one and every second one after it
    Target(std::string name, std::vector<std::string> marks_ = {}, int occurrence_ = 1, int count_ = 1,
           bool every_other_ = false)
        : syscall(std::move(name)), marks(std::move(marks_)), occurrence(occurrence_), count(count_),
          every_other(every_other_) {}
};

enum class Expect {
    SameAsClean,  // byte for byte, with the same tools run
    Fatal,        // the fatal stop `message`, then exit status 101
    Refusal,      // the refusal `message`, exit status 0, no tool
    EndsEarly,    // a start that cannot be made: no output, no tool, not 0
};

struct Case : harness::Named {
    std::vector<std::string> args;
    Target target;
    std::string error;  // errno name for strace
    Expect expect;
    std::string message = "";  // the fatal stop's message
    std::string out = "";      // standard output of the failed run, whole
    std::vector<std::string> tools = {};  // stand-ins that ran, in order
    std::string after = "";    // for the copy: state of the destination
    std::string setup = "";    // more setup inside the sandbox
    // Delay each poll of valtoadm so that a step's tool has ended before its
    // pipes are read: the number of reads (and of waits) then no longer
    // depends on timing, and later calls can be counted.
    bool settle = false;
    std::map<std::string, std::string> behave = {};  // over the usual behaviour
    // A tool still running when valtoadm stops is ended with it, before or
    // after it has logged its run.
    std::string ended_with_it = "";
};

const std::vector<std::string> standins = {"/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/bin/chown",
                                           "/usr/bin/chmod",    "/usr/sbin/setquota", "/usr/sbin/userdel",
                                           "/usr/sbin/usermod"};

// Tool output worth comparing: a line on each stream, one of them without a
// line feed, and a byte that the report must replace.
void add_behaviour(Request& req) {
    req.behave["systemctl"] = "stdout-text reloaded\\n\nstderr-text warn\\xFF\n";
    req.behave["useradd"] = "stdout-text made\\n\n";
    req.behave["chpasswd"] = "stdout-text chpasswd ok\\n\n";
    req.behave["chown"] = "stderr-text owner set\n";
}

const std::string reload_report = report(0, "reloaded\n", "warn\xEF\xBF\xBD");
const std::string useradd_report = report(0, "made\n", "");
const std::string hand_off = "sent username:password to chpasswd\nchpasswd responded with:\nchpasswd ok\n";
const std::string chown_report = report(0, "", "owner set");

const std::string source = "/var/lib/tor-instances/valto/keys/blog/hostname";
const std::string destination = "/srv/ht/alice/ht/blog/hostname";
// The new copy is written under this name, then renamed over the old one.
const std::string temporary = "/srv/ht/alice/ht/blog/.hostname.new";
// 3 893 bytes, under the 4096 a host name file may hold: the copy reads twice
// (the second read finds the end) and writes once. Mode 644, so that the
// copy's 600 shows only the owner's part of it is taken.
const std::string copy_setup = "mkdir -p /var/lib/tor-instances/valto/keys/blog /srv/ht/alice/ht/blog\n"
                               "(umask 022 && seq 1 1000 >" + source + ")\n";
// remove-user: a hosting account with its home, and whether the home is still there.
const std::string removal_setup =
    "echo \"alice:x:1500:$(getent group ht | cut -d: -f3)::/srv/ht/alice:/usr/sbin/nologin\" >> /etc/passwd\n"
    "install -d -m 755 /srv/ht/alice && install -d -o 1500 -g ht /srv/ht/alice/ht\n";
const std::string removal_after = "ls -A /srv/ht\n";
// Owner, mode and size of the destination, and whether it holds a prefix of the source.
const std::string copy_after = "[ -e " + temporary + " ] && echo temporary file left\n"
                               "d=" + destination + "\n[ -e $d ] || { echo absent; exit 0; }\n"
                               "stat -c '%U:%G %a %s' $d\n"
                               "head -c $(stat -c %s $d) " + source + " | cmp -s - $d && echo prefix\n";
std::string copy_state(const std::string& owner_mode, std::size_t size) {
    return owner_mode + " " + std::to_string(size) + "\nprefix\n";
}

const std::string wait_for_tools =
    "for i in $(seq 250); do\n"
    "  busy=; for c in /proc/[0-9]*/comm; do\n"
    "    case $(cat $c 2>/dev/null) in systemctl|useradd|chpasswd|chown|chmod|edquota) busy=1;; esac\n"
    "  done\n"
    "  [ -z \"$busy\" ] && break; sleep 0.02\n"
    "done\n";

const std::string to_stdout = "(1<";
const std::string nginx_failed = "Error while reloading Nginx config: ";

const std::vector<Case> cases = {
    // The step runner, one step.
    {{"PipeCreation"}, {"reload-nginx"}, {"pipe2"}, "EMFILE", Expect::Fatal,
     nginx_failed + "Too many open files (os error 24, EMFILE)"},
    {{"SecondPipeCreation"}, {"reload-nginx"}, {"pipe2", {}, 2}, "ENFILE", Expect::Fatal,
     nginx_failed + "Too many open files in system (os error 23, ENFILE)"},
    {{"Spawn"}, {"reload-nginx"}, {"clone"}, "EAGAIN", Expect::Fatal,
     nginx_failed + "Resource temporarily unavailable (os error 11, EAGAIN)"},
    {{"NullDeviceOpen"}, {"reload-nginx"}, {"openat", {"\"/dev/null\""}}, "EMFILE", Expect::Fatal,
     nginx_failed + "Too many open files (os error 24, EMFILE)"},
    {{"CaptureRead"}, {"reload-nginx"}, {"read", {"<pipe:"}}, "EIO", Expect::Fatal,
     "unexpected error result: Input/output error (os error 5, EIO)", "", {"systemctl"}},
    {{"CaptureGrowth"}, {"reload-nginx"}, {"mremap"}, "ENOMEM", Expect::Fatal,
     "unexpected error result: Cannot allocate memory (os error 12, ENOMEM)", "", {"systemctl"}},
    {{"CaptureNonBlocking"}, {"reload-nginx"}, {"fcntl", {"F_SETFL"}}, "EINVAL", Expect::Fatal,
     "unexpected error result: Invalid argument (os error 22, EINVAL)", "", {}, "", "", false, {}, "systemctl"},
    // A larger pipe is only a speed-up, for a tool that writes a lot: the
    // kernel may refuse it.
    {{"PipeSizeRefused"}, {"reload-nginx"}, {"fcntl", {"F_SETPIPE_SZ"}}, "EPERM", Expect::SameAsClean,
     "", "", {}, "", "", false, {{"systemctl", "flood 200000\n"}}},
    {{"PollInterruptedThrice"}, {"reload-nginx"}, {"poll", {}, 1, 3}, "EINTR", Expect::SameAsClean},
    {{"WaitInterrupted"}, {"reload-nginx"}, {"wait4"}, "EINTR", Expect::SameAsClean},
    {{"WaitNoChild"}, {"reload-nginx"}, {"wait4"}, "ECHILD", Expect::Fatal,
     nginx_failed + "No child processes (os error 10, ECHILD)", "", {"systemctl"}},
    // Every write of the report is interrupted once before it goes through.
    {{"EveryStdoutWriteInterrupted"}, {"reload-nginx"}, {"write", {to_stdout}, 1, 1, true}, "EINTR",
     Expect::SameAsClean},
    {{"FirstStdoutWrite"}, {"reload-nginx"}, {"write", {to_stdout}}, "EIO", Expect::Fatal,
     "failed printing to stdout: Input/output error (os error 5)", "", {"systemctl"}},
    {{"LastStdoutWrite"}, {"reload-nginx"}, {"write", {to_stdout}, 4}, "EIO", Expect::Fatal,
     "failed printing to stdout: Input/output error (os error 5)", "status: exit code: 0\nstdout: reloaded\n\n",
     {"systemctl"}},

    // Start-up: the standard descriptors, the broken-pipe signal, the root check.
    {{"DescriptorCheckInterrupted"}, {"reload-nginx"}, {"fcntl", {"F_GETFD"}}, "EINTR", Expect::SameAsClean},
    {{"DescriptorCheckFails"}, {"reload-nginx"}, {"fcntl", {"(1<", "F_GETFD"}}, "EBADF", Expect::EndsEarly},
    {{"BrokenPipeSignalNotIgnored"}, {"reload-nginx"}, {"rt_sigaction", {"SIGPIPE", "SIG_IGN"}}, "EINVAL",
     Expect::EndsEarly},
    {{"PasswdUnreadable"}, {"reload-nginx"}, {"openat", {"\"/etc/passwd\""}}, "EMFILE", Expect::Refusal,
     "The current user does not exist.", "", {}, "",
     // Only the file: no other source that would make up an entry for root.
     "sed -i 's/^passwd:.*/passwd: files/' /etc/nsswitch.conf\n"},

    // setup-user: the hand-off and the steps around it.
    {{"ChpasswdPipeCreation"}, {"setup-user", "alice", "secret"}, {"pipe2", {}, 3}, "EMFILE", Expect::Fatal,
     "couldn't spawn chpasswd: Too many open files (os error 24)", useradd_report, {"useradd"}},
    {{"ChpasswdSpawn"}, {"setup-user", "alice", "secret"}, {"clone", {}, 2}, "EAGAIN", Expect::Fatal,
     "couldn't spawn chpasswd: Resource temporarily unavailable (os error 11)", useradd_report, {"useradd"}},
    {{"ChpasswdWriteInterrupted"}, {"setup-user", "alice", "secret"}, {"write", {"<pipe:", "alice:secret"}},
     "EINTR", Expect::SameAsClean},
    {{"ChpasswdWriteBrokenPipe"}, {"setup-user", "alice", "secret"}, {"write", {"<pipe:", "alice:secret"}},
     "EPIPE", Expect::Fatal, "couldn't write to chpasswd stdin: Broken pipe (os error 32)", useradd_report,
     {"useradd"}, "", "", false, {}, "chpasswd"},
    {{"ChownPipeCreation"}, {"setup-user", "alice", "secret"}, {"pipe2", {}, 5}, "EMFILE", Expect::Fatal,
     "Failed to chown /srv/ht/<username> to root:root: Too many open files (os error 24, EMFILE)",
     useradd_report + hand_off, {"useradd", "chpasswd"}},
    {{"ChpasswdReadInterrupted"}, {"setup-user", "alice", "secret"}, {"read", {"<pipe:", ", 1048576)"}, 3}, "EINTR",
     Expect::SameAsClean, "", "", {}, "", "", true},
    {{"ChpasswdReadFails"}, {"setup-user", "alice", "secret"}, {"read", {"<pipe:", ", 1048576)"}, 3}, "EIO",
     Expect::Fatal, "couldn't read chpasswd stdout: Input/output error (os error 5)",
     useradd_report + "sent username:password to chpasswd\n", {"useradd", "chpasswd"}, "", "", true},
    {{"ChpasswdWaitNoChild"}, {"setup-user", "alice", "secret"}, {"wait4", {}, 2}, "ECHILD", Expect::Fatal,
     "couldn't wait for chpasswd: No child processes (os error 10)", useradd_report + hand_off,
     {"useradd", "chpasswd"}, "", "", true},
    // chown has run; its report cannot be printed, so chmod and edquota never start.
    {{"ChownReportWrite"}, {"setup-user", "alice", "secret"}, {"write", {to_stdout, "\"status: "}, 2}, "EIO",
     Expect::Fatal, "failed printing to stdout: Input/output error (os error 5)", useradd_report + hand_off,
     {"useradd", "chpasswd", "chown"}},
    // Output held in the line buffer is written out after the fatal stop's report.
    {{"ChownSpawnAfterUnfinishedLine"}, {"setup-user", "alice", "secret"}, {"clone", {}, 3}, "EAGAIN",
     Expect::Fatal,
     "Failed to chown /srv/ht/<username> to root:root: Resource temporarily unavailable (os error 11, EAGAIN)",
     useradd_report + "sent username:password to chpasswd\nchpasswd responded with:\nno line feed",
     {"useradd", "chpasswd"}, "", "", false, {{"chpasswd", "stdout-text no line feed\n"}}},
    {{"ChmodSpawn"}, {"setup-user", "alice", "secret"}, {"clone", {}, 4}, "EAGAIN", Expect::Fatal,
     "Failed to chmod /srv/ht/<username> to 755: Resource temporarily unavailable (os error 11, EAGAIN)",
     useradd_report + hand_off + chown_report, {"useradd", "chpasswd", "chown"}},

    // export-tor: the copy's reads and writes.
    {{"CopyReadInterrupted"}, {"export-tor", "alice", "blog"}, {"read", {"<" + source + ">"}, 2}, "EINTR",
     Expect::SameAsClean},
    {{"CopyWriteInterrupted"}, {"export-tor", "alice", "blog"}, {"write", {"<" + temporary + ">"}},
     "EINTR", Expect::SameAsClean},
    {{"CopyModeInterrupted"}, {"export-tor", "alice", "blog"}, {"fchmod", {"0600"}}, "EINTR", Expect::SameAsClean},
    {{"CopyOwnerInterrupted"}, {"export-tor", "alice", "blog"}, {"fchown"}, "EINTR", Expect::SameAsClean},
    {{"CopySourceOpenFails"}, {"export-tor", "alice", "blog"}, {"openat", {"keys/blog>, \"hostname\""}},
     "EACCES", Expect::Fatal, "Error while copying file (fs::copy) : Permission denied (os error 13)", "", {},
     "absent\n"},
    {{"CopyDestinationOpenFails"}, {"export-tor", "alice", "blog"}, {"openat", {"ht/blog>, \"hostname\""}},
     "EACCES", Expect::Fatal, "Error while copying file (fs::copy) : Permission denied (os error 13)", "", {},
     "absent\n"},
    // A copy that fails once its new file is made leaves no partial file.
    {{"CopyModeFails"}, {"export-tor", "alice", "blog"}, {"fchmod", {"0600"}}, "EPERM", Expect::Fatal,
     "Error while copying file (fs::copy) : Operation not permitted (os error 1)", "", {}, "absent\n"},
    {{"CopyReadFails"}, {"export-tor", "alice", "blog"}, {"read", {"<" + source + ">"}, 2}, "EIO",
     Expect::Fatal, "Error while copying file (fs::copy) : Input/output error (os error 5)", "", {},
     "absent\n"},
    {{"CopyWriteNoSpace"}, {"export-tor", "alice", "blog"}, {"write", {"<" + temporary + ">"}}, "ENOSPC",
     Expect::Fatal, "Error while copying file (fs::copy) : No space left on device (os error 28)", "", {},
     "absent\n"},
    // Nor when its owner or mode cannot be set: it never took the old one's place.
    {{"CopyOwnerFails"}, {"export-tor", "alice", "blog"}, {"fchown"}, "EPERM", Expect::Fatal,
     "failed to give the copy to php-valto:ht: Operation not permitted (os error 1)", "", {}, "absent\n"},
    {{"CopyFinalModeFails"}, {"export-tor", "alice", "blog"}, {"fchmod", {"0440"}}, "EPERM", Expect::Fatal,
     "failed to set the copy's mode to 440: Operation not permitted (os error 1)", "", {}, "absent\n"},
    {{"CopyRenameFails"}, {"export-tor", "alice", "blog"}, {"renameat"}, "EACCES", Expect::Fatal,
     "Error while copying file (fs::copy) : Permission denied (os error 13)", "", {}, "absent\n"},

    // remove-user: a list of processes that could not be read to its end
    // does not mean that none runs as the user any more.
    {"ProcessListFails", {"remove-user", "alice"}, {"getdents64", {"</proc>,"}}, "EIO", Expect::Fatal,
     "couldn't read /proc: Input/output error (os error 5)", report(0, "", ""), {"usermod"}, ".removing\nalice\n",
     removal_setup},
};

bool marked(const std::string& line, const Target& t) {
    for (const std::string& mark : t.marks)
        if (line.find(mark) == std::string::npos) return false;
    return true;
}

// The number that strace's `when=` gives the target invocation; 0 if none.
int invocation(const std::vector<TraceLine>& trace, const Target& t) {
    int seen = 0, matches = 0;
    for (const TraceLine& line : trace) {
        if (line.name != t.syscall) continue;
        ++seen;
        if (marked(line.text, t) && ++matches == t.occurrence) return seen;
    }
    return 0;
}

class Injection : public harness::SandboxTest, public ::testing::WithParamInterface<Case> {
protected:
    // Each run gets its own stand-in directory, which also holds strace's trace.
    Outcome run_traced(const Case& c, const std::vector<std::string>& strace_options, const std::string& name) {
        std::string here = dir() + "/" + name, trace = here + "/trace";
        if (mkdir(here.c_str(), 0777) != 0 || chmod(here.c_str(), 0777) != 0) ADD_FAILURE() << "cannot make " << here;
        Request req;
        req.binary = "/usr/bin/strace";
        req.argv0 = "strace";
        req.args = {"-y", "-qq", "-o", trace};
        if (c.settle) req.args.insert(req.args.end(), {"-e", "inject=poll:delay_enter=400000"});
        req.args.insert(req.args.end(), strace_options.begin(), strace_options.end());
        req.args.push_back(harness::valtoadm_binary());
        req.args.insert(req.args.end(), c.args.begin(), c.args.end());
        req.standin = standins;
        add_behaviour(req);
        for (const auto& [tool, text] : c.behave) req.behave[tool] = text;
        req.env = {"ASAN_OPTIONS=detect_leaks=0"};
        // A fatal stop does not wait for chpasswd; let every stand-in finish
        // its record before the sandbox ends.
        req.after = wait_for_tools;
        req.setup = c.setup;
        if (c.args[0] == "export-tor") {
            req.setup += copy_setup;
            req.after += copy_after;
        }
        if (c.args[0] == "remove-user") req.after += removal_after;
        return harness::run_in_sandbox(req, here);
    }
};

TEST_P(Injection, FailsAsReported) {
    const Case& c = GetParam();
    const Target& t = c.target;

    // With `settle`, a slow machine can still shift the count; try again then.
    Outcome clean, hurt;
    std::vector<TraceLine> trace;
    std::vector<std::string> injected;
    for (int attempt = 1;; ++attempt) {
        std::string n = std::to_string(attempt);
        clean = run_traced(c, {}, "clean" + n);
        ASSERT_EQ(clean.exit_status, 0) << clean.err;
        ASSERT_EQ(clean.err, "");
        // The clean run is the baseline: it must itself be right.
        if (c.args[0] == "reload-nginx" && c.behave.empty()) {
            ASSERT_EQ(clean.out, reload_report);
        }
        if (c.args[0] == "export-tor") {
            ASSERT_EQ(clean.after, copy_state("php-valto:ht 440", 3893));
        }
        trace = parse_trace(harness::read_file(dir() + "/clean" + n + "/trace"));
        int index = invocation(trace, t);
        ASSERT_GT(index, 0) << "the clean run made no such " << t.syscall << " call";
        std::string when = t.every_other ? std::to_string(index) + "+2"
                           : t.count > 1 ? std::to_string(index) + ".." + std::to_string(index + t.count - 1)
                                         : std::to_string(index);
        std::string inject = "inject=" + t.syscall + ":error=" + c.error + ":when=" + when;
        hurt = run_traced(c, {"-e", "trace=" + t.syscall, "-e", inject}, "hurt" + n);
        injected.clear();
        for (const TraceLine& line : parse_trace(harness::read_file(dir() + "/hurt" + n + "/trace")))
            if (line.name == t.syscall && line.text.find("(INJECTED)") != std::string::npos)
                injected.push_back(line.text);
        if (!c.settle || attempt == 3 || (!injected.empty() && marked(injected[0], t))) break;
    }

    // The injection hit the intended calls: the first is the target, and
    // each one was hit once.
    ASSERT_FALSE(injected.empty()) << "nothing was injected";
    EXPECT_TRUE(marked(injected[0], t)) << injected[0];
    if (t.every_other) {
        int writes = 0;
        for (const TraceLine& line : trace)
            if (line.name == t.syscall && line.text.find(t.marks[0]) != std::string::npos) ++writes;
        EXPECT_EQ(static_cast<int>(injected.size()), writes);
    } else if (c.expect == Expect::SameAsClean) {
        EXPECT_EQ(static_cast<int>(injected.size()), t.count);
    }

    if (c.expect == Expect::SameAsClean) {
        EXPECT_EQ(hurt.exit_status, 0);
        EXPECT_TRUE(hurt.out == clean.out) << "clean:\n" << clean.out << "\ninjected:\n" << hurt.out;
        EXPECT_EQ(hurt.err, clean.err);
        EXPECT_EQ(hurt.tool_names(), clean.tool_names());
        EXPECT_EQ(hurt.after, clean.after);
        if (c.args[0] == "setup-user") {
            ASSERT_EQ(hurt.calls.size(), 5u);
            EXPECT_EQ(hurt.calls[1].stdin_data, "alice:secret");
        }
        return;
    }
    if (c.expect == Expect::EndsEarly) {
        EXPECT_NE(hurt.exit_status, 0);
        EXPECT_EQ(hurt.signal, 0);
    } else if (c.expect == Expect::Refusal) {
        EXPECT_EQ(hurt.exit_status, 0);
        EXPECT_EQ(hurt.err, harness::refusal(c.message));
    } else {
        EXPECT_EQ(hurt.exit_status, 101);
        EXPECT_EQ(harness::fatal_message(hurt.err), c.message) << hurt.err;
    }
    EXPECT_EQ(hurt.out, c.out);
    std::vector<std::string> ran = hurt.tool_names();
    if (!c.ended_with_it.empty() && !ran.empty() && ran.back() == c.ended_with_it) ran.pop_back();
    EXPECT_EQ(ran, c.tools);
    if (!c.after.empty()) {
        EXPECT_EQ(hurt.after, c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Syscall, Injection, ::testing::ValuesIn(cases), harness::row_name<Case>);

}  // namespace
