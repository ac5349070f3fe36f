// Small helpers shared by the hosting-operation suites, on top of the harness.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace ops_test {

using Argv = std::vector<std::string>;

// The tools each subcommand runs, stood in so that every run is recorded.
// The sandbox already stands in /usr/sbin/edquota.
inline const std::vector<std::string> account_tools = {"/usr/sbin/useradd", "/usr/sbin/chpasswd",
                                                       "/usr/bin/chown", "/usr/bin/chmod"};
inline const std::vector<std::string> gemini_tools = {"/usr/bin/openssl", "/usr/bin/chmod",
                                                      "/usr/bin/chown"};
inline const std::vector<std::string> web_tools = {"/usr/bin/certbot"};

// valtoadm built with lock waits a thirtieth as long: two seconds instead of a
// minute, twenty instead of certbot's ten minutes.
inline std::string short_lock_wait_binary() { return VALTOADM_SHORT_LOCK_WAIT_BINARY; }

// The same list without `path`: a tool that is hidden cannot also be stood in.
std::vector<std::string> without(std::vector<std::string> tools, const std::string& path);

// Setup bash that binds an empty, non-executable file over `path`, so that
// starting it fails with EACCES.
std::string not_executable_script(const std::string& path);

// Every recorded tool run's full argument vector, in order.
std::vector<Argv> argvs(const harness::Outcome& run);

// Exit status 101 and a standard error that is exactly one fatal-stop report
// with this message.
::testing::AssertionResult is_fatal(const harness::Outcome& run, const std::string& message);
// The same, for a message that starts with `prefix` and then carries an
// operating-system error in its one-line form, "TEXT (os error N)".
::testing::AssertionResult is_fatal_os_error(const harness::Outcome& run, const std::string& prefix);
// The same, for a message that the ECMAScript regular expression `pattern`
// matches whole.
::testing::AssertionResult is_fatal_like(const harness::Outcome& run, const std::string& pattern);
// Exit status 0, nothing on standard output, the refusal on standard error.
::testing::AssertionResult is_refusal(const harness::Outcome& run, const std::string& message);

// Setup bash that adds a passwd entry; the group is a name, the home
// /srv/ht/NAME unless given.
std::string account(const std::string& name, int uid, const std::string& group = "ht", const std::string& home = "");

// Bash that prints, for each path, what it is, its owner, mode and link count
// and, for a regular file, its exact bytes between "<" and ">". It never
// opens anything but a regular file, so a FIFO cannot hold it.
std::string describe_script(const std::vector<std::string>& paths);

// Bash for `after`: whether any process named NAME, not a zombie, is left
// once a second has passed.
std::string left_running(const std::string& name);

// remove-user's steps for alice, which begin as a suspension.
inline const Argv alice_lock = {"/usr/sbin/usermod", "--lock", "--expiredate", "1", "alice"};
inline const Argv alice_close = {"/usr/bin/chmod", "700", "/srv/ht/alice"};
inline const Argv alice_setquota = {"/usr/sbin/setquota", "-u", "alice", "0", "0", "0", "0", "-a"};
inline const Argv alice_userdel = {"/usr/sbin/userdel", "alice"};

// Bash: the names in /srv/ht, and the trees in its .removing with their
// inode numbers as N.
inline const std::string list_homes = "ls -A /srv/ht | grep -vx .removing\n"
                                      "ls -A /srv/ht/.removing 2>/dev/null | sed 's/[0-9]*$/N/; s|^|.removing/|'\n";

// openssl's behaviour: it writes a key and a certificate, which
// gemini-new-certificate looks at before it goes on.
inline const std::string openssl_writes_pair = "write-after -keyout 6b\nwrite-after -out 63\n";

using harness::Named;
using harness::row_name;

}  // namespace ops_test
