#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "lookup.hpp"
#include "ops/ops.hpp"
#include "runner.hpp"
#include "utf8.hpp"

extern char** environ;

namespace {

// Reports and tools rely on descriptors 0 to 2 being what they are named;
// a closed one would be taken by the first file or pipe the program opens.
void reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        int r;
        do r = fcntl(fd, F_GETFD);
        while (r < 0 && errno == EINTR);
        if (r >= 0) continue;
        if (errno != EBADF || open("/dev/null", O_RDWR) != fd) _exit(101);
    }
}

void set_handling(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) < 0) _exit(101);
}

// A reader that went away must show up as a failed write, not end the
// process. With SIGCHLD ignored, as a caller may leave it, the kernel would
// reap the tools itself and no step could learn how its tool ended.
void set_signal_handling() {
    set_handling(SIGPIPE, SIG_IGN);
    struct sigaction child;
    if (sigaction(SIGCHLD, nullptr, &child) < 0) _exit(101);
    if (child.sa_handler == SIG_IGN) set_handling(SIGCHLD, SIG_DFL);
}

// By name, not by id 0: only the account that the passwd database calls root
// may use the command, and a set-user-id copy run by someone else may not.
void check_root() {
    uid_t uid = getuid();
    passwd entry;
    std::vector<char> buffer;
    if (!account_with_id(uid, &entry, &buffer)) refuse("The current user does not exist.");
    if (std::string_view(entry.pw_name) != "root") refuse("Must be run as root.");
}

struct Subcommand {
    std::string_view name;
    void (*handler)(CommandLine&);
    bool holds_password = false;
};

constexpr Subcommand subcommands[] = {
    {"setup-user", setup_user, true},
    {"set-password", change_password, true},
    {"remove-user", remove_user},
    {"reload-nginx", reload_nginx},
    {"reload-tor", reload_tor},
    {"reload-twins", reload_twins},
    {"gemini-new-certificate", gemini_new_certificate},
    {"le-install", le_install},
    {"export-tor", export_tor},
    {"check", check},
};

// setup-user's password must not reach a panel's log through this message,
// escaped or not: only where it breaks is shown. A panel that split it into
// several words passes the rest as the arguments after it.
[[noreturn]] void invalid_argument(int argc, char** argv, int position) {
    std::string_view arg = argv[position];
    std::string head = "argument " + std::to_string(position) + " is not valid UTF-8";
    if (position >= 3 && argc > 1 && std::string_view(argv[1]) == "setup-user")
        fatal_stop(head + ": first bad byte at offset " + std::to_string(utf8_valid_prefix(arg)));
    fatal_stop(head + ": \"" + escape_invalid_utf8(arg) + "\"");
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
    for (const Subcommand& s : subcommands)
        if (command.args[1] == s.name) return s.handler(command);
    refuse("This subcommand doesn't exists.");
}

// sudo puts the command line into SUDO_COMMAND, which every tool inherits:
// the command, then the arguments joined by single spaces, of which it keeps
// the first 4096 bytes (a password of 1023 four-byte characters, or one
// split into words, goes past them). The bytes of argument `first` and of
// everything after it are overwritten there in place, as in argv, so that
// /proc/PID/environ no longer shows them either. A value that is not this
// command line, whole or so cut, is the caller's own and stays.
constexpr std::size_t sudo_arguments_kept = 4096;

void wipe_from_sudo_command(const std::vector<std::string>& args, std::size_t first) {
    constexpr std::string_view name = "SUDO_COMMAND=";
    std::string joined;  // the arguments, as sudo joins them
    std::size_t start = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) joined += ' ';
        if (i == first) start = joined.size();
        joined += args[i];
    }
    const std::string whole = " " + joined, cut = " " + joined.substr(0, sudo_arguments_kept);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        if (!text.starts_with(name)) continue;
        std::string_view value = text.substr(name.size());
        for (const std::string& tail : {whole, cut}) {
            if (value.size() <= tail.size() || !value.ends_with(tail)) continue;
            std::size_t from = start + 1;  // in `tail`, past its leading space
            std::size_t wiped = from < tail.size() ? tail.size() - from : 0;
            std::memset(*entry + text.size() - wiped, 0, wiped);
            break;
        }
    }
}

}  // namespace

std::string take_argument(const CommandLine& command, std::size_t position) {
    if (position >= command.args.size())
        fatal_stop("missing argument " + std::to_string(position) + ": " +
                   std::to_string(command.args.size()) + " arguments present");
    return command.args[position];
}

void wipe_arguments_from(CommandLine& command, std::size_t first) {
    if (first >= command.args.size()) return;
    for (std::size_t i = first; i < command.args.size(); ++i)
        std::memset(command.argv[i], 0, std::strlen(command.argv[i]));
    wipe_from_sudo_command(command.args, first);
}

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
    out_flush_at_exit();
    return 0;
}
