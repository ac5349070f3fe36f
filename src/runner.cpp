#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/layout.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "utf8.hpp"

extern char** environ;

Capture::~Capture() {
    if (data) munmap(data, capacity);
}

std::string status_text(ExitStatus status) {
    return (status.signaled ? "signal: " : "exit code: ") + std::to_string(status.value);
}

// ---- time bounds -----------------------------------------------------------

// The test copy of the command divides every bound, so that a test sees a
// tool ended at its bound; the shipped program has no way to shorten one.
#ifndef VALTOADM_TIME_DIVISOR
#define VALTOADM_TIME_DIVISOR 1
#endif

namespace {

// A tool that ignores SIGTERM, or takes its time over it, gets this long.
constexpr long long grace_ms = 5000 / VALTOADM_TIME_DIVISOR;

}  // namespace

int step_bound_seconds(std::string_view program) {
    return (program == layout::certbot ? 600 : 120) / VALTOADM_TIME_DIVISOR;
}

std::string overrun_text(std::string_view program) {
    return std::string(program) + " did not end within " + std::to_string(step_bound_seconds(program)) +
           " seconds";
}

// ---- starting --------------------------------------------------------------

int make_pipe(Pipe* p) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return errno;
    p->read = Fd(ends[0]);
    p->write = Fd(ends[1]);
    return 0;
}

namespace {

int open_null(Fd* fd) {
    int d = open_at(AT_FDCWD, "/dev/null", O_RDONLY);
    if (d < 0) return errno;
    *fd = Fd(d);
    return 0;
}

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "check the kernel's struct sigaction layout in reset_signals for this machine"
#endif

// The kernel's own struct sigaction: glibc's sigaction refuses the signals
// it keeps for itself, and the child must not run glibc's wrappers' code
// that a handler could interrupt.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};

// Everything the child does between clone and exec, made ready by the
// parent: the child shares the parent's memory, so it allocates nothing
// and makes only system calls.
struct Launch {
    const char* path;
    char* const* argv;
    char* const* envp;
    int stdio[3];
    pid_t parent;
    unsigned long to_default;  // signals the program ignores for itself, as a mask
    int error = 0;             // why the child could not exec
};

// Handlers go back to the default, as exec would do anyway, so that none
// runs in the child on the parent's memory; what the program ignores for
// itself goes back to what it inherited; the other ignores stay.
[[gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void reset_signals(const Launch* launch) {
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{}, def{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
        bool ignored = old.handler == reinterpret_cast<void*>(SIG_IGN);
        bool ours = launch->to_default & (1UL << (sig - 1));
        if ((ignored && ours) || (!ignored && old.handler != reinterpret_cast<void*>(SIG_DFL)))
            syscall(SYS_rt_sigaction, sig, &def, nullptr, sizeof def.mask);
    }
}

[[gnu::no_sanitize_address, gnu::no_sanitize_undefined]] int child_fail(Launch* launch) {
    launch->error = errno;
    syscall(SYS_exit, 127);
    return 127;
}

// A process group of its own, so that its bound reaches what it starts; the
// parent-death signal, so that it never outlives a program killed outright
// (and none at all if the parent is gone already).
[[gnu::no_sanitize_address, gnu::no_sanitize_undefined]] int child_main(void* arg) {
    Launch* launch = static_cast<Launch*>(arg);
    reset_signals(launch);
    if (syscall(SYS_setpgid, 0, 0) < 0) return child_fail(launch);
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) return child_fail(launch);
    if (syscall(SYS_getppid) != launch->parent) {
        errno = ESRCH;
        return child_fail(launch);
    }
    for (int target = 0; target < 3; ++target)
        if (launch->stdio[target] >= 0 && syscall(SYS_dup3, launch->stdio[target], target, 0) < 0)
            return child_fail(launch);
    unsigned long none = 0;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) < 0) return child_fail(launch);
    syscall(SYS_execve, launch->path, launch->argv, launch->envp);
    return child_fail(launch);
}

// The signals that the program ignores for itself but that its tools get as
// the program inherited them: SIGPIPE always at its default.
unsigned long signals_to_reset() {
    unsigned long mask = 1UL << (SIGPIPE - 1);
    for (int sig : job_control_signals)
        if (!inherited_ignored(sig)) mask |= 1UL << (sig - 1);
    return mask;
}

// clone with a stack of its own that the parent lends while it is held
// (CLONE_VFORK), as posix_spawn does; with all signals blocked around it so
// that no handler runs in the child before it has reset them.
int clone_child(Launch* launch, Tool* tool) {
    alignas(64) static char stack[64 * 1024];
    sigset_t all, before;
    sigfillset(&all);
    if (int e = pthread_sigmask(SIG_SETMASK, &all, &before)) return e;
    int pidfd = -1;
    pid_t pid = clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, launch,
                      &pidfd);
    int error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error) return error;
    tool->pid = pid;
    tool->pidfd = Fd(pidfd);
    return 0;
}

}  // namespace

int start_tool(std::string_view program, const std::vector<std::string>& arguments, Stdio stdio, Tool* tool) {
    std::string path(program);
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Launch launch = {path.c_str(), argv.data(), environ, {stdio.in, stdio.out, stdio.err}, getpid(),
                     signals_to_reset()};
    tool->next_signal_ms = monotonic_ms() + 1000LL * step_bound_seconds(program);
    if (int e = clone_child(&launch, tool)) return e;
    if (launch.error) {
        int st;
        retry([&] { return waitpid(tool->pid, &st, 0); });
        tool->pidfd.reset();
        return launch.error;
    }
    return 0;
}

// ---- following -------------------------------------------------------------

namespace {

constexpr std::size_t read_size = 1 << 20;

[[noreturn]] void unexpected(int error, std::source_location where = std::source_location::current()) {
    fatal_stop("unexpected error result: " + os_error_full(error), where);
}

// Room for one more read; only pages that reads touch become resident.
void reserve(Capture* c) {
    if (c->capacity - c->size >= read_size) return;
    std::size_t wanted = std::max(c->capacity * 2, c->size + read_size);
    void* p = c->data ? mremap(c->data, c->capacity, wanted, MREMAP_MAYMOVE)
                      : mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) unexpected(errno);
    c->data = static_cast<char*>(p);
    c->capacity = wanted;
    // Only a mapping of 2 MiB or more can hold a huge page, so a tool that
    // writes little keeps to small ones; the advice is only a hint.
    madvise(c->data, c->capacity, MADV_HUGEPAGE);
}

// A page first touched inside read(2) is faulted in while the kernel holds
// the pipe, stalling the tool's writes too. Once a tool has shown that it
// writes a lot, the next read's pages are made resident beforehand; a kernel
// without MADV_POPULATE_WRITE simply faults them in as before.
void populate_ahead(Capture* c) {
    constexpr std::size_t large = 256 * 1024;
    std::size_t end = c->size + read_size;
    if (c->size < large || c->populated >= end) return;
    std::size_t from = std::max(c->populated, c->size) & ~std::size_t{4095};
    madvise(c->data + from, end - from, MADV_POPULATE_WRITE);
    c->populated = end;
}

// A larger pipe means fewer wake-ups for a tool that writes a lot; the
// default size is fine when the kernel refuses. Most tools write a few lines,
// and pay nothing for it.
void grow_pipe_past(int fd, std::size_t before, std::size_t after) {
    constexpr std::size_t a_lot = 64 * 1024;
    if (before < a_lot && after >= a_lot) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(read_size));
}

// The text is checked as it arrives, while the tool goes on writing, so that
// the report need not go over it again. A sequence that a read cuts short is
// checked again with the bytes after it; past an ill-formed one this stops
// at once, and the report decodes from there.
void check_text(Capture* c) {
    c->well_formed += utf8_valid_prefix(c->view().substr(c->well_formed));
}

// Reads what the pipe holds now. 0 while it is open, -1 at end of file, or
// the error number.
int drain(int fd, Capture* c) {
    for (;;) {
        reserve(c);
        populate_ahead(c);
        ssize_t n = retry([&] { return read(fd, c->data + c->size, read_size); });
        if (n > 0) {
            grow_pipe_past(fd, c->size, c->size + static_cast<std::size_t>(n));
            c->size += static_cast<std::size_t>(n);
            check_text(c);
            continue;
        }
        if (n == 0) return -1;
        return errno == EAGAIN ? 0 : errno;
    }
}

// A pipe that hangs up with nothing left in it is at its end: no buffer is
// needed to learn that, which spares a tool that writes nothing a mapping
// per stream.
int drain_ready(const pollfd& ready, Capture* sink) {
    if ((ready.revents & (POLLIN | POLLHUP)) == POLLHUP) return -1;
    return drain(ready.fd, sink);
}

// At the bound the tool and its process group get SIGTERM, and a little
// later SIGKILL. The tool itself is signalled through its pidfd too, in
// case it left the group.
void signal_next(Tool* tool) {
    int sig = tool->signals_sent == 0 ? SIGTERM : SIGKILL;
    kill(-tool->pid, sig);
    syscall(SYS_pidfd_send_signal, tool->pidfd.fd, sig, nullptr, 0);
    ++tool->signals_sent;
    tool->next_signal_ms = monotonic_ms() + grace_ms;
}

int poll_timeout(const Tool& tool) {
    if (tool.signals_sent >= 2) return -1;
    return static_cast<int>(std::max(0LL, tool.next_signal_ms - monotonic_ms()));
}

int reap(const Tool& tool, ExitStatus* status) {
    int st;
    if (retry([&] { return waitpid(tool.pid, &st, 0); }) < 0) return errno;
    if (WIFSIGNALED(st))
        *status = {true, WTERMSIG(st)};
    else
        *status = {false, WEXITSTATUS(st)};
    return 0;
}

}  // namespace

// One poll loop: the pipes until each is at its end, then the tool's pidfd.
// A tool killed at its bound may have left a process outside its group that
// holds a pipe open: once the tool itself is gone, what the pipes hold is
// taken and they are given up.
Ending follow_tool(Tool* tool, Pipe* const* pipes, Capture* const* sinks, int count, ExitStatus* status) {
    Ending ending;
    pollfd fds[3];
    int open_ends = count;
    for (int i = 0; i < count; ++i)
        if (fcntl(pipes[i]->read.fd, F_SETFL, O_NONBLOCK) < 0) unexpected(errno);
    for (;;) {
        for (int i = 0; i < count; ++i) fds[i] = {pipes[i]->read.fd, POLLIN, 0};
        const bool killed = tool->signals_sent >= 2;
        fds[count] = {open_ends == 0 || killed ? tool->pidfd.fd : -1, POLLIN, 0};
        int ready = retry([&] { return poll(fds, static_cast<nfds_t>(count + 1), poll_timeout(*tool)); });
        if (ready < 0) unexpected(errno);
        if (ready == 0) {
            signal_next(tool);
            ending.overran = true;
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            int drained = drain_ready(fds[i], sinks[i]);
            if (drained > 0) {
                ending.read_error = drained;
                for (int j = 0; j < count; ++j) pipes[j]->read.reset();
                return ending;
            }
            if (drained < 0) {
                pipes[i]->read.reset();
                --open_ends;
            }
        }
        if (fds[count].fd >= 0 && fds[count].revents) {
            for (int i = 0; i < count; ++i)
                if (pipes[i]->read.fd >= 0) {
                    drain(pipes[i]->read.fd, sinks[i]);
                    pipes[i]->read.reset();
                }
            ending.wait_error = reap(*tool, status);
            return ending;
        }
    }
}

// ---- steps -----------------------------------------------------------------

int capture_tool(std::string_view program, const std::vector<std::string>& arguments, StepResult* result,
                 int input) {
    Fd null;
    Pipe out, err;
    if (input < 0) {
        if (int e = open_null(&null)) return e;
        input = null.fd;
    }
    if (int e = make_pipe(&out)) return e;
    if (int e = make_pipe(&err)) return e;
    Tool tool;
    if (int e = start_tool(program, arguments, {input, out.write.fd, err.write.fd}, &tool)) return e;
    // Only the tool, and what it starts, may hold the write ends now, so end
    // of file means they are all done with them.
    null.reset();
    out.write.reset();
    err.write.reset();
    Pipe* pipes[] = {&out, &err};
    Capture* sinks[] = {&result->out, &result->err};
    Ending ending = follow_tool(&tool, pipes, sinks, 2, &result->status);
    if (ending.read_error) unexpected(ending.read_error);
    result->overran = ending.overran;
    return ending.wait_error;
}

void run_step(std::string_view program, const std::vector<std::string>& arguments,
              std::string_view launch_failure_message, Success success, std::source_location where) {
    StepResult result;
    if (int e = capture_tool(program, arguments, &result))
        fatal_stop(std::string(launch_failure_message) + ": " + os_error_full(e), where);
    print_output(result, program, success, where);
}

namespace {

void out_write_captured(const Capture& c) {
    out_write(c.view().substr(0, c.well_formed));
    out_write_lossy(c.view().substr(c.well_formed));
}

}  // namespace

void print_output(const StepResult& result, std::string_view program, Success success,
                  std::source_location where) {
    out_write("status: " + status_text(result.status) + "\n");
    out_write("stdout: ");
    out_write_captured(result.out);
    out_write("\nstderr: ");
    out_write_captured(result.err);
    out_write("\n");
    if (result.overran) fatal_stop(overrun_text(program), where);
    if (!result.status.success()) fatal_stop("assertion failed: output.status.success()", where);
    if (success == Success::exit_zero_and_silent && result.err.size != 0)
        fatal_stop("assertion failed: output.status.success() and output.stderr.is_empty()", where);
}
