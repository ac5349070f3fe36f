// peak_run STATUS PROGRAM [ARG...]
//
// Runs PROGRAM with this process's descriptors, waits for it and writes
// "EXIT SIGNAL MAXRSS_KIB MILLISECONDS\n" to STATUS: its exit code (or -1),
// the signal that ended it (or 0), its peak resident size from wait4 and the
// time it took. Exits 0 once STATUS is written.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_run STATUS PROGRAM [ARG...]\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int st;
    rusage usage{};
    while (wait4(pid, &st, 0, &usage) < 0)
        if (errno != EINTR) return 2;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 2;
    std::fprintf(out, "%d %d %ld %lld\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0,
                 usage.ru_maxrss, static_cast<long long>(ms.count()));
    return std::fclose(out) == 0 ? 0 : 2;
}
