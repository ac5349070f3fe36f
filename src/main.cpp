#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <source_location>
#include <string_view>

#include "journal.hpp"
#include "ops/ops.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "utf8.hpp"

namespace {

// Reports and tools rely on descriptors 0 to 2 being what they are named;
// a closed one would be taken by the first file or pipe the program opens.
void reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (retry([&] { return fcntl(fd, F_GETFD); }) >= 0) continue;
        if (errno != EBADF || open("/dev/null", O_RDWR) != fd) _exit(101);
    }
}

// By name, not by id 0: only the account that the passwd database calls root
// may use the command, and a set-user-id copy run by someone else may not.
void check_root() {
    std::optional<Account> caller = account_with_id(getuid());
    if (!caller) refuse("The current user does not exist.");
    if (caller->name != "root") refuse("Must be run as root.");
}

// What the journal records of a request: the names of its argument
// positions from 2 on, as far as they are given. A subcommand that only
// reads sends no record.
struct Recorded {
    bool sent;
    std::string_view fields[2];
};

constexpr Recorded reads_only = {false, {}}, no_arguments = {true, {}};
// setup-user's password, position 3, is never recorded.
constexpr Recorded user_only = {true, {"USER"}}, domain_only = {true, {"DOMAIN"}};

struct Subcommand {
    std::string_view name;
    void (*handler)(CommandLine&);
    Recorded recorded;
    bool holds_password = false;
    // Where the password begins on the command line, which others can read
    // (/proc/PID/cmdline, and the journal, which records the sender's):
    // wiped before anything else is done.
    std::size_t secret_from = 0;
};

constexpr Subcommand subcommands[] = {
    {"setup-user", setup_user, user_only, true, 3},
    {"set-password", change_password, user_only, true},
    {"remove-user", remove_user, user_only},
    {"suspend-user", suspend_user, user_only},
    {"resume-user", resume_user, user_only},
    {"set-quota", set_quota, {true, {"USER", "QUOTA"}}},
    {"list-users", list_users, reads_only},
    {"reload-nginx", reload_nginx, no_arguments},
    {"reload-tor", reload_tor, no_arguments},
    {"reload-twins", reload_twins, no_arguments},
    {"gemini-new-certificate", gemini_new_certificate, domain_only},
    {"le-install", le_install, domain_only},
    {"export-tor", export_tor, {true, {"USER", "DIRNAME"}}},
    {"check", check, reads_only},
};

void record_start(const Subcommand& s, const CommandLine& command) {
    if (!s.recorded.sent) return;
    std::vector<JournalField> fields;
    for (std::size_t i = 0; i < 2 && !s.recorded.fields[i].empty() && 2 + i < command.args.size(); ++i)
        fields.emplace_back(s.recorded.fields[i], command.args[2 + i]);
    journal_request(s.name, std::move(fields));
}

// A password must not reach a panel's log through this message, escaped or
// not: only where it breaks is shown. A panel that split it into several
// words passes the rest as the arguments after it.
[[noreturn]] void invalid_argument(int argc, char** argv, int position,
                                   std::source_location where = std::source_location::current()) {
    std::string_view arg = argv[position];
    std::string head = "argument " + std::to_string(position) + " is not valid UTF-8";
    for (const Subcommand& s : subcommands)
        if (argc > 1 && s.name == argv[1] && s.secret_from && static_cast<std::size_t>(position) >= s.secret_from)
            fatal_stop(head + ": first bad byte at offset " + std::to_string(utf8_valid_prefix(arg)), where);
    fatal_stop(head + ": \"" + escape_invalid_utf8(arg) + "\"", where);
}

// sudo hands its caller's signals on to the command, and a SIGQUIT would
// write the process's memory, password and all, into a core file. The tools
// are dumpable again: execve resets it.
void keep_password_out_of_cores(int argc, char** argv) {
    for (const Subcommand& s : subcommands)
        if (s.holds_password && argc > 1 && s.name == argv[1] && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0)
            fatal_stop("couldn't keep the password out of core files: " + os_error(errno));
}

void parse_command(int argc, char** argv) {
    CommandLine command{{}, argv};
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!is_valid_utf8(arg)) invalid_argument(argc, argv, i);
        command.args.emplace_back(arg);
    }
    if (command.args.size() < 2) refuse("You must specify a subcommand.");
    for (const Subcommand& s : subcommands) {
        if (command.args[1] != s.name) continue;
        if (s.secret_from) wipe_arguments_from(command, s.secret_from);
        record_start(s, command);
        return s.handler(command);
    }
    refuse("This subcommand doesn't exists.");
}

}  // namespace

int main(int argc, char** argv) {
    reopen_standard_descriptors();
    set_signal_handling();
    keep_password_out_of_cores(argc, argv);
    try {
        check_root();
        parse_command(argc, argv);
    } catch (const std::exception& e) {
        // Out of memory, in practice.
        fatal_stop(e.what());
    }
    journal_end(Outcome::done);
    out_flush_at_exit();
    return 0;
}
