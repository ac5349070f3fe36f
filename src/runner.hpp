// Running the host's tools as steps: starting, capturing both streams,
// waiting, and the result report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "system.hpp"

// Both ends close-on-exec; the tool gets its end through dup2.
struct Pipe {
    Fd read, write;
};

// Captured bytes in one anonymous mapping, grown with mremap: the resident
// size is what was captured, and growing never copies. Huge pages, where the
// kernel gives them, make a large capture cost far fewer faults.
struct Capture {
    char* data = nullptr;
    std::size_t size = 0, capacity = 0;
    std::size_t populated = 0;  // bytes from the start known to be resident
    std::size_t well_formed = 0;  // bytes from the start known to be well-formed UTF-8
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
    bool overran = false;  // ended by the program at its time bound
};

// Descriptors for a tool's standard streams; -1 leaves the program's own.
struct Stdio {
    int in = -1, out = -1, err = -1;
};

// What a tool is given before it is ended: certbot talks to a certificate
// authority that may take minutes, every other tool works on local files.
int step_bound_seconds(std::string_view program);

// A started tool. It runs in a process group of its own, so that at its
// bound the processes it started are ended with it, and it is killed should
// the program end before it, however the program ends.
struct Tool {
    pid_t pid = -1;
    Fd pidfd;
    long long next_signal_ms = 0;  // monotonic time of the next signal it gets
    int signals_sent = 0;          // SIGTERM at the bound, SIGKILL a little later
};

// How following a tool ended, for the caller's own words.
struct Ending {
    int read_error = 0;  // a pipe could not be read: the tool was not waited for
    int wait_error = 0;
    bool overran = false;
};

// Like posix_spawn, 0 or an error number, and the message is the caller's.
int start_tool(std::string_view program, const std::vector<std::string>& arguments, Stdio stdio, Tool* tool);
// Reads each pipe to its end into its capture, then waits for the tool,
// within the tool's bound; the pipes are closed by then.
Ending follow_tool(Tool* tool, Pipe* const* pipes, Capture* const* sinks, int count, ExitStatus* status);
int make_pipe(Pipe* pipe);

// When a step counts as done. edquota reports a quota file it cannot use,
// and usermod a password it will not unlock, on standard error, and both
// still exit 0.
enum class Success { exit_zero, exit_zero_and_silent };

// A stop names `where`, the handler's line that ran the step, so that the
// position alone tells which step failed.
void run_step(std::string_view program, const std::vector<std::string>& arguments,
              std::string_view launch_failure_message, Success success = Success::exit_zero,
              std::source_location where = std::source_location::current());
// A step without its report: the tool runs as for run_step and `result`
// gets its status and output. 0, or the error number of a start or a wait
// that failed; a pipe that cannot be read is a fatal stop. `input`, when
// given, is the tool's standard input in place of the null device.
int capture_tool(std::string_view program, const std::vector<std::string>& arguments, StepResult* result,
                 int input = -1);
void print_output(const StepResult& result, std::string_view program, Success success = Success::exit_zero,
                  std::source_location where = std::source_location::current());

std::string status_text(ExitStatus status);
// "PROGRAM did not end within N seconds"
std::string overrun_text(std::string_view program);
