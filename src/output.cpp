#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "journal.hpp"
#include "system.hpp"
#include "utf8.hpp"

// A caller may share a non-blocking descriptor with us: wait until it takes
// more instead of failing.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = retry([&] { return write(fd, bytes.data(), bytes.size()); });
        if (n < 0) {
            if (errno != EAGAIN) return errno;
            pollfd ready = {fd, POLLOUT, 0};
            if (retry([&] { return poll(&ready, 1, -1); }) < 0) return errno;
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

char out_buffer[1024];
std::size_t out_used;

void write_or_stop(int fd, std::string_view bytes, const char* stream) {
    if (int e = write_all(fd, bytes))
        fatal_stop(std::string("failed printing to ") + stream + ": " + os_error(e));
}

void out_flush() {
    std::size_t used = out_used;
    out_used = 0;  // a failed write is reported once, not again at exit
    write_or_stop(1, {out_buffer, used}, "stdout");
}

// An empty capture has no mapping: its view's data may be null.
void out_hold(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(out_buffer + out_used, text.data(), text.size());
    out_used += text.size();
}

}  // namespace

// Everything up to the last line feed goes out at once, straight from the
// caller's bytes when it does not fit the buffer; the rest is held.
void out_write(std::string_view text) {
    std::size_t nl = text.rfind('\n');
    if (nl != std::string_view::npos) {
        std::string_view lines = text.substr(0, nl + 1);
        if (out_used + lines.size() <= sizeof out_buffer) {
            out_hold(lines);
            out_flush();
        } else {
            out_flush();
            write_or_stop(1, lines, "stdout");
        }
        text.remove_prefix(nl + 1);
    }
    if (out_used + text.size() > sizeof out_buffer) out_flush();
    if (text.size() >= sizeof out_buffer)
        write_or_stop(1, text, "stdout");
    else
        out_hold(text);
}

void out_flush_at_exit() {
    write_all(1, {out_buffer, out_used});
    out_used = 0;
}

void err_write(std::string_view text) { write_or_stop(2, text, "stderr"); }

// Long well-formed runs go out straight from the captured bytes. Short ones,
// and each ill-formed part with the text after it for a while, are gathered
// in a staging buffer, so that output with many ill-formed bytes still
// leaves in large writes. Each byte is looked at once, or twice at most.
void out_write_lossy(std::string_view bytes) {
    static char staging[64 * 1024];
    constexpr std::size_t window = 4 * 1024;  // decoded at a time after an ill-formed part
    std::size_t used = 0;
    auto flush = [&] {
        out_write({staging, used});
        used = 0;
    };
    while (!bytes.empty()) {
        std::size_t valid = utf8_valid_prefix(bytes);
        if (valid >= sizeof staging) {
            flush();
            out_write(bytes.substr(0, valid));
        } else {
            if (used + valid > sizeof staging) flush();
            std::memcpy(staging + used, bytes.data(), valid);
            used += valid;
        }
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        if (sizeof staging - used < 3 * window) flush();
        std::size_t take = std::min(bytes.size(), window), written;
        bytes.remove_prefix(decode_utf8_lossy_into(bytes.substr(0, take), take < bytes.size(), staging + used, &written));
        used += written;
    }
    flush();
}

// ---- the ends of a run ----------------------------------------------------------

std::string os_error(int error) {
    const char* text = strerrordesc_np(error);
    std::string s = text ? text : "Unknown error";
    return s + " (os error " + std::to_string(error) + ")";
}

// What a launch or wait failure reports: the error's kind as well.
std::string os_error_full(int error) {
    const char* name = strerrorname_np(error);
    std::string s = os_error(error);
    s.insert(s.size() - 1, std::string(", ") + (name ? name : "unknown kind"));
    return s;
}

void refuse(std::string_view message) {
    journal_end(Outcome::refused, message);
    err_write(std::string("error: ").append(message).append("\n"));
    out_flush_at_exit();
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
    fatal_stop(std::string(what).append(os_error(error)), where);
}
