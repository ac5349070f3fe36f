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
#include "stop.hpp"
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
// that failed; a pipe that cannot be read is a fatal stop. `input`, when
// given, is the tool's standard input in place of the null device.
int capture_tool(std::string_view program, const std::vector<std::string>& arguments, StepResult* result,
                 int input = -1);
void print_output(const StepResult& result,
                  std::source_location where = std::source_location::current());

// Building blocks shared with the handlers that drive a tool themselves.
// Like posix_spawn, these return 0 or an error number and leave the message to
// the caller, whose wording differs from tool to tool.
int make_pipe(Pipe* pipe);
int spawn_tool(std::string_view program, const std::vector<std::string>& arguments, Stdio stdio,
               pid_t* pid);
int wait_for(pid_t pid, ExitStatus* status);

std::string status_text(ExitStatus status);
