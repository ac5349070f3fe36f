// slow_reader FAST_OUT SLOW_OUT PROGRAM [ARG...]
//
// Runs PROGRAM twice with its standard output on a pipe and keeps what it
// wrote in FAST_OUT and SLOW_OUT. The first time the pipe is read as fast as
// possible. The second time the pipe holds one page, is read a page at a time,
// and PROGRAM is stopped and continued between reads: a stop signal that
// arrives while a write into a full pipe has moved some bytes makes that write
// return short, so the program must go on from where it was cut off.
//
// Prints "fast STATUS WRITES" and "slow STATUS WRITES": the exit status and the
// number of write calls (syscw of /proc/PID/io, read while PROGRAM is a
// zombie; it includes the writes of the tools PROGRAM waited for, which are
// the same in both runs). More writes in the slow run means that short writes
// happened.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "slow_reader: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

long write_calls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

void run(bool slow, const char* out_path, char** command) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) die("pipe2");
    if (slow && fcntl(p[0], F_SETPIPE_SZ, 4096) < 0) die("F_SETPIPE_SZ");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (dup2(p[1], 1) < 0) _exit(126);
        execv(command[0], command);
        _exit(127);
    }
    close(p[1]);
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(p[0], buf, slow ? 4096 : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("read");
        if (n == 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (!slow) continue;
        // Stop it, make sure it stopped, let it go on; an ended program is
        // left for the waitid below.
        if (kill(pid, SIGSTOP) == 0) {
            siginfo_t state{};
            if (waitid(P_PID, static_cast<id_t>(pid), &state, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
                state.si_code == CLD_STOPPED) {
                waitid(P_PID, static_cast<id_t>(pid), &state, WSTOPPED);
                kill(pid, SIGCONT);
            }
        }
        timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    close(p[0]);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) die("waitid");
    long writes = write_calls(pid);
    int st;
    if (waitpid(pid, &st, 0) < 0) die("waitpid");
    std::ofstream(out_path, std::ios::binary) << got;
    std::printf("%s %d %ld\n", slow ? "slow" : "fast", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st),
                writes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: slow_reader FAST_OUT SLOW_OUT PROGRAM [ARG...]\n");
        return 2;
    }
    run(false, argv[1], argv + 3);
    run(true, argv[2], argv + 3);
    return 0;
}
