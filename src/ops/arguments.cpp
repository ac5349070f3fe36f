// The arguments as the handlers take them, and the wiping of a password
// from the places other processes can read it.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ops/ops.hpp"
#include "output.hpp"

extern char** environ;

namespace {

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
    std::string whole(1, ' ');
    whole.append(joined);
    const std::string cut = whole.substr(0, 1 + sudo_arguments_kept);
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

