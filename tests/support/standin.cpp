// standin: one small program that tools/sandbox binds over host tools which
// cannot run here (systemctl without systemd, edquota without quota support)
// and over any tool a test wants to observe or to make misbehave.
//
// Without STANDIN_DIR in its environment it prints one line,
//   stand-in for PROGRAM: ARGS (the real tool cannot run here)
// and exits 0.
//
// With STANDIN_DIR=DIR it first takes the Nth turn of its tool name (N counts
// the runs of that base name of argv[0] under DIR, from 1), reads its standard
// input to end of file (waiting at most 5 s for it), appends one record to
// DIR/log and then follows DIR/behave/NAME.N, or DIR/behave/NAME when there is
// no such file (no file at all: print nothing, exit 0).
//
// Log record (every value is length-prefixed, so any bytes are safe):
//   "record\n", then fields "KEY LENGTH\n" + LENGTH bytes + "\n", then "end\n".
//   Keys: seq, path (argv[0]), exe, arg (once per argument after argv[0], in
//   order), stdin, stdin-eof ("1"/"0"), fd (once per open descriptor, "N TARGET"),
//   sigblk, sigign (hex masks from /proc/self/status), cwd, env (once per
//   entry), uid, euid, gid, egid, pid, pgid, ppid, parent-pgid, parent-cmdline,
//   parent-environ (both raw, NUL-separated), parent-cwd, parent-sigblk,
//   parent-sigign. tests/support/harness.cpp parses it.
//
// Behaviour file: one directive per line, run in order; blank lines and lines
// starting with '#' are skipped.
//   stdout-hex HEX / stderr-hex HEX     write these bytes
//   stdout-text TEXT / stderr-text TEXT write TEXT (\n \t \\ \xHH understood)
//   stdout-file PATH / stderr-file PATH write the file's content
//   flood BYTES     write BYTES to stdout and BYTES to stderr in alternating
//                   4096-byte chunks; byte i is 'a'+i%26 on stdout, 'A'+i%26
//                   on stderr, so a runner that drains one pipe only blocks
//   detach [N]      fork; the stand-in exits N (default 0) at once, the child
//                   keeps stdout and stderr and runs the remaining lines
//   setsid          leave the process group (after detach): a session of its own
//   ignore-signal N ignore signal N from here on
//   touch PATH      create an empty file (tell a test "I am running")
//   write-file PATH HEX   create or replace PATH with these bytes
//   write-after OPTION HEX   the same for the path in the argument after OPTION
//                   (openssl's -keyout and -out, say)
//   wait-file PATH  block until PATH exists
//   sleep SECONDS   (fractions allowed)
//   close-stdin / close-stdout / close-stderr
//   stdin-ignore    anywhere in the file: leave standard input unread
//   signal N        end by signal N; for a core-dumping signal a core is
//                   allowed (and lands in DIR) only when the kernel's
//                   core_pattern is a plain file name
//   exit N          exit with N now (the default at the end is 0)
//
// Built without sanitizers: it must behave like a plain host tool (its own
// descriptors, signal dispositions and a real SIGSEGV).

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::string line = "standin: " + what + ": " + std::strerror(errno) + "\n";
    (void)!write(2, line.data(), line.size());
    _exit(99);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("write to descriptor " + std::to_string(fd));
        done += static_cast<std::size_t>(n);
    }
}

// Whole file, or empty when it cannot be read (a parent may be gone already).
std::string slurp(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string status_field(const std::string& status, const std::string& key) {
    std::size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return {};
    at = status.find_first_not_of(" \t", at + key.size() + 2);
    return status.substr(at, status.find('\n', at) - at);
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char c = text[++i];
        if (c == 'n') out.push_back('\n');
        else if (c == 't') out.push_back('\t');
        else if (c == 'x' && i + 2 < text.size()) {
            out += unhex(text.substr(i + 1, 2));
            i += 2;
        } else out.push_back(c);
    }
    return out;
}

void field(std::string& rec, const std::string& key, const std::string& value) {
    rec += key + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

void flood(long bytes) {
    const long chunk = 4096;
    std::string buf;
    for (long at = 0; at < bytes; at += chunk) {
        long n = std::min(chunk, bytes - at);
        for (int fd : {1, 2}) {
            buf.clear();
            for (long i = at; i < at + n; ++i)
                buf.push_back(static_cast<char>((fd == 1 ? 'a' : 'A') + i % 26));
            write_all(fd, buf);
        }
    }
}

[[noreturn]] void end_by_signal(int sig, const std::string& dir) {
    std::string pattern = slurp("/proc/sys/kernel/core_pattern");
    bool plain_name = !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
    struct rlimit core = {0, 0};
    if (plain_name) {
        core.rlim_cur = core.rlim_max = 64L << 20;
        if (chdir(dir.c_str()) != 0) die("chdir " + dir);
    }
    setrlimit(RLIMIT_CORE, &core);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    if (sig == SIGSEGV) {  // a real fault, should raise() be intercepted somehow
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    _exit(98);
}

void write_file(const std::string& path, const std::string& hex) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    write_all(fd, unhex(hex));
    close(fd);
}

// The argument after the first `option`, or nothing.
std::string argument_after(const std::vector<std::string>& args, const std::string& option) {
    auto at = std::find(args.begin(), args.end(), option);
    return at == args.end() || at + 1 == args.end() ? "" : *(at + 1);
}

int run_behaviour(const std::string& text, const std::string& dir, const std::vector<std::string>& args) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty() || line[0] == '#') continue;
        std::size_t sp = line.find(' ');
        std::string verb = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (verb == "stdout-hex") write_all(1, unhex(arg));
        else if (verb == "stderr-hex") write_all(2, unhex(arg));
        else if (verb == "stdout-text") write_all(1, unescape(arg));
        else if (verb == "stderr-text") write_all(2, unescape(arg));
        else if (verb == "stdout-file") write_all(1, slurp(arg));
        else if (verb == "stderr-file") write_all(2, slurp(arg));
        else if (verb == "flood") flood(std::stol(arg));
        else if (verb == "detach") {
            pid_t pid = fork();
            if (pid < 0) die("fork");
            if (pid > 0) _exit(arg.empty() ? 0 : std::stoi(arg));
        } else if (verb == "touch" || verb == "write-file") {
            std::string path = arg.substr(0, arg.find(' '));
            write_file(path, verb == "write-file" && path.size() < arg.size() ? arg.substr(path.size() + 1) : "");
        } else if (verb == "setsid") {
            if (setsid() < 0) die("setsid");
        } else if (verb == "ignore-signal") {
            signal(std::stoi(arg), SIG_IGN);
        } else if (verb == "write-after") {
            std::string option = arg.substr(0, arg.find(' '));
            std::string path = argument_after(args, option);
            if (path.empty()) die("no argument after " + option);
            write_file(path, option.size() < arg.size() ? arg.substr(option.size() + 1) : "");
        } else if (verb == "wait-file") {
            while (access(arg.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(arg)));
        } else if (verb == "close-stdin") close(0);
        else if (verb == "close-stdout") close(1);
        else if (verb == "close-stderr") close(2);
        else if (verb == "stdin-ignore") {
        } else if (verb == "signal") end_by_signal(std::stoi(arg), dir);
        else if (verb == "exit") return std::stoi(arg);
        else {
            errno = EINVAL;
            die("unknown behaviour line '" + line + "'");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors first, before this program opens any of its own.
    std::vector<std::string> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
            fds.push_back(std::string(e->d_name) + " " + link_target(std::string("/proc/self/fd/") + e->d_name));
        }
        closedir(d);
    }
    std::string self_status = slurp("/proc/self/status");

    const char* dir_env = std::getenv("STANDIN_DIR");
    if (dir_env == nullptr) {
        std::string line = std::string("stand-in for ") + argv[0] + ":";
        for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
        line += " (the real tool cannot run here)\n";
        write_all(1, line);
        return 0;
    }
    const std::string dir = dir_env;
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);

    int log = open((dir + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (log < 0) die("open " + dir + "/log");
    if (flock(log, LOCK_EX) != 0) die("lock the log");
    std::string count_path = dir + "/.count-" + name;
    int seq = std::atoi(slurp(count_path).c_str()) + 1;
    {
        int fd = open(count_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) die("open " + count_path);
        write_all(fd, std::to_string(seq));
        close(fd);
    }
    flock(log, LOCK_UN);

    std::string behave_path = dir + "/behave/" + name + "." + std::to_string(seq);
    if (access(behave_path.c_str(), F_OK) != 0) behave_path = dir + "/behave/" + name;
    std::string behaviour = slurp(behave_path);

    std::string input;
    bool eof = false;
    bool read_stdin = ("\n" + behaviour).find("\nstdin-ignore") == std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_stdin && !eof) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {0, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[8192];
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = n == 0;
            break;
        }
        input.append(buf, static_cast<std::size_t>(n));
    }

    pid_t ppid = getppid();
    std::string parent = "/proc/" + std::to_string(ppid);
    std::string parent_status = slurp(parent + "/status");
    char cwd[4096];
    std::string rec = "record\n";
    field(rec, "seq", std::to_string(seq));
    field(rec, "path", argv[0]);
    field(rec, "exe", link_target("/proc/self/exe"));
    for (int i = 1; i < argc; ++i) field(rec, "arg", argv[i]);
    field(rec, "stdin", input);
    field(rec, "stdin-eof", eof ? "1" : "0");
    for (const auto& fd : fds) field(rec, "fd", fd);
    field(rec, "sigblk", status_field(self_status, "SigBlk"));
    field(rec, "sigign", status_field(self_status, "SigIgn"));
    field(rec, "cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
    for (char** e = environ; *e; ++e) field(rec, "env", *e);
    field(rec, "uid", std::to_string(getuid()));
    field(rec, "euid", std::to_string(geteuid()));
    field(rec, "gid", std::to_string(getgid()));
    field(rec, "egid", std::to_string(getegid()));
    field(rec, "pid", std::to_string(getpid()));
    field(rec, "pgid", std::to_string(getpgrp()));
    field(rec, "ppid", std::to_string(ppid));
    field(rec, "parent-pgid", std::to_string(getpgid(ppid)));
    field(rec, "parent-cmdline", slurp(parent + "/cmdline"));
    field(rec, "parent-environ", slurp(parent + "/environ"));
    field(rec, "parent-cwd", link_target(parent + "/cwd"));
    field(rec, "parent-sigblk", status_field(parent_status, "SigBlk"));
    field(rec, "parent-sigign", status_field(parent_status, "SigIgn"));
    rec += "end\n";
    if (flock(log, LOCK_EX) != 0) die("lock the log");
    write_all(log, rec);
    close(log);

    return run_behaviour(behaviour, dir, std::vector<std::string>(argv + 1, argv + argc));
}
