// The program's own standard output and error.
#pragma once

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
