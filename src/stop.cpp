/*
 * Words system errors and ends a run early: either kind of stop records its outcome in the journal
 * first, then reports the message, flushes output and exits.
 */
#include "stop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "journal.hpp"
#include "output.hpp"

std::string os_error(int error) {
    const char* text = strerrordesc_np(error);
    std::string s = text ? text : "Unknown error";
    return s + " (os error " + std::to_string(error) + ")";
}

// What a launch or wait failure reports: the error's kind as well.
std::string os_error_full(int error) {
    const char* name = strerrorname_np(error);
    std::string s = os_error(error);
    // Goes in before the closing parenthesis: "(os error 2)" becomes "(os error 2, ENOENT)".
    s.insert(s.size() - 1, std::string(", ") + (name ? name : "unknown kind"));
    return s;
}

void refuse(std::string_view message) {
    journal_end(Outcome::refused, message);
    err_write(std::string("error: ").append(message).append("\n"));
    out_flush_at_exit();
    // std::exit does not unwind the stack: destructors of the callers' local objects do not run.
    std::exit(0);
}

void fatal_stop(std::string_view message, std::source_location where) {
    std::string report = "valtoadm: fatal: ";
    report.append(message).append(" [").append(where.file_name()).append(":");
    report.append(std::to_string(where.line())).append(":");
    report.append(std::to_string(where.column())).append("]\n");
    journal_end(Outcome::stopped, message);
    write_all(2, report);
    out_flush_at_exit();
    std::exit(101);
}


void fatal_errno(std::string_view what, int error, std::source_location where) {
    // Hands `where` on, so that the report names the caller's line and not this one.
    fatal_stop(std::string(what).append(os_error(error)), where);
}
