// The program's own standard output and error, and the two ways a run ends
// early, each a report on them: a refusal (exit 0, nothing done) and a
// fatal stop (exit 101), each where it is raised. A write that fails while
// a report or message is printed is itself a fatal stop.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

// All of `bytes` to `fd`; 0 or the error number. A caller may share a
// non-blocking descriptor with us: its writes wait until it takes more.
int write_all(int fd, std::string_view bytes);

// Standard output goes through a line buffer; standard error is unbuffered.
// A failed write is a fatal stop.
void out_write(std::string_view text);
void err_write(std::string_view text);
// Invalid UTF-8 as U+FFFD.
void out_write_lossy(std::string_view bytes);
// Writes out what standard output still holds, ignoring a failure: for the end of the process.
void out_flush_at_exit();

[[noreturn]] void refuse(std::string_view message);
// "valtoadm: fatal: MESSAGE [src/FILE.cpp:LINE:COLUMN]"
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());
// A fatal stop for a failed system call: `what` and then os_error(error).
[[noreturn]] void fatal_errno(std::string_view what, int error,
                              std::source_location where = std::source_location::current());

std::string os_error(int error);       // "text (os error N)"
std::string os_error_full(int error);  // "text (os error N, ENAME)"
