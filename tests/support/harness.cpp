/*
 * Runs a binary inside the sandbox script and gathers what it did: exit status or signal, output
 * text, tool runs and the after script's report. The fixture makes a fresh directory for each
 * test, and that directory is the shared state: scripts are written there before the fork, and the
 * log and after.out are read back once the child is reaped. In between, the parent feeds standard
 * input and drains the output pipes until they close or the deadline passes. The log parser then
 * turns the log's text into one record per tool run.
 */
#include "harness.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

std::string valtoadm_binary() { return VALTOADM_BINARY; }
std::string standin_program() { return VALTOADM_STANDIN_PROGRAM; }
std::string sandbox_script() { return VALTOADM_SANDBOX; }

std::vector<std::string> ToolCall::argv() const {
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// A path without a slash comes back whole, because npos + 1 wraps to 0.
std::string ToolCall::name() const { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> Outcome::tool_names() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.name());
    return names;
}

std::string report(int exit_code, const std::string& out, const std::string& err) {
    return "status: exit code: " + std::to_string(exit_code) + "\nstdout: " + out + "\nstderr: " + err + "\n";
}

std::string signal_report(int signal, const std::string& out, const std::string& err) {
    return "status: signal: " + std::to_string(signal) + "\nstdout: " + out + "\nstderr: " + err + "\n";
}

std::string refusal(const std::string& message) { return "error: " + message + "\n"; }

std::optional<std::string> fatal_message(const std::string& err) {
    const std::string head = "valtoadm: fatal: ";
    // The size test keeps head and tail from overlapping and guards the subtraction of 2.
    if (err.rfind(head, 0) != 0 || err.size() < head.size() + 2 || err.compare(err.size() - 2, 2, "]\n") != 0)
        return std::nullopt;
    // Searching from the end lets the message itself contain " [src/". The head ends in a space,
    // so with no message the match can start inside it; the range check then stops the final
    // subtraction from wrapping.
    std::size_t at = err.rfind(" [src/");
    if (at == std::string::npos || at < head.size()) return std::nullopt;
    // "src/FILE.cpp:LINE:COL"
    std::string where = err.substr(at + 2, err.size() - 2 - (at + 2));
    // For "src/copy.cpp:12:5" the last colon is at 15 and the one before it at 12, so the digits
    // are "5" and "12", and the four characters before index 12 are ".cpp".
    std::size_t col = where.rfind(':');
    std::size_t line = col == std::string::npos ? col : where.rfind(':', col - 1);
    auto digits = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (line == std::string::npos || !digits(where.substr(col + 1)) || !digits(where.substr(line + 1, col - line - 1)) ||
        line < 4 || where.compare(line - 4, 4, ".cpp") != 0 || where.find('\n') != std::string::npos)
        return std::nullopt;
    return err.substr(head.size(), at - head.size());
}

std::string flood_pattern(std::size_t bytes, bool upper) {
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((upper ? 'A' : 'a') + i % 26);
    return s;
}

// A file that cannot be opened reads as an empty string. run_in_sandbox relies on this when a run
// left no after.out or no log.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings out errors that buffering would otherwise delay until the destructor,
    // where they would go unnoticed. A failed open is caught here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

namespace {

// NUL ends an item rather than separating two, so "a", NUL, NUL, "b", NUL gives "a", "" and "b"
// with no empty item at the end. A last item without its NUL is still kept.
std::vector<std::string> split_nul(const std::string& raw) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\0', pos);
        if (end == std::string::npos) end = raw.size();
        parts.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

std::uint64_t mask(const std::string& hex) { return hex.empty() ? 0 : std::stoull(hex, nullptr, 16); }

}  // namespace

// Each record is the line "record", then fields, then the line "end". A field is a head such as
// "arg 5", a newline, exactly five bytes such as "alice", and another newline. Because lengths are
// given, values may hold newlines or NULs. Empty text gives no calls; malformed text throws.
std::vector<ToolCall> parse_log(const std::string& text) {
    std::vector<ToolCall> calls;
    std::size_t pos = 0;
    // This must not return: the code after each check goes on as if the check had passed.
    auto fail = [&](const std::string& why) {
        throw std::runtime_error("stand-in log, offset " + std::to_string(pos) + ": " + why);
    };
    auto line = [&]() {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) fail("unterminated line");
        std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        return l;
    };
    while (pos < text.size()) {
        if (line() != "record") fail("expected a record");
        ToolCall c;
        for (std::string head = line(); head != "end"; head = line()) {
            std::size_t sp = head.find(' ');
            if (sp == std::string::npos) fail("bad field head '" + head + "'");
            std::string key = head.substr(0, sp);
            std::size_t len = std::stoul(head.substr(sp + 1));
            if (pos + len + 1 > text.size() || text[pos + len] != '\n') fail("short field " + key);
            std::string v = text.substr(pos, len);
            pos += len + 1;
            // Repeated arg and env fields accumulate in log order, while a repeated scalar keeps
            // its last value. An unknown key stops the parse, so a new log field needs a branch
            // here as well.
            if (key == "seq") c.seq = std::stoi(v);
            else if (key == "path") c.path = v;
            else if (key == "exe") c.exe = v;
            else if (key == "arg") c.args.push_back(v);
            else if (key == "stdin") c.stdin_data = v;
            else if (key == "stdin-eof") c.stdin_eof = v == "1";
            else if (key == "fd") c.fds[std::stoi(v)] = v.substr(v.find(' ') + 1);
            else if (key == "sigblk") c.sig_blocked = mask(v);
            else if (key == "sigign") c.sig_ignored = mask(v);
            else if (key == "cwd") c.cwd = v;
            else if (key == "env") c.env.push_back(v);
            else if (key == "uid") c.uid = static_cast<uid_t>(std::stoul(v));
            else if (key == "euid") c.euid = static_cast<uid_t>(std::stoul(v));
            else if (key == "gid") c.gid = static_cast<gid_t>(std::stoul(v));
            else if (key == "egid") c.egid = static_cast<gid_t>(std::stoul(v));
            else if (key == "pid") c.pid = std::stoi(v);
            else if (key == "pgid") c.pgid = std::stoi(v);
            else if (key == "ppid") c.ppid = std::stoi(v);
            else if (key == "parent-pgid") c.parent_pgid = std::stoi(v);
            else if (key == "parent-cmdline") c.parent_cmdline = split_nul(v);
            else if (key == "parent-environ") c.parent_environ = split_nul(v);
            else if (key == "parent-cwd") c.parent_cwd = v;
            else if (key == "parent-sigblk") c.parent_sig_blocked = mask(v);
            else if (key == "parent-sigign") c.parent_sig_ignored = mask(v);
            else fail("unknown field " + key);
        }
        calls.push_back(std::move(c));
    }
    return calls;
}

namespace {

// The script that the sandbox runs: $1 binary, $2 argv[0], then the arguments.
std::string inner_script(const Request& req) {
    std::string s = "d=$STANDIN_DIR; bin=$1; argv0=$2; shift 2\n";
    // The setuid bit goes on a copy in its own tmpfs, leaving the built binary unchanged. This
    // step replaces argv0 with the copy's path and starts setup.out afresh; the setup script below
    // appends to it. Exit 125 tells run_in_sandbox that preparation failed.
    if (req.setuid_copy)
        s += "{ mkdir /run/valtoadm-setuid && mount -t tmpfs -o mode=755 setuid /run/valtoadm-setuid &&\n"
             "  cp \"$bin\" /run/valtoadm-setuid/valtoadm && chmod 4755 /run/valtoadm-setuid/valtoadm; }"
             " </dev/null >\"$d/setup.out\" 2>&1 || exit 125\n"
             "bin=/run/valtoadm-setuid/valtoadm; argv0=$bin\n";
    if (!req.setup.empty())
        s += "bash \"$d/setup.sh\" </dev/null >>\"$d/setup.out\" 2>&1 || exit 125\n";
    // An explicit user wins over as_nobody. The setpriv form has no way to set argument zero, so
    // argv0 takes effect only when no user is chosen.
    std::string user = req.as_nobody && req.user.empty() ? "nobody" : req.user;
    std::string command = user.empty() ? "exec -a \"$argv0\" \"$bin\" \"$@\""
                                       : "setpriv --reuid=" + user + " --regid=" + req.group +
                                             " --clear-groups -- \"$bin\" \"$@\"";
    // Without an after script, exec lets the program replace bash, so no shell stands between it
    // and the sandbox. With one, bash has to survive, so the command runs in a subshell and exec
    // replaces only that.
    if (req.after.empty()) return s + (user.empty() ? "" : "exec ") + command + "\n";
    // bash would report a binary ended by a signal on its standard error,
    // which is the binary's too; it says so to /dev/null instead.
    if (req.err == Output::Closed) s += "(" + command + ")\n";
    else s += "exec {e}>&2 2>/dev/null\n(exec 2>&$e {e}>&-; " + command + ")\n";
    // The status is saved before the after script can overwrite it, so that script's own result is
    // dropped. A program killed by a signal shows up here as 128 plus the signal number.
    return s + "status=$?\nbash \"$d/after.sh\" </dev/null >\"$d/after.out\" 2>&1\nexit $status\n";
}

// Owns one descriptor, with -1 for none. Copying is disabled so that no descriptor is closed
// twice. Code that assigns fd directly must start from an empty object, since the assignment does
// not close an earlier descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    // Close-on-exec keeps these ends out of the executed program; the dup2 copies made in the
    // child do not carry the flag.
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    read_end.fd = p[0];
    write_end.fd = p[1];
}

int open_or_throw(const char* path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("open ") + path + ": " + std::strerror(errno));
    return fd;
}

// The child's end of one standard stream; -1 means "leave it closed".
int output_end(Output mode, Fd& ours, Fd& theirs) {
    // Only Pipe fills `ours`. In the other modes the read loop has nothing to watch for this
    // stream, and its text in the Outcome stays empty.
    switch (mode) {
    case Output::Pipe:
        make_pipe(ours, theirs);
        return theirs.fd;
    case Output::BrokenPipe: {
        Fd reader;
        make_pipe(reader, theirs);
        return theirs.fd;  // reader closes here: the pipe has no reader left
    }
    // Opening /dev/full succeeds, but writes to it fail with ENOSPC.
    case Output::DevFull:
        theirs.fd = open_or_throw("/dev/full", O_WRONLY);
        return theirs.fd;
    case Output::DevNull:
        theirs.fd = open_or_throw("/dev/null", O_WRONLY);
        return theirs.fd;
    case Output::Closed:
        break;
    }
    return -1;
}

// The test's own environment is not passed on, apart from the sanitizer options, so results do not
// depend on the caller's shell.
std::vector<std::string> base_environment(const std::string& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                    "STANDIN_DIR=" + dir};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    for (const auto& e : extra) {
        // The name keeps its "=", so "HOME=/tmp" removes "HOME=/root" but not a variable whose
        // name merely starts with HOME. A later extra replaces an earlier one of the same name.
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
        env.push_back(e);
    }
    return env;
}

// The pointers refer to the strings in `v`, which must stay alive and unchanged until execve. The
// closing null is the terminator execve requires.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Outcome run_in_sandbox(const Request& req, const std::string& dir) {
    signal(SIGPIPE, SIG_IGN);  // writing stdin data to a program that has gone must not end the test
    for (const auto& [name, text] : req.behave) {
        // Repeated for each entry; EEXIST is harmless, and a directory that really could not be
        // made shows up as an exception from write_file.
        mkdir((dir + "/behave").c_str(), 0755);
        write_file(dir + "/behave/" + name, text);
    }
    if (!req.setup.empty()) write_file(dir + "/setup.sh", req.setup);
    if (!req.after.empty()) write_file(dir + "/after.sh", req.after);

    std::vector<std::string> argv = {sandbox_script(), "--standin-program", standin_program()};
    for (const auto& p : req.standin) argv.insert(argv.end(), {"--standin", p});
    for (const auto& p : req.real) argv.insert(argv.end(), {"--real", p});
    for (const auto& p : req.hide) argv.insert(argv.end(), {"--hide", p});
    std::string binary = req.binary.empty() ? valtoadm_binary() : req.binary;
    // The word after the script becomes bash's $0, which makes the binary $1 and argv0 $2, as
    // inner_script expects.
    argv.insert(argv.end(), {"--", "/bin/bash", "-c", inner_script(req), "valtoadm-run", binary, req.argv0.value_or(binary)});
    argv.insert(argv.end(), req.args.begin(), req.args.end());
    std::vector<std::string> env = base_environment(dir, req.env);
    // Built before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> c_argv = c_strings(argv), c_env = c_strings(env);
    std::string cwd = req.cwd.empty() ? dir : req.cwd;

    Fd in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
    int child_fd[3] = {-1, -1, -1};
    if (req.in == Input::DevNull) child_fd[0] = in_theirs.fd = open_or_throw("/dev/null", O_RDONLY);
    if (req.in == Input::Data) {
        make_pipe(in_theirs, in_ours);
        child_fd[0] = in_theirs.fd;
    }
    child_fd[1] = output_end(req.out, out_ours, out_theirs);
    child_fd[2] = output_end(req.err, err_ours, err_theirs);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        for (int target = 0; target < 3; ++target)
            if (child_fd[target] >= 0 && dup2(child_fd[target], target) < 0) _exit(126);
        // Runs after the dup2 calls, which still need the originals, and before the requested
        // descriptors are opened. Descriptors the test process happens to hold therefore do not
        // reach the program.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        for (int target = 0; target < 3; ++target)
            if (child_fd[target] < 0) close(target);
        // open takes the lowest free number, which may already be the target. If not, the
        // temporary one is closed: with standard input closed, open returns 0, dup2 copies it to
        // 5, say, and closing 0 leaves standard input closed again.
        for (int target : req.inherit_fds) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0 || (fd != target && (dup2(fd, target) < 0 || close(fd) < 0))) _exit(126);
        }
        // Ignored signals stay ignored across execve, so the SIGPIPE setting made above for the
        // test must be undone here. The requested ones follow, so a request can still ask for
        // SIGPIPE to be ignored.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        for (int sig : req.ignore_signals) sigaction(sig, &ign, nullptr);
        // The signal mask also survives execve; setting it outright discards whatever the test
        // process had blocked. SIGKILL cannot be blocked, so the timeout still works with a full
        // mask.
        sigset_t set;
        if (req.block_signals) sigfillset(&set);
        else sigemptyset(&set);
        sigprocmask(SIG_SETMASK, &set, nullptr);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends; while it held a write end, the output
    // pipes would never report end of file.
    in_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();

    Outcome run;
    std::size_t written = 0;
    // With no data to send, closing at once gives the program an immediate end of file.
    if (in_ours.fd >= 0 && req.stdin_data.empty()) in_ours.reset();
    // One deadline covers the whole exchange; each poll gets only the time that is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(req.timeout_seconds);
    bool timed_out = false;
    // Both outputs are drained as text arrives, so filling one does not stall the program while
    // the other is read. An output pipe ends only when its last writer closes it, so a background
    // process that keeps one open prolongs the loop.
    while (out_ours.fd >= 0 || err_ours.fd >= 0 || in_ours.fd >= 0) {
        pollfd p[3];
        int n = 0;
        if (out_ours.fd >= 0) p[n++] = {out_ours.fd, POLLIN, 0};
        if (err_ours.fd >= 0) p[n++] = {err_ours.fd, POLLIN, 0};
        if (in_ours.fd >= 0) p[n++] = {in_ours.fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int r = left.count() > 0 ? poll(p, n, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = true;
            kill(pid, SIGKILL);  // the sandbox's unshare; --kill-child ends the namespace with it
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors are reported without being asked for, so a closed pipe gets past
            // this test and is noticed by the read or write below.
            if (p[i].revents == 0) continue;
            if (p[i].fd == in_ours.fd) {
                ssize_t w = write(in_ours.fd, req.stdin_data.data() + written, req.stdin_data.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A program that stops reading early gives EPIPE here, which just ends the feeding
                // and is not a test failure.
                if (w < 0 && errno != EINTR && errno != EAGAIN) in_ours.reset();
                if (written == req.stdin_data.size()) in_ours.reset();
                continue;
            }
            char buf[65536];
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            bool is_out = p[i].fd == out_ours.fd;
            if (got <= 0) (is_out ? out_ours : err_ours).reset();
            else (is_out ? run.out : run.err).append(buf, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    // Also reaps the child after a timeout kill; a wait interrupted by a signal is simply
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) ADD_FAILURE() << "the sandbox ran longer than " << req.timeout_seconds << " s and was killed";

    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        // Covers 129 to 192, signals 1 to 64: 137 becomes signal 9, while 101 stays an ordinary
        // exit status.
        if (code > 128 && code < 128 + 65) run.signal = code - 128;  // bash's way of saying "killed by"
        else run.exit_status = code;
        // A failed preparation is recorded as a test failure along with the setup output, so it is
        // not mistaken for the program's own result.
        if (code == 125)
            ADD_FAILURE() << "the sandbox or the request's setup failed:\n" << run.err << read_file(dir + "/setup.out");
    } else {
        // The direct child itself died from a signal, as it does after the timeout kill.
        run.signal = WTERMSIG(status);
    }
    run.after = read_file(dir + "/after.out");
    run.calls = parse_log(read_file(dir + "/log"));
    return run;
}

namespace {
// remove handles both files and empty directories. A nonzero result stops the walk and leaves the
// rest in place.
int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }
}  // namespace

void SandboxTest::SetUp() {
    char name[] = "/tmp/valtoadm-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    // Stored before the next assertion, so that TearDown still removes the directory if chmod
    // fails. mkdtemp creates it for its owner alone, which is why the mode has to be widened.
    dir_ = name;
    // Stand-ins run as whatever user the program runs them as; let every one log.
    ASSERT_EQ(chmod(name, 0777), 0);
}

void SandboxTest::TearDown() {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS removes links themselves instead of following them. An empty dir_ means SetUp made
    // no directory. Setting the variable to any value, even an empty one, keeps the files for
    // inspection.
    if (!dir_.empty() && std::getenv("VALTOADM_KEEP_TEST_DIR") == nullptr)
        nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace harness
