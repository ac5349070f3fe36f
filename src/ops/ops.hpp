// The handlers behind the subcommands, and the argument positions they take.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct CommandLine {
    std::vector<std::string> args;  // position 0 is the program's name
    char** argv;                    // the process's own argument memory
};

// A copy of the argument at `position`; a missing one is a fatal stop.
std::string take_argument(const CommandLine& command, std::size_t position);
// Overwrites with zeros the bytes of the arguments from `first` on in the
// process's memory, so that its command line as others see it
// (/proc/PID/cmdline) no longer shows them, and the same bytes in the
// command line that sudo left in SUDO_COMMAND, where they are in the
// environment that /proc/PID/environ shows and every tool inherits.
void wipe_arguments_from(CommandLine& command, std::size_t first);

void setup_user(CommandLine& command);
void change_password(CommandLine& command);
void remove_user(CommandLine& command);
void reload_nginx(CommandLine& command);
void reload_tor(CommandLine& command);
void reload_twins(CommandLine& command);
void gemini_new_certificate(CommandLine& command);
void le_install(CommandLine& command);
void export_tor(CommandLine& command);
void check(CommandLine& command);
void suspend_user(CommandLine& command);
// suspend-user's three steps, which remove-user begins with: the password
// locked and the account expired, every process ended, the home closed
// (unless `home_is_there` says there is no home directory to close).
struct HostingAccount;
void suspend_account(const HostingAccount& account, bool home_is_there);
void resume_user(CommandLine& command);
void set_quota(CommandLine& command);
void list_users(CommandLine& command);
