// Running the host's tools, the program's own output streams, and the two
// ways a run ends early: a refusal (exit 0) and a fatal stop (exit 101).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

// A descriptor owned by one scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int d) : fd(d) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset();
};

// Both ends close-on-exec; the tool gets its end through dup2.
struct Pipe {
    Fd read, write;
};

// Captured bytes in one anonymous mapping, grown with mremap: the resident
// size is what was captured, and growing never copies.
struct Capture {
    char* data = nullptr;
    std::size_t size = 0, capacity = 0;
    std::size_t populated = 0;  // bytes from the start known to be resident
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();
    std::string_view view() const { return {data, size}; }
};

struct ExitStatus {
    bool signaled = false;
    int value = 0;  // exit code, or the number of the ending signal
    bool success() const { return !signaled && value == 0; }
};

struct StepResult {
    ExitStatus status;
    Capture out, err;
};

// Descriptors for a tool's standard streams; -1 leaves the program's own.
struct Stdio {
    int in = -1, out = -1, err = -1;
};

// A stop names `where`, the handler's line that ran the step, so that the
// position alone tells which step failed.
void run_step(std::string_view program, const std::vector<std::string>& arguments,
              std::string_view launch_failure_message,
              std::source_location where = std::source_location::current());
// A step without its report: the tool runs as for run_step and `result`
// gets its status and output. 0, or the error number of a start or a wait
// that failed; a pipe that cannot be read is a fatal stop.
int capture_tool(std::string_view program, const std::vector<std::string>& arguments, StepResult* result);
void print_output(const StepResult& result,
                  std::source_location where = std::source_location::current());

[[noreturn]] void refuse(std::string_view message);
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());

// Building blocks shared with the handlers that drive a tool themselves.
// Like posix_spawn, these return 0 or an error number and leave the message to
// the caller, whose wording differs from tool to tool.
int make_pipe(Pipe* pipe);
int spawn_tool(std::string_view program, const std::vector<std::string>& arguments, Stdio stdio,
               pid_t* pid);
int wait_for(pid_t pid, ExitStatus* status);
int write_all(int fd, std::string_view bytes);

std::string status_text(ExitStatus status);
std::string os_error(int error);  // "text (os error N)"

// Standard output goes through a line buffer; standard error is unbuffered.
// A failed write is a fatal stop.
void out_write(std::string_view text);
void err_write(std::string_view text);
void out_write_lossy(std::string_view bytes);
// Writes out what standard output still holds, ignoring a failure: for the end of the process.
void out_flush_at_exit();
