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
// Overwrites the argument's bytes in the process's memory, so that its
// command line as others see it (/proc/PID/cmdline) no longer shows them.
void wipe_argument(CommandLine& command, std::size_t position);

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
