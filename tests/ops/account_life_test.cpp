// set-password and remove-user with stand-ins over chpasswd, setquota and
// userdel: which accounts they act on, what set-password takes from standard
// input, and what remove-user leaves of a home that its user had every
// chance to fill with links.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;
using ops_test::account;
using ops_test::Argv;

const std::string sent = "sent username:password to chpasswd\n";
const std::string responded = "chpasswd responded with:\n";
const std::string not_hosting = "The user is not a hosting account.";
const std::string no_account = "The user does not exist.";
const std::string srv_ht_lock = "/run/valtoadm/srv-ht.lock";


// alice as setup-user leaves her: uid 1500, the top of the home root's.
const std::string alice = account("alice", 1500) +
                          "install -d -m 755 /srv/ht/alice\n"
                          "install -d -o 1500 -g ht /srv/ht/alice/ht\n"
                          "echo '# Welcome' > /srv/ht/alice/ht/index.gmi\n";

// remove-user's steps, which begin as a suspension.
const Argv& close_argv = ops_test::alice_close;
const Argv& lock_argv = ops_test::alice_lock;
const Argv& setquota_argv = ops_test::alice_setquota;
const Argv& userdel_argv = ops_test::alice_userdel;

harness::Request request(const std::vector<std::string>& args, const std::string& setup) {
    harness::Request r;
    r.args = args;
    r.setup = setup;
    r.standin = harness::every_tool;
    return r;
}

harness::Request set_password(const std::string& user, const std::string& input,
                              const std::string& setup = alice) {
    harness::Request r = request({"set-password", user}, setup);
    r.in = harness::Input::Data;
    r.stdin_data = input;
    return r;
}

// Every descriptor a tool got beyond the standard three.
std::vector<std::string> inherited(const harness::ToolCall& call) {
    std::vector<std::string> targets;
    for (const auto& [fd, target] : call.fds)
        if (fd > 2) targets.push_back(target);
    return targets;
}

// ---- set-password --------------------------------------------------------------

class SetPassword : public harness::SandboxTest {};

TEST_F(SetPassword, HandsTheLineToChpasswdAsSetupUserDoes) {
    harness::Request req = set_password("alice", "n3w pass:word\n");
    req.behave["chpasswd"] = "stdout-text updated\\n\nstderr-text chpasswd: a note\\n\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, sent + responded + "updated\n");
    EXPECT_EQ(r.err, "chpasswd: a note\n");
    ASSERT_EQ(ops_test::argvs(r), (std::vector<Argv>{{"/usr/sbin/chpasswd"}}));
    EXPECT_EQ(r.calls[0].stdin_data, "alice:n3w pass:word");
    EXPECT_TRUE(r.calls[0].stdin_eof);
    EXPECT_EQ(r.calls[0].fds[0].rfind("pipe:", 0), 0u) << r.calls[0].fds[0];
    EXPECT_EQ(inherited(r.calls[0]), std::vector<std::string>{});
    // Nothing of it on a command line, so nothing in /proc or in sudo's log.
    for (const std::string& arg : r.calls[0].parent_cmdline)
        EXPECT_EQ(arg.find("n3w"), std::string::npos) << arg;
}

struct FailureRow : ops_test::Named {
    std::string behave, status;
};

class SetPasswordChpasswdFails : public SetPassword, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SetPasswordChpasswdFails, IsAFatalStopAfterItsResponse) {
    harness::Request req = set_password("alice", "pw\n");
    req.behave["chpasswd"] = "stdout-text partial\\n\n" + GetParam().behave;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "chpasswd did not succeed: " + GetParam().status));
    EXPECT_EQ(r.out, sent + responded + "partial\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, SetPasswordChpasswdFails,
                         ::testing::Values(FailureRow{{"exit_code"}, "exit 1\n", "exit code: 1"},
                                           FailureRow{{"signal"}, "signal 15\n", "signal: 15"}),
                         ops_test::row_name<FailureRow>);

// What standard input may hold: one line, its final line feed not part of
// the password, which is 511 bytes at most.
struct InputRow : ops_test::Named {
    std::string input;
    std::string line;     // what chpasswd gets, when carried out
    std::string refusal;  // else
};

class PasswordInput : public SetPassword, public ::testing::WithParamInterface<InputRow> {};

TEST_P(PasswordInput, IsOneLineOrRefusedBeforeChpasswd) {
    const InputRow& row = GetParam();
    harness::Outcome r = run(set_password("alice", row.input));
    if (!row.refusal.empty()) {
        EXPECT_TRUE(ops_test::is_refusal(r, row.refusal));
        EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
        return;
    }
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.tool_names(), std::vector<std::string>{"chpasswd"});
    EXPECT_EQ(r.calls[0].stdin_data, row.line);
}

const std::string single_line = "The password must be a single line.";
const std::string too_long = "The password must be at most 511 bytes long.";
const std::string longest(511, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordInput,
    ::testing::Values(
        InputRow{{"with_line_feed"}, "secret\n", "alice:secret", ""},
        InputRow{{"without_line_feed"}, "secret", "alice:secret", ""},
        InputRow{{"blanks_and_carriage_return_kept"}, " s e\tc\r\n", "alice: s e\tc\r", ""},
        // Empty is chpasswd's to refuse, as for setup-user.
        InputRow{{"nothing"}, "", "alice:", ""},
        InputRow{{"empty_line"}, "\n", "alice:", ""},
        InputRow{{"longest"}, longest + "\n", "alice:" + longest, ""},
        InputRow{{"longest_without_line_feed"}, longest, "alice:" + longest, ""},
        InputRow{{"a_byte_too_long"}, longest + "p\n", "", too_long},
        InputRow{{"a_byte_too_long_without_line_feed"}, longest + "p", "", too_long},
        // Neither read to its end nor waited for: the request is refused at
        // the bound.
        InputRow{{"a_mebibyte"}, std::string(1 << 20, 'p'), "", too_long},
        InputRow{{"second_line"}, "secret\nmore\n", "", single_line},
        InputRow{{"empty_second_line"}, "secret\n\n", "", single_line},
        InputRow{{"second_line_after_the_longest"}, longest + "\nx", "", single_line},
        InputRow{{"nul"}, std::string("sec\0ret\n", 8), "", "The password must not contain a NUL byte."}),
    ops_test::row_name<InputRow>);

// The name is judged before standard input is read.
TEST_F(SetPassword, UsernameRulesComeFirst) {
    harness::Outcome r = run(set_password("Alice", "a\nb\n"));
    EXPECT_TRUE(ops_test::is_refusal(r, "The username must be composed only of lowercase letters."));
}

// ---- which accounts --------------------------------------------------------------

struct AccountRow : ops_test::Named {
    std::string user;
    std::string setup;
    std::string refusal;
};

class NotAHostingAccount : public harness::SandboxTest, public ::testing::WithParamInterface<AccountRow> {};

TEST_P(NotAHostingAccount, IsRefusedByBothAndNothingRuns) {
    const AccountRow& row = GetParam();
    const std::string setup = row.setup + "install -d -m 755 /srv/ht/" + row.user + "\n";
    const std::string after = "ls -A /srv/ht/" + row.user + "; grep -c '^" + row.user + ":' /etc/passwd";
    harness::Request change = set_password(row.user, "pw\n", setup);
    harness::Request remove = request({"remove-user", row.user}, setup);
    remove.setup += "touch /srv/ht/" + row.user + "/kept\n";
    change.after = remove.after = after;
    for (const harness::Request& req : {change, remove}) {
        SCOPED_TRACE(req.args[0]);
        harness::Outcome r = run(req);
        EXPECT_TRUE(ops_test::is_refusal(r, row.refusal));
        EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
        EXPECT_EQ(r.after, (req.args[0] == "remove-user" ? "kept\n" : "") + std::string(row.refusal == no_account ? "0\n" : "1\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotAHostingAccount,
    ::testing::Values(
        AccountRow{{"no_account"}, "alice", "", no_account},
        AccountRow{{"root"}, "root", "", not_hosting},
        // The sandbox's service accounts: own groups, no home.
        AccountRow{{"service_account"}, "twins", "", not_hosting},
        AccountRow{{"home_elsewhere"}, "alice", account("alice", 1500, "ht", "/home/alice"), not_hosting},
        AccountRow{{"another_users_home"}, "alice", account("alice", 1500, "ht", "/srv/ht/bob"), not_hosting},
        AccountRow{{"home_with_final_slash"}, "alice", account("alice", 1500, "ht", "/srv/ht/alice/"), not_hosting},
        AccountRow{{"other_primary_group"}, "alice", account("alice", 1500, "nogroup"), not_hosting},
        // A member of ht is not one of its hosting accounts.
        AccountRow{{"ht_as_a_supplementary_group"}, "alice",
                   account("alice", 1500, "nogroup") + "sed -i 's/^ht:\\(.*\\):$/ht:\\1:alice/' /etc/group\n",
                   not_hosting}),
    ops_test::row_name<AccountRow>);

// remove-user alone also wants a user id of useradd's range for users.
struct RangeRow : ops_test::Named {
    int uid;
    std::string login_defs;  // setup bash for /etc/login.defs
    bool removed;
};

class UserIdRange : public harness::SandboxTest, public ::testing::WithParamInterface<RangeRow> {};

TEST_P(UserIdRange, DecidesWhetherRemoveUserActs) {
    const RangeRow& row = GetParam();
    const std::string setup = account("alice", row.uid) + "install -d -m 755 /srv/ht/alice\n" + row.login_defs;
    harness::Outcome r = run(request({"remove-user", "alice"}, setup));
    if (row.removed) {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{lock_argv, close_argv, setquota_argv, userdel_argv}));
    } else {
        EXPECT_TRUE(ops_test::is_refusal(r, not_hosting));
        EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
    }
    // set-password takes any hosting account.
    std::remove((dir() + "/log").c_str());
    harness::Outcome change = run(set_password("alice", "pw", setup));
    EXPECT_EQ(change.exit_status, 0) << change.err;
    EXPECT_EQ(change.tool_names(), std::vector<std::string>{"chpasswd"});
}

std::string uid_range(const std::string& low, const std::string& high) {
    return "sed -i -e 's/^UID_MIN.*/UID_MIN " + low + "/' -e 's/^UID_MAX.*/UID_MAX " + high + "/' /etc/login.defs\n";
}
const std::string debian_defaults = uid_range("1000", "60000");
const std::string range_2000_to_3000 = uid_range("2000", "3000");

INSTANTIATE_TEST_SUITE_P(
    Cases, UserIdRange,
    ::testing::Values(RangeRow{{"lowest"}, 1000, debian_defaults, true},
                      RangeRow{{"highest"}, 60000, debian_defaults, true},
                      RangeRow{{"system_range"}, 999, debian_defaults, false},
                      RangeRow{{"above"}, 60001, debian_defaults, false},
                      RangeRow{{"root_id"}, 0, debian_defaults, false},
                      RangeRow{{"below_the_hosts_own_minimum"}, 1500, range_2000_to_3000, false},
                      RangeRow{{"within_the_hosts_own_range"}, 2500, range_2000_to_3000, true},
                      RangeRow{{"above_the_hosts_own_maximum"}, 3001, range_2000_to_3000, false},
                      // useradd's defaults then, 1000 to 60000.
                      RangeRow{{"no_login_defs"}, 1000, "rm /etc/login.defs\n", true},
                      RangeRow{{"no_login_defs_system_range"}, 999, "rm /etc/login.defs\n", false}),
    ops_test::row_name<RangeRow>);

// ---- remove-user ----------------------------------------------------------------

class RemoveUser : public harness::SandboxTest {};

// Root's files outside the home, which links in the home point at.
const std::string outside = R"sh(
install -d -m 755 /run/outside /run/outside/dir
printf kept > /run/outside/file
printf kept > /run/outside/dir/inner
printf kept > /run/outside/linked
)sh";
using ops_test::list_homes;
const std::string describe_outside =
    "find /run/outside -printf '%p %y %u %n\\n' | sort; cat /run/outside/file /run/outside/dir/inner /run/outside/linked\n" +
    list_homes + "getent passwd alice >/dev/null && echo account kept\n";
const std::string outside_intact = "/run/outside d root 3\n/run/outside/dir d root 2\n/run/outside/dir/inner f root 1\n"
                                   "/run/outside/file f root 1\n/run/outside/linked f root 1\nkeptkeptkept";

// What a user can leave behind, made as the user, and what root adds: an
// onion service's host name copy, a hard link to a file of root's (which
// the user may not make), a link in place of a name at the top.
const std::string filled_home = alice + outside + R"sh(
cd /srv/ht/alice/ht
setpriv --reuid=1500 --regid=ht --clear-groups sh -euc '
mkdir -p deep/a/b/c empty blog
mkdir -m 000 locked
printf x > deep/a/b/c/file
printf x > .hidden
printf x > "-rf *"
printf x > "new
line"
ln -s /run/outside dir-link
ln -s /run/outside/file deep/a/file-link
ln -s ../../../../run/outside/dir deep/relative-link
ln -s /nowhere dangling
mkfifo fifo
install -m 000 /dev/null unreadable
'
install -o php-valto -g ht -m 440 /dev/null blog/hostname
ln /run/outside/linked hard-link
ln -s /run/outside /srv/ht/alice/top-link
)sh";

// Closed to every other account first; the limits go right before the
// account, and the tree after it, once renamed into root's .removing.
TEST_F(RemoveUser, ClosesTheHomeClearsTheQuotaRemovesTheAccountAndTheHomeFollowingNoLink) {
    harness::Request req = request({"remove-user", "alice"}, filled_home);
    req.behave["setquota"] = "stdout-text cleared\\n\n";
    req.behave["userdel"] = "stderr-text userdel: a note\\n\n";
    req.after = describe_outside + "stat -c '%U:%G %a' /srv/ht/.removing\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(0, "", "") + report(0, "", "") + report(0, "cleared\n", "") +
                         report(0, "", "userdel: a note\n"));
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{lock_argv, close_argv, setquota_argv, userdel_argv}));
    for (const harness::ToolCall& call : r.calls) EXPECT_EQ(inherited(call), std::vector<std::string>{});
    // The stand-in userdel leaves the passwd entry.
    EXPECT_EQ(r.after, outside_intact + "account kept\nroot:root 700\n");
}

// Down by name and back up through "..": the depth costs no descriptors, so
// a tree deeper than the descriptors the process may have goes as well.
TEST_F(RemoveUser, ATreeDeeperThanTheDescriptorLimitGoes) {
    harness::Request req = request({"remove-user", "alice"}, alice + R"sh(
/usr/bin/python3 - <<'EOF'
import os
fd = os.open("/srv/ht/alice/ht", os.O_RDONLY)
for i in range(300):
    os.mkdir("d", dir_fd=fd)
    open("f", "w", opener=lambda path, flags: os.open(path, flags, dir_fd=fd)).close()
    fd, old = os.open("d", os.O_RDONLY, dir_fd=fd), fd
    os.close(old)
EOF
)sh");
    req.binary = "/usr/bin/prlimit";
    req.args = {"--nofile=40", harness::valtoadm_binary(), "remove-user", "alice"};
    req.after = list_homes;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "");
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"usermod", "chmod", "setquota", "userdel"}));
}

// Left by a root that put something else at the home's name, or by a
// removal that was stopped after the home: the name goes, and what a link
// there points at stays. Only a directory is closed first.
struct TopRow : ops_test::Named {
    std::string setup;
    bool closed;
};

class HomeInOtherShapes : public RemoveUser, public ::testing::WithParamInterface<TopRow> {};

TEST_P(HomeInOtherShapes, AreFinishedToo) {
    harness::Request req = request({"remove-user", "alice"}, account("alice", 1500) + outside + GetParam().setup);
    req.after = describe_outside;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<Argv> ran = {lock_argv, setquota_argv, userdel_argv};
    if (GetParam().closed) ran.insert(ran.begin() + 1, close_argv);
    EXPECT_EQ(ops_test::argvs(r), ran);
    EXPECT_EQ(r.after, outside_intact + "account kept\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeInOtherShapes,
                         ::testing::Values(TopRow{{"missing"}, "", false},
                                           TopRow{{"link_to_a_directory"}, "ln -s /run/outside /srv/ht/alice\n", false},
                                           TopRow{{"file"}, "printf x > /srv/ht/alice\n", false},
                                           TopRow{{"still_the_users"}, "install -d -o 1500 -g ht /srv/ht/alice\n", true}),
                         ops_test::row_name<TopRow>);

// Another file system in the home, or another place of the same one bound
// there, is not the user's to lose: the run stops before any step, and the
// account keeps its home and its limits.
struct MountRow : ops_test::Named {
    std::string mount_point;
    std::string mount;  // what is mounted at it
};

class AnotherFileSystem : public RemoveUser, public ::testing::WithParamInterface<MountRow> {};

TEST_P(AnotherFileSystem, StopsTheRemovalBeforeAnyStep) {
    const std::string& at = GetParam().mount_point;
    harness::Request req = request({"remove-user", "alice"}, alice + "install -d -m 755 /srv/ht/bob\n"
                                                                     "mkdir -p " + at + " && " + GetParam().mount + " " +
                                                                     at + " && printf x > " + at + "/theirs\n");
    req.after = "ls " + at + "\n" + list_homes;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, at + " is a mount point; unmount it first"));
    EXPECT_EQ(ops_test::argvs(r), std::vector<Argv>{});
    EXPECT_EQ(r.after, "theirs\nalice\nbob\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, AnotherFileSystem,
                         ::testing::Values(MountRow{{"below"}, "/srv/ht/alice/ht/mnt", "mount -t tmpfs other"},
                                           MountRow{{"the_home"}, "/srv/ht/alice", "mount -t tmpfs other"},
                                           MountRow{{"same_file_system_bound_below"}, "/srv/ht/alice/ht/bob",
                                                    "mount --bind /srv/ht/bob"}),
                         ops_test::row_name<MountRow>);

// Any process whose real, effective or saved user id is the account's, in
// any of its threads. Each setup starts one and waits until it has its ids.
// remove-user begins as a suspension: every process of the account, by any
// of its user ids or in one thread alone, is ended; another's is not.
struct ProcessRow : ops_test::Named {
    std::string ids;  // python: what the process does before it sleeps
    bool ended;
};

class ProcessesRunning : public RemoveUser, public ::testing::WithParamInterface<ProcessRow> {};

TEST_P(ProcessesRunning, OfTheAccountAreEnded) {
    harness::Request req = request({"remove-user", "alice"}, alice + account("bob", 1501) +
                                                                 "/usr/bin/python3 -c '"
                                                                 "import ctypes, os, sys, threading, time\n"
                                                                 "ready = open(sys.argv[1], \"w\")\n" +
                                                                 GetParam().ids +
                                                                 "\nready.write(\"x\"); ready.close()\n"
                                                                 "time.sleep(600)' \"$STANDIN_DIR/ready\" &\n"
                                                                 "echo $! > \"$STANDIN_DIR/sleeper\"\n"
                                                                 "until [ -s \"$STANDIN_DIR/ready\" ]; do sleep 0.01; done\n");
    req.after = list_homes + "if kill -0 $(cat \"$STANDIN_DIR/sleeper\") 2>/dev/null && "
                             "! grep -q '^State:.Z' /proc/$(cat \"$STANDIN_DIR/sleeper\")/status; "
                             "then echo running; else echo ended; fi\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"usermod", "chmod", "setquota", "userdel"}));
    EXPECT_EQ(r.after, GetParam().ended ? "ended\n" : "running\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessesRunning,
    ::testing::Values(
        ProcessRow{{"real_id"}, "os.setresuid(1500, 0, 0)", true},
        ProcessRow{{"effective_id"}, "os.setresuid(0, 1500, 0)", true},
        ProcessRow{{"saved_id"}, "os.setresuid(0, 0, 1500)", true},
        // The raw system call changes the calling thread alone, which
        // /proc/PID/status does not show.
        ProcessRow{{"one_thread"},
                   "libc = ctypes.CDLL(None)\n"
                   "setresuid = {\"x86_64\": 117, \"aarch64\": 147}[os.uname().machine]\n"
                   "changed = threading.Event()\n"
                   "threading.Thread(target=lambda: (libc.syscall(setresuid, 1500, 1500, 1500), changed.set(),"
                   " time.sleep(600)), daemon=True).start()\n"
                   "changed.wait()",
                   true},
        ProcessRow{{"another_hosting_user"}, "os.setresuid(1501, 1501, 1501)", false}),
    ops_test::row_name<ProcessRow>);

// A failed step leaves what the steps before it did: the home is renamed
// only once the limits are cleared, and emptied only once the account is
// gone.
struct StepRow : ops_test::Named {
    std::string tool;
    int code;
    std::vector<std::string> ran;
    std::string homes_after;
};

class RemovalStepFails : public RemoveUser, public ::testing::WithParamInterface<StepRow> {};

TEST_P(RemovalStepFails, ReportsThenStopsWithNoLaterStep) {
    const StepRow& row = GetParam();
    harness::Request req = request({"remove-user", "alice"}, alice);
    req.behave[row.tool] = "stderr-text no\\n\nexit " + std::to_string(row.code) + "\n";
    req.after = list_homes;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "assertion failed: output.status.success()"));
    EXPECT_EQ(r.tool_names(), row.ran);
    EXPECT_EQ(r.after, row.homes_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalStepFails,
    ::testing::Values(StepRow{{"usermod"}, "usermod", 1, {"usermod"}, "alice\n"},
                      StepRow{{"chmod"}, "chmod", 1, {"usermod", "chmod"}, "alice\n"},
                      StepRow{{"setquota"}, "setquota", 1, {"usermod", "chmod", "setquota"}, "alice\n"},
                      StepRow{{"userdel"}, "userdel", 8, {"usermod", "chmod", "setquota", "userdel"}, ".removing/alice.N\n"}),
    ops_test::row_name<StepRow>);

// Another account that may write in the home (here nobody, in a directory
// of mode 777) puts a file back each time it is gone, up to five times.
// strace holds each unlinkat for a fifth of a second, so that the writer
// is there in time; chmod is the real one.
const std::string writer_by_path = R"sh(
install -d -m 777 /srv/ht/alice/ht/pub
touch /srv/ht/alice/ht/pub/f
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import os, sys, time
refills = 0
while refills < 5:
    try:
        os.close(os.open("/srv/ht/alice/ht/pub/f", os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        refills += 1
    except FileExistsError:
        pass
    except (FileNotFoundError, PermissionError) as e:
        open(sys.argv[1], "w").write(type(e).__name__)
        break
    time.sleep(0.001)
' "$STANDIN_DIR/writer" &
)sh";

harness::Request slowed_removal(const std::string& setup) {
    harness::Request req = request({}, setup);
    req.binary = "/usr/bin/strace";
    req.argv0 = "strace";
    req.args = {"-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_enter=200000",
                harness::valtoadm_binary(), "remove-user", "alice"};
    req.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return req;
}

// The home is closed before anything in it goes: such a writer can no
// longer make the removal stop, let alone once the limits are cleared.
TEST_F(RemoveUser, AnAccountWritingIntoTheHomeCannotStopTheRemoval) {
    harness::Request req = slowed_removal(alice + writer_by_path);
    req.standin = ops_test::without(harness::every_tool, "/usr/bin/chmod");
    // What stopped the writer, which a writer that nothing stops never tells.
    req.after = list_homes + "for i in $(seq 500); do [ -e \"$STANDIN_DIR/writer\" ] && break; sleep 0.01; done\n"
                             "cat \"$STANDIN_DIR/writer\"\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{lock_argv, setquota_argv, userdel_argv}));
    EXPECT_EQ(r.after, "PermissionError");
}

// ---- the /srv/ht lock ----------------------------------------------------------

// Holds the lock from the setup on; lets go after a second, leaving a mark
// that the first tool prints: a request that did not wait finds none.
const std::string holder = "install -d -m 700 /run/valtoadm\n"
                           "flock " + srv_ht_lock + " sh -c 'touch \"$STANDIN_DIR/held\"; sleep 1; "
                           "printf released > \"$STANDIN_DIR/released\"' &\n"
                           "until [ -e \"$STANDIN_DIR/held\" ]; do sleep 0.01; done\n";

TEST_F(SetPassword, WaitsForTheLockOfSrvHt) {
    harness::Request req = set_password("alice", "pw", alice + holder);
    req.behave["chpasswd"] = "stdout-file " + dir() + "/released\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, sent + responded + "released");
}

TEST_F(RemoveUser, WaitsForTheLockOfSrvHt) {
    harness::Request req = request({"remove-user", "alice"}, alice + holder);
    req.behave["usermod"] = "stdout-file " + dir() + "/released\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, report(0, "released", "").size()), report(0, "released", ""));
}

// A set-password whose caller has not sent the password yet holds no lock:
// the request after it runs at once (the test copy would give up after two
// seconds of waiting).
TEST_F(SetPassword, WaitingForItsInputHoldsNoLock) {
    harness::Request req = set_password("alice", "pw", alice + R"sh(
mkfifo /run/input
(exec 3>/run/input; sleep 600) &
"$VALTOADM_UNDER_TEST" set-password alice < /run/input > /dev/null 2>&1 &
waiting=$!
until [[ $(cat /proc/$waiting/wchan 2>/dev/null) == *pipe_read ]]; do sleep 0.01; done
)sh");
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary()};
    req.binary = ops_test::short_lock_wait_binary();
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{"chpasswd"});
}

// ---- no core dump holds a password ------------------------------------------------

// sudo hands a signal from its caller on to the command, and SIGQUIT makes a
// core of the process's memory. A request that holds a password makes none:
// each row is held at the lock of /srv/ht, with the password read, when
// SIGQUIT reaches it.
struct SecretRow : ops_test::Named {
    Argv args;
    std::string input;
};

class NoCore : public harness::SandboxTest, public ::testing::WithParamInterface<SecretRow> {};

// Holds the lock for good; then, once the request has the lock file open,
// sends it SIGQUIT.
const std::string quit_at_the_lock = R"sh(
install -d -m 700 /run/valtoadm
flock /run/valtoadm/srv-ht.lock sh -c 'touch "$STANDIN_DIR/held"; exec sleep 600' &
until [ -e "$STANDIN_DIR/held" ]; do sleep 0.01; done
(while :; do
  for p in /proc/[0-9]*; do
    [ "$(readlink $p/exe)" = "$VALTOADM_UNDER_TEST" ] || continue
    for f in $p/fd/*; do
      [ "$(readlink $f)" = /run/valtoadm/srv-ht.lock ] && exec kill -QUIT "${p#/proc/}"
    done
  done
  sleep 0.01
done) &
)sh";

TEST_P(NoCore, IsMadeOfARequestHoldingAPassword) {
    // A core handed to a program, or written elsewhere, could not be looked
    // for here and would reach the host should the test fail.
    std::string pattern = harness::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.find_first_of("|/%") != std::string::npos)
        GTEST_SKIP() << "core_pattern is not a plain file name: " << pattern;
    const SecretRow& row = GetParam();
    harness::Request req = request({}, alice + quit_at_the_lock);
    req.binary = "/usr/bin/prlimit";
    req.args = {"--core=unlimited", harness::valtoadm_binary()};
    req.args.insert(req.args.end(), row.args.begin(), row.args.end());
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary()};
    req.in = harness::Input::Data;
    req.stdin_data = row.input;
    req.after = "ls -A \"$STANDIN_DIR\" | grep '^core' || echo no core";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.signal, SIGQUIT) << r.exit_status << " " << r.err;
    EXPECT_EQ(r.after, "no core\n");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, NoCore,
                         ::testing::Values(SecretRow{{"set_password"}, {"set-password", "alice"}, "n3w-secret\n"},
                                           SecretRow{{"setup_user"}, {"setup-user", "bob", "s3cret"}, ""}),
                         ops_test::row_name<SecretRow>);

}  // namespace
