// The two ways a run ends early: a refusal (exit 0, nothing done) and a
// fatal stop (exit 101), each where it is raised.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

[[noreturn]] void refuse(std::string_view message);
// "valtoadm: fatal: MESSAGE [src/FILE.cpp:LINE:COLUMN]"
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());
// A fatal stop for a failed system call: `what` and then os_error(error).
[[noreturn]] void fatal_errno(std::string_view what, int error,
                              std::source_location where = std::source_location::current());

std::string os_error(int error);       // "text (os error N)"
std::string os_error_full(int error);  // "text (os error N, ENAME)"
