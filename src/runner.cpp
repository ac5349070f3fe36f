#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output.hpp"
#include "stop.hpp"
#include "utf8.hpp"

extern char** environ;

Capture::~Capture() {
    if (data) munmap(data, capacity);
}

std::string status_text(ExitStatus status) {
    return (status.signaled ? "signal: " : "exit code: ") + std::to_string(status.value);
}

// ---- starting and waiting ------------------------------------------------

namespace {

int open_null(Fd* fd) {
    int d = open_at(AT_FDCWD, "/dev/null", O_RDONLY);
    if (d < 0) return errno;
    *fd = Fd(d);
    return 0;
}

}  // namespace

int make_pipe(Pipe* p) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return errno;
    p->read = Fd(ends[0]);
    p->write = Fd(ends[1]);
    return 0;
}

namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false, have_attr = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

#if !defined(__x86_64__) && !defined(__aarch64__) && !defined(__i386__)
#error "check the kernel's struct sigaction layout in add_reserved_signals for this machine"
#endif

// glibc's posix_spawn leaves the signals it keeps for itself (those below
// SIGRTMIN) ignored in the tool unless they are in the default set, and
// sigaddset refuses them. Set their bits directly, unless the program itself
// was started with them ignored: the tool inherits what the program inherited.
void add_reserved_signals(sigset_t* set) {
    constexpr int bits = 8 * sizeof set->__val[0];
    for (int sig = 32; sig < SIGRTMIN; ++sig) {
        struct {
            void* handler;
            unsigned long flags;
            void* restorer;
            unsigned long mask;
        } current;
        if (syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) == 0 &&
            current.handler == reinterpret_cast<void*>(SIG_IGN))
            continue;
        set->__val[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
    }
}

// The tool gets an empty mask and SIGPIPE at its default, which the program
// itself ignores; other dispositions stay as the program inherited them.
int prepare(SpawnSetup* s, Stdio stdio) {
    if (int e = posix_spawn_file_actions_init(&s->actions)) return e;
    s->have_actions = true;
    const int from[3] = {stdio.in, stdio.out, stdio.err};
    for (int target = 0; target < 3; ++target)
        if (from[target] >= 0)
            if (int e = posix_spawn_file_actions_adddup2(&s->actions, from[target], target))
                return e;
    if (int e = posix_spawnattr_init(&s->attr)) return e;
    s->have_attr = true;
    sigset_t none, to_default;
    sigemptyset(&none);
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGPIPE);
    add_reserved_signals(&to_default);
    if (int e = posix_spawnattr_setsigmask(&s->attr, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&s->attr, &to_default)) return e;
    return posix_spawnattr_setflags(&s->attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

int spawn_tool(std::string_view program, const std::vector<std::string>& arguments, Stdio stdio,
               pid_t* pid) {
    SpawnSetup setup;
    if (int e = prepare(&setup, stdio)) return e;
    std::string path(program);
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
}

int wait_for(pid_t pid, ExitStatus* status) {
    int st;
    if (retry([&] { return waitpid(pid, &st, 0); }) < 0) return errno;
    if (WIFSIGNALED(st))
        *status = {true, WTERMSIG(st)};
    else
        *status = {false, WEXITSTATUS(st)};
    return 0;
}

// ---- capturing -----------------------------------------------------------

namespace {

constexpr std::size_t read_size = 1 << 20;

[[noreturn]] void unexpected(int error) {
    fatal_stop("unexpected error result: " + os_error_full(error));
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

// Reads what the pipe holds now; false at end of file.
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

bool drain(int fd, Capture* c) {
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
        if (n == 0) return false;
        if (errno == EAGAIN) return true;
        unexpected(errno);
    }
}

// A new pipe's read end has no other status flag to keep.
void prepare_read_end(int fd) {
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) unexpected(errno);
}

// A pipe that hangs up with nothing left in it is at its end: no buffer is
// needed to learn that, which spares a tool that writes nothing a mapping
// per stream.
bool at_end(const pollfd& ready, Capture* sink) {
    if ((ready.revents & (POLLIN | POLLHUP)) == POLLHUP) return true;
    return !drain(ready.fd, sink);
}

void capture_both(Pipe* out, Pipe* err, StepResult* result) {
    prepare_read_end(out->read.fd);
    prepare_read_end(err->read.fd);
    pollfd fds[2] = {{out->read.fd, POLLIN, 0}, {err->read.fd, POLLIN, 0}};
    Capture* sinks[2] = {&result->out, &result->err};
    Fd* owners[2] = {&out->read, &err->read};
    int open_ends = 2;
    while (open_ends > 0) {
        if (retry([&] { return poll(fds, 2, -1); }) < 0) unexpected(errno);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (at_end(fds[i], sinks[i])) {
                owners[i]->reset();
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
}

}  // namespace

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
    pid_t pid;
    if (int e = spawn_tool(program, arguments, {input, out.write.fd, err.write.fd}, &pid)) return e;
    // Only the tool, and what it starts, may hold the write ends now, so end
    // of file means they are all done with them.
    null.reset();
    out.write.reset();
    err.write.reset();
    capture_both(&out, &err, result);
    return wait_for(pid, &result->status);
}

void run_step(std::string_view program, const std::vector<std::string>& arguments,
              std::string_view launch_failure_message, std::source_location where) {
    StepResult result;
    if (int e = capture_tool(program, arguments, &result))
        fatal_stop(std::string(launch_failure_message) + ": " + os_error_full(e), where);
    print_output(result, where);
}

namespace {

void out_write_captured(const Capture& c) {
    out_write(c.view().substr(0, c.well_formed));
    out_write_lossy(c.view().substr(c.well_formed));
}

}  // namespace

void print_output(const StepResult& result, std::source_location where) {
    out_write("status: " + status_text(result.status) + "\n");
    out_write("stdout: ");
    out_write_captured(result.out);
    out_write("\nstderr: ");
    out_write_captured(result.err);
    out_write("\n");
    if (!result.status.success()) fatal_stop("assertion failed: output.status.success()", where);
}
