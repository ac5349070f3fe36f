// remove-user beyond the home, with stand-ins over chmod and setquota (and
// userdel where its account may stay): what the account leaves in the
// places every account may write to and in SysV IPC, which a next account
// of the same user id would own; the groups userdel would take along; how
// briefly the removal holds the lock of /srv/ht; and the removals that a
// killed or stopped request leaves, which a later one finishes.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;
using ops_test::account;
using ops_test::Argv;

// remove-user's steps, which begin as a suspension.
const Argv& close_argv = ops_test::alice_close;
const Argv& lock_argv = ops_test::alice_lock;
const Argv& setquota_argv = ops_test::alice_setquota;
const Argv& userdel_argv = ops_test::alice_userdel;

// A home as setup-user leaves it, for an account made by setup bash.
std::string home(const std::string& name, int uid) {
    return "install -d -m 755 /srv/ht/" + name + "\ninstall -d -o " + std::to_string(uid) + " -g ht /srv/ht/" + name +
           "/ht\n";
}
const std::string alice = account("alice", 1500) + home("alice", 1500);
// An account the real userdel can remove: useradd's, with its shadow entry.
// Both are then the real ones.
const std::vector<std::string> but_account_tools = ops_test::without(
    ops_test::without(ops_test::without(harness::every_tool, "/usr/sbin/useradd"), "/usr/sbin/userdel"),
    "/usr/sbin/usermod");
std::string real_account(const std::string& name, int uid) {
    return "useradd " + name + " -u " + std::to_string(uid) + " -g ht -d /srv/ht/" + name +
           " -M -s /usr/sbin/nologin\n" + home(name, uid);
}

using ops_test::list_homes;

harness::Request request(const std::string& user, const std::string& setup) {
    harness::Request r;
    r.args = {"remove-user", user};
    r.setup = setup;
    r.standin = harness::every_tool;
    return r;
}

// Bash for the after script: runs the program under test again, printing
// its exit status and both streams.
std::string again(const std::string& args) {
    return "\"$VALTOADM_UNDER_TEST\" " + args + " > \"$STANDIN_DIR/again.out\" 2> \"$STANDIN_DIR/again.err\"\n"
           "echo \"status $?\"; cat \"$STANDIN_DIR/again.out\" \"$STANDIN_DIR/again.err\"\n";
}

class RemovingAnAccount : public harness::SandboxTest {};

// ---- what the account leaves outside its home ---------------------------------------

// alice's files, FIFO and link in each place, a world-writable directory of
// hers with a file of nobody's in it, her files in directories of root's and
// of nobody's, her crontab, at job, mail spool and runtime directory, her
// SysV objects; and what others keep there.
const std::string left_around = alice + R"sh(
install -d -m 1777 /tmp/shared
install -d -o nobody -m 777 /tmp/nobodys
mkdir /tmp/mounted && mount -t tmpfs -o mode=1777 other /tmp/mounted
install -d -m 755 /run/user && install -d -o 1500 -g ht -m 700 /run/user/1500
printf made-by-root > /run/user/1500/roots
install -o 1500 -m 600 /dev/null /var/spool/cron/crontabs/alice
install -o nobody -m 600 /dev/null /var/spool/cron/crontabs/nobody
install -o 1500 -m 700 /dev/null /var/spool/cron/atjobs/a0000101
install -o nobody -m 700 /dev/null /var/spool/cron/atjobs/a0000202
install -o 1500 -g mail -m 660 /dev/null /var/mail/alice
install -o nobody -g mail -m 660 /dev/null /var/mail/nobody
setpriv --reuid=1500 --regid=ht --clear-groups sh -euc '
umask 077
for place in /tmp /var/tmp /dev/shm /run/lock; do echo secret > $place/alices; done
mkdir -m 777 /tmp/alicedir && mkdir -p /tmp/alicedir/deep/er
echo secret > /tmp/alicedir/deep/er/f
echo secret > /tmp/shared/alices
echo secret > /tmp/nobodys/alices
echo secret > /tmp/mounted/alices
ln -s /tmp/shared /tmp/alices-link
mkfifo /tmp/alices-fifo
/usr/bin/python3 -c "import ctypes; libc = ctypes.CDLL(None)
assert libc.shmget(0, 4096, 0o1600) >= 0 and libc.msgget(0, 0o1600) >= 0 and libc.semget(0, 1, 0o1600) >= 0"
'
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -euc '
echo theirs > /tmp/alicedir/nobodys
echo theirs > /tmp/shared/nobodys
/usr/bin/python3 -c "import ctypes; assert ctypes.CDLL(None).shmget(0, 4096, 0o1600) >= 0"
'
)sh";

// Every entry of the places with its owner's id, and each IPC object's
// owner and creator.
const std::string describe_places = R"sh(
find /tmp /var/tmp /dev/shm /run/lock /run/user /var/spool/cron /var/mail -path "$STANDIN_DIR" -prune -o -printf '%p %U\n' |
  LC_ALL=C sort
awk 'NR > 1 { print "shm", $8, $10 }' /proc/sysvipc/shm
awk 'NR > 1 { print "msg", $8, $10 }' /proc/sysvipc/msg
awk 'NR > 1 { print "sem", $5, $7 }' /proc/sysvipc/sem
)sh";

// The account's own directory goes with what others put in it, since its
// owner could remove all of that at any time; what lies on another file
// system mounted there stays, as it does below a home.
TEST_F(RemovingAnAccount, TheNextAccountOfTheUserIdOwnsNothingOfTheRemovedOnesInTheSharedPlaces) {
    harness::Request req = request("alice", left_around);
    req.after = describe_places;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{lock_argv, close_argv, setquota_argv, userdel_argv}));
    EXPECT_EQ(r.after, "/dev/shm 0\n"
                       "/run/lock 0\n"
                       "/run/user 0\n"
                       "/tmp 0\n"
                       "/tmp/mounted 0\n"
                       "/tmp/mounted/alices 1500\n"
                       "/tmp/nobodys 65534\n"
                       "/tmp/shared 0\n"
                       "/tmp/shared/nobodys 65534\n"
                       "/var/mail 0\n"
                       "/var/mail/nobody 65534\n"
                       "/var/spool/cron 0\n"
                       "/var/spool/cron/atjobs 0\n"
                       "/var/spool/cron/atjobs/a0000202 65534\n"
                       "/var/spool/cron/crontabs 0\n"
                       "/var/spool/cron/crontabs/nobody 65534\n"
                       "/var/tmp 0\n"
                       "shm 65534 65534\n");
}

// logind mounts the runtime directory, and unmounts it once the user's last
// session ends: what is in it goes, the mount stays for logind.
TEST_F(RemovingAnAccount, ALogindMountOfTheRuntimeDirectoryIsEmptiedAndLeftToLogind) {
    harness::Request req = request("alice", alice + R"sh(
install -d -m 755 /run/user /run/user/1500
mount -t tmpfs -o uid=1500,gid=0,mode=700 logind /run/user/1500
setpriv --reuid=1500 --regid=ht --clear-groups sh -euc 'mkdir -p /run/user/1500/systemd/a; echo secret > /run/user/1500/systemd/a/f'
)sh");
    req.after = "findmnt -n -o TARGET /run/user/1500; ls -A /run/user/1500\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "/run/user/1500\n");
}

// A mount of the account's own cannot go and would be the next account's:
// the run stops before the limits are cleared.
TEST_F(RemovingAnAccount, AMountOfTheAccountsInASharedPlaceStopsTheRemovalBeforeTheQuota) {
    harness::Request req = request("alice", alice + "mkdir /tmp/theirs && mount -t tmpfs -o uid=1500 mine /tmp/theirs\n");
    req.after = "ls -ld /tmp/theirs | cut -c1-10\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "/tmp/theirs is a mount point; unmount it first"));
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{lock_argv, close_argv}));
    EXPECT_EQ(r.after, "drwxrwxrwt\n");
}

// ---- groups ----------------------------------------------------------------------------

// userdel removes the group of the user's name when it has the account's
// primary group id; an account named after a group of another id leaves it
// be (and userdel says so in its report).
struct GroupRow : ops_test::Named {
    std::string user;
    std::string setup;
    bool refused;
};

class GroupOfTheName : public RemovingAnAccount, public ::testing::WithParamInterface<GroupRow> {};

TEST_P(GroupOfTheName, IsNeverRemovedWithTheAccount) {
    const GroupRow& row = GetParam();
    harness::Request req = request(row.user, account(row.user, 1500) + home(row.user, 1500) + row.setup);
    req.after = "getent group " + row.user + " | cut -d: -f1\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.after, row.user + "\n");
    if (row.refused) {
        EXPECT_TRUE(ops_test::is_refusal(r, "The username is the name of a group."));
        EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
    } else {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"usermod", "chmod", "setquota", "userdel"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupOfTheName,
    ::testing::Values(GroupRow{{"the_hosting_group"}, "ht", "", true},
                      GroupRow{{"another_name_of_its_id"}, "alice", "groupadd -o -g \"$(getent group ht | cut -d: -f3)\" alice\n",
                               true},
                      GroupRow{{"a_group_of_its_own_id"}, "alice", "groupadd alice\n", false}),
    ops_test::row_name<GroupRow>);

// ---- the lock of /srv/ht -------------------------------------------------------------

// 50,000 empty directories in one, the shape whose removal once grew fastest.
// A watcher freezes the request (SIGSTOP) once the tree has begun to go,
// when tmpfs counts fewer subdirectories in its link count, and then runs
// set-password for another account with lock waits of two seconds, before
// it lets the request go on.
const std::string frozen_while_emptying = R"sh(
/usr/bin/python3 -c '
import os
os.mkdir("/srv/ht/alice/ht/many")
for i in range(50000): os.mkdir("/srv/ht/alice/ht/many/%d" % i)'
(
  pid=
  until [ -n "$pid" ]; do
    for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" = "$VALTOADM_UNDER_TEST" ] && pid=${p#/proc/}; done
  done
  links() { stat -c %h /srv/ht/alice/ht/many /srv/ht/.removing/*/home/ht/many 2>/dev/null | head -n 1; }
  until n=$(links) && [ -n "$n" ] && [ "$n" -lt 50002 ]; do :; done
  kill -STOP "$pid"
  links > "$STANDIN_DIR/left"
  printf 'pw\n' | "$SHORT_LOCK_WAIT" set-password bob > "$STANDIN_DIR/set-password" 2>&1
  echo "status $?" >> "$STANDIN_DIR/set-password"
  kill -CONT "$pid"
) &
)sh";

TEST_F(RemovingAnAccount, HoldsTheLockOnlyWhileTheAccountAndItsNamesChangeNotWhileTheTreeGoes) {
    harness::Request req = request("alice", alice + account("bob", 1501) + home("bob", 1501) + frozen_while_emptying);
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary(),
               "SHORT_LOCK_WAIT=" + ops_test::short_lock_wait_binary()};
    req.after = "cat \"$STANDIN_DIR/set-password\"; [ \"$(cat \"$STANDIN_DIR/left\")\" -gt 2 ] && echo frozen mid-tree\n" +
                list_homes;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.after, "sent username:password to chpasswd\nchpasswd responded with:\nstatus 0\nfrozen mid-tree\nbob\n");
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"usermod", "chmod", "setquota", "userdel", "chpasswd"}));
}

// ---- /srv/ht/.removing ---------------------------------------------------------------

// Where homes are renamed to be out of every other account's reach: one
// that another account could open, or that leads elsewhere, stops the run
// before any step.
struct RemovalsRow : ops_test::Named {
    std::string setup;
    std::string message;  // a pattern
};

class RemovalsDirectory : public RemovingAnAccount, public ::testing::WithParamInterface<RemovalsRow> {};

TEST_P(RemovalsDirectory, ThatIsNotRootsAloneStopsTheRun) {
    harness::Request req = request("alice", alice + GetParam().setup);
    req.after = list_homes;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal_like(r, GetParam().message));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
    EXPECT_EQ(r.after, "alice\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalsDirectory,
    ::testing::Values(
        RemovalsRow{{"open_to_others"}, "install -d -m 755 /srv/ht/.removing\n",
                    "/srv/ht/\\.removing is root 0755, not root's alone; fix: chown root /srv/ht/\\.removing && "
                    "chmod 700 /srv/ht/\\.removing"},
        RemovalsRow{{"another_accounts"}, "install -d -o nobody -m 700 /srv/ht/.removing\n",
                    "/srv/ht/\\.removing is nobody 0700, not root's alone; .*"},
        RemovalsRow{{"a_link"}, "install -d -m 700 /run/elsewhere && ln -s /run/elsewhere /srv/ht/.removing\n",
                    "couldn't open /srv/ht/\\.removing: Not a directory \\(os error 20\\)"},
        RemovalsRow{{"another_file_system"}, "install -d -m 700 /srv/ht/.removing && mount -t tmpfs -o mode=700 other "
                                             "/srv/ht/.removing\n",
                    "/srv/ht/\\.removing is a mount point; unmount it first"}),
    ops_test::row_name<RemovalsRow>);

// ---- what a killed or stopped removal leaves -----------------------------------------

// Killed before its home is renamed, the account is still there and the run
// again does it all; killed while emptying the renamed tree, once the account
// is gone, the run again for the same name (which is refused) or for another
// account finishes the tree.
struct KillRow : ops_test::Named {
    std::string strace;  // the options that kill the first run
    std::string again;   // the second run's arguments
    std::string shows;   // what the second run prints
};

class Killed : public RemovingAnAccount, public ::testing::WithParamInterface<KillRow> {};

TEST_P(Killed, RemovalIsFinishedByALaterOne) {
    const KillRow& row = GetParam();
    harness::Request req = request("alice", real_account("alice", 1500) + real_account("bob", 1501) +
                                                "mkdir -p /srv/ht/alice/ht/a/b && touch /srv/ht/alice/ht/a/b/f\n");
    req.standin = but_account_tools;
    req.binary = "/bin/bash";
    req.args = {"-c", "exec strace -qq -o /dev/null " + row.strace + " \"$0\" remove-user alice",
                harness::valtoadm_binary()};
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary(), "ASAN_OPTIONS=detect_leaks=0"};
    req.after = again(row.again) + list_homes + "getent passwd alice bob | cut -d: -f1\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.signal, SIGKILL) << r.exit_status << " " << r.err;
    EXPECT_EQ(r.after, row.shows);
}

const std::string ok_report = report(0, "", "");

INSTANTIATE_TEST_SUITE_P(
    Cases, Killed,
    ::testing::Values(
        KillRow{{"before_the_rename_again"}, "-e inject=renameat2:signal=KILL", "remove-user alice",
                "status 0\n" + ok_report + ok_report + ok_report + ok_report + "bob\nbob\n"},
        KillRow{{"while_emptying_again"},
                "-P \"/srv/ht/.removing/alice.$(stat -c %i /srv/ht/alice)/home/ht\" -e inject=getdents64:signal=KILL",
                "remove-user alice", "status 0\nerror: The user does not exist.\nbob\nbob\n"},
        KillRow{{"while_emptying_another_account"},
                "-P \"/srv/ht/.removing/alice.$(stat -c %i /srv/ht/alice)/home/ht\" -e inject=getdents64:signal=KILL",
                "remove-user bob", "status 0\n" + ok_report + ok_report + ok_report + ok_report}),
    ops_test::row_name<KillRow>);

// Another account that kept a directory of the home open (here nobody, in
// a directory of mode 777) can still write in it once the home is closed:
// it puts a file back each time it is gone, up to five times, while strace
// holds each unlinkat of the request for a fifth of a second. The account
// is gone by then, and what is left of its tree waits in .removing until a
// later removal finishes it.
const std::string writer_with_a_descriptor = R"sh(
install -d -m 777 /srv/ht/alice/ht/pub
touch /srv/ht/alice/ht/pub/f
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import os, sys, time
pub = os.open("/srv/ht/alice/ht/pub", os.O_RDONLY | os.O_DIRECTORY)
open(sys.argv[1], "w").close()
refills = 0
while refills < 5:
    try:
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT | os.O_EXCL, dir_fd=pub))
        refills += 1
    except FileExistsError:
        pass
    except FileNotFoundError:
        break
    time.sleep(0.001)
' "$STANDIN_DIR/opened" &
echo $! > "$STANDIN_DIR/writer"
until [ -e "$STANDIN_DIR/opened" ]; do sleep 0.01; done
)sh";

TEST_F(RemovingAnAccount, AWriterThatKeptADirectoryOpenStopsOnlyTheEmptying) {
    harness::Request req = request("alice", real_account("alice", 1500) + writer_with_a_descriptor);
    req.standin = ops_test::without(but_account_tools, "/usr/bin/chmod");
    req.binary = "/usr/bin/strace";
    req.argv0 = "strace";
    req.args = {"-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_enter=200000",
                harness::valtoadm_binary(), "remove-user", "alice"};
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary(), "ASAN_OPTIONS=detect_leaks=0"};
    req.after = "getent passwd alice || echo account gone\n" + list_homes + "kill \"$(cat \"$STANDIN_DIR/writer\")\"\n" +
                again("remove-user alice") + list_homes;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal_like(r, "/srv/ht/\\.removing/alice\\.[0-9]+/home/ht/pub was written to while it was being removed"));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{"setquota"});
    EXPECT_EQ(r.after, "account gone\n.removing/alice.N\nstatus 0\nerror: The user does not exist.\n");
}

}  // namespace
