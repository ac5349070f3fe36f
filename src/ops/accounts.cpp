#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "guard.hpp"
#include "lookup.hpp"
#include "ops/check.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"
#include "utf8.hpp"

namespace {

[[noreturn]] void hand_off_failed(const char* what, int error,
                                  std::source_location where = std::source_location::current()) {
    fatal_stop(std::string(what) + os_error(error), where);
}

std::string read_to_end(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            hand_off_failed("couldn't read chpasswd stdout: ", errno);
        }
    }
}

// chpasswd reads the line from a pipe, never from the command line, and its
// own complaints go straight to our standard error.
ExitStatus set_password(const std::string& line) {
    Pipe input, output;
    if (int e = make_pipe(&input)) hand_off_failed("couldn't spawn chpasswd: ", e);
    if (int e = make_pipe(&output)) hand_off_failed("couldn't spawn chpasswd: ", e);
    pid_t pid;
    if (int e = spawn_tool("/usr/sbin/chpasswd", {}, {input.read.fd, output.write.fd, -1}, &pid))
        hand_off_failed("couldn't spawn chpasswd: ", e);
    input.read.reset();
    output.write.reset();

    if (int e = write_all(input.write.fd, line)) hand_off_failed("couldn't write to chpasswd stdin: ", e);
    out_write("sent username:password to chpasswd\n");
    input.write.reset();

    std::string response = read_to_end(output.read.fd);
    if (!is_valid_utf8(response))
        fatal_stop("couldn't read chpasswd stdout: stream did not contain valid UTF-8");
    out_write("chpasswd responded with:\n");
    out_write(response);
    output.read.reset();

    ExitStatus status;
    if (int e = wait_for(pid, &status)) hand_off_failed("couldn't wait for chpasswd: ", e);
    return status;
}

bool account_exists(const std::string& name) {
    passwd entry;
    std::vector<char> buffer;
    return account_named(name.c_str(), &entry, &buffer);
}

// useradd only warns about a home that is already there and keeps it as it
// is, with whatever owner (perhaps a reused uid) it has: such an account was
// not made from the skeleton.
void stop_on_leftover_home(const std::string& username, const std::string& home) {
    struct stat st;
    if (account_exists(username) || lstat(home.c_str(), &st) < 0) return;
    fatal_stop(home + " already exists but there is no account " + username + "; remove or move it first");
}

}  // namespace

void setup_user(CommandLine& command) {
    std::string username = take_argument(command, 2);
    std::string password = take_argument(command, 3);
    wipe_arguments_from(command, 3);
    if (auto refusal = setup_user_refusal(username, password)) refuse(*refusal);
    // Without them useradd makes an account that edquota then fails on, or a
    // home the user cannot write to.
    require_layout({"group ht", "account valto-quota", "skeleton /usr/local/share/valto/skel"});

    // A second request for the same name then finds the account and stops at
    // useradd, instead of rewriting it and its password under the first one.
    Fd lock = lock_area("srv-ht");
    std::string home = "/srv/ht/" + username;
    stop_on_leftover_home(username, home);
    run_step("/usr/sbin/useradd",
             {username, "--create-home", "--skel", "/usr/local/share/valto/skel", "--base-dir",
              "/srv/ht", "--gid", "ht", "--shell", "/usr/sbin/nologin"},
             "failed to execute process");
    ExitStatus password_set = set_password(username + ":" + password);
    run_step("/usr/bin/chown", {"root:root", home}, "Failed to chown /srv/ht/<username> to root:root");
    run_step("/usr/bin/chmod", {"755", home}, "Failed to chmod /srv/ht/<username> to 755");
    run_step("/usr/sbin/edquota", {"-p", "valto-quota", username}, "failed to execute process");
    // The home is finished as usual, but an account whose password was not
    // set must not pass for a carried-out request.
    if (!password_set.success())
        fatal_stop("chpasswd did not succeed: " + status_text(password_set));
}
