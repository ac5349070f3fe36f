// export-tor: the program copies the hostname file itself and sets owner and
// mode on the open copy, so no tool may run; chown and chmod are stood in to
// show one that does. Everything below the user's home is the user's to
// rearrange, so the unsafe layouts must fail without touching what a link
// or a second name points at.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

const std::string keys = "/var/lib/tor-instances/valto/keys";
const std::string source = keys + "/site/hostname";
const std::string destination = "/srv/ht/alice/ht/site/hostname";
const std::string onion = "valtoexample2345abcdefghijklmnopqrstuvwxyz234567abcdefgh.onion\n";

// The layout of a working export: alice's home with ht/site, and the onion
// service "site" with its hostname file, mode 600 as tor leaves it.
const std::string layout = R"sh(set -e
file() { install -m "$2" /dev/null "$1"; printf '%s' "$3" > "$1"; }
install -d -m 755 /srv/ht/alice /srv/ht/alice/ht /srv/ht/alice/ht/site
install -d -m 700 /var/lib/tor-instances/valto/keys/site
file /var/lib/tor-instances/valto/keys/site/hostname 600 ')sh" + onion + R"sh('
)sh";

class ExportTor : public harness::SandboxTest {
protected:
    // The layout, then `changes`; `watched` is described before the run (in
    // dir()/setup.out) and after it (in Outcome::after).
    harness::Request request(const std::string& changes, const std::vector<std::string>& watched,
                             std::vector<std::string> args = {"alice", "site"}) {
        harness::Request r;
        r.args = {"export-tor"};
        r.args.insert(r.args.end(), args.begin(), args.end());
        r.standin = {"/usr/bin/chown", "/usr/bin/chmod"};
        r.setup = layout + changes + ops_test::describe_script(watched);
        r.after = ops_test::describe_script(watched);
        r.timeout_seconds = 60;
        return r;
    }
    std::string before() const { return harness::read_file(dir() + "/setup.out"); }
};

// ---- successful copies -------------------------------------------------------

struct CopyRow : ops_test::Named {
    std::string changes;  // bash after the layout
    std::string content;  // what the source holds
};

class ExportTorCopies : public ExportTor, public ::testing::WithParamInterface<CopyRow> {};

TEST_P(ExportTorCopies, SourceBytesOwnedByPhpValtoWithMode440) {
    harness::Outcome r = run(request(GetParam().changes, {destination}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "") << "the copy is not a tool: no result report";
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
    const std::string kind = GetParam().content.empty() ? "regular empty file" : "regular file";
    EXPECT_EQ(r.after, destination + ": " + kind + " php-valto:ht 440 1\n<" + GetParam().content + ">\n");
}

// The largest source that is copied: 4096 bytes, many lines.
std::string content_at_the_limit() {
    std::string s;
    for (int i = 0; s.size() < 4096; ++i) s += "line " + std::to_string(i) + " of a long hostname file\n";
    return s.substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportTorCopies,
    ::testing::Values(CopyRow{{"new_destination"}, "", onion},
                      // Longer than the source, other owner and mode: truncated and replaced.
                      CopyRow{{"existing_destination_overwritten"},
                              "file " + destination + " 666 'an older and much longer hostname file, twice over\n'\n",
                              onion},
                      CopyRow{{"empty_source"}, "file " + source + " 600 ''\n", ""},
                      CopyRow{{"source_at_the_limit"}, "file " + source + " 600 '" + content_at_the_limit() + "'\n",
                              content_at_the_limit()}),
    ops_test::row_name<CopyRow>);

// ---- failures ----------------------------------------------------------------

struct FailureRow : ops_test::Named {
    std::string changes;
    std::vector<std::string> watched;  // must be the same before and after
    std::string message;               // exact; empty: any OS error after the prefix
    std::vector<std::string> args = {"alice", "site"};
};

class ExportTorFails : public ExportTor, public ::testing::WithParamInterface<FailureRow> {};

const std::string copy_error = "Error while copying file (fs::copy) : ";

TEST_P(ExportTorFails, StopsAndLeavesEverythingAsItWas) {
    const FailureRow& row = GetParam();
    harness::Outcome r = run(request(row.changes, row.watched, row.args));
    if (row.message.empty()) EXPECT_TRUE(ops_test::is_fatal_os_error(r, copy_error));
    else EXPECT_TRUE(ops_test::is_fatal(r, row.message));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
    EXPECT_EQ(r.after, before());
}

const std::string decoy = "/srv/ht/decoy/site/hostname";
const std::string make_decoy = "install -d -m 755 /srv/ht/decoy /srv/ht/decoy/site\n"
                               "file " + decoy + " 644 'not to be replaced\n'\n";
const std::string victim = "/var/local/twins/tls/victim.key";
const std::string make_victim = "file " + victim + " 400 'PRIVATE KEY\n'\n";
// A fresh tmpfs over `directory`, holding another service "site" whose
// hostname only root may read, and `name` as a link to it.
std::string another_tor(const std::string& directory, const std::string& name) {
    return "mount -t tmpfs -o mode=755 tor " + directory + "\ninstall -d -m 700 " + directory + "/other/site\nfile " +
           directory + "/other/site/hostname 600 'another service\n'\nln -s other " + directory + "/" + name + "\n";
}
const std::string not_single_link = copy_error + "the destination is not a regular file with a single link";
const std::string not_regular_source = copy_error + "the source path is not an existing regular file";

INSTANTIATE_TEST_SUITE_P(
    Copy, ExportTorFails,
    ::testing::Values(
        // No destination is created.
        // Each end is named when it is missing.
        FailureRow{{"missing_source"}, "rm " + source + "\n", {destination},
                   "onion service host name " + source + ": missing; fix: give the service a HiddenServiceDir "
                   "/var/lib/tor-instances/valto/keys/site line and a HiddenServicePort line in "
                   "/etc/tor/instances/valto/torrc, then valtoadm reload-tor"},
        FailureRow{{"source_is_a_directory"}, "rm " + source + "\nmkdir " + source + "\nfile " + destination + " 644 'old\n'\n",
                   {destination}, not_regular_source},
        FailureRow{{"source_is_a_fifo"}, "rm " + source + "\nmkfifo " + source + "\nfile " + destination + " 644 'old\n'\n",
                   {destination}, not_regular_source},
        // No directory is created.
        FailureRow{{"missing_destination_directory"}, "rmdir /srv/ht/alice/ht/site\n", {"/srv/ht/alice/ht/site"},
                   "destination directory /srv/ht/alice/ht/site/: missing; fix: the user makes it, for example: "
                   "runuser -u alice -- mkdir /srv/ht/alice/ht/site"}),
    ops_test::row_name<FailureRow>);

// The tor account can make its hostname file any size (a sparse 1 GiB costs
// it nothing) and root, held by no quota, would fill /srv/ht's file system.
INSTANTIATE_TEST_SUITE_P(
    Size, ExportTorFails,
    ::testing::Values(
        // Measured before anything is written: even the old copy stays.
        FailureRow{{"sparse_source_past_the_limit"},
                   "truncate -s 4097 " + source + "\nfile " + destination + " 644 'old\n'\n", {destination},
                   copy_error + source + " is 4097 bytes, more than the 4096 a host name file may hold"},
        // A source that has grown since it was measured: procfs says 0 bytes
        // and reads out far more. Nothing is written, and the new file goes.
        FailureRow{{"source_grows_after_it_was_measured"},
                   "[ \"$(stat -c %s /proc/kallsyms)\" = 0 ]\nmount --bind /proc/kallsyms " + source + "\n",
                   {destination}, copy_error + source + " grew past 4096 bytes during the copy"},
        // The destination's file system is full (one page, taken): the empty
        // new file that the failed write leaves is removed.
        FailureRow{{"destination_file_system_full"},
                   "mount -t tmpfs -o size=4k,mode=755 full /srv/ht/alice/ht/site\n"
                   "head -c 4096 /dev/zero > /srv/ht/alice/ht/site/filler\n",
                   {destination}, copy_error + "No space left on device (os error 28)"}),
    ops_test::row_name<FailureRow>);

INSTANTIATE_TEST_SUITE_P(
    Links, ExportTorFails,
    ::testing::Values(
        FailureRow{{"symlink_at_hostname"}, make_victim + "ln -s " + victim + " " + destination + "\n",
                   {destination, victim}, ""},
        FailureRow{{"symlink_at_dirname"},
                   make_decoy + "rmdir /srv/ht/alice/ht/site\nln -s /srv/ht/decoy/site /srv/ht/alice/ht/site\n",
                   {"/srv/ht/alice/ht/site", decoy}, ""},
        FailureRow{{"symlink_at_ht"}, make_decoy + "rm -r /srv/ht/alice/ht\nln -s /srv/ht/decoy /srv/ht/alice/ht\n",
                   {"/srv/ht/alice/ht", decoy}, ""},
        // bob's home name leads into alice's tree. /srv/ht is root's, so only an
        // administrator can make this link; still no copy lands in another
        // user's tree.
        FailureRow{{"symlink_at_home"}, "file " + destination + " 644 'alice keeps this\n'\nln -s /srv/ht/alice /srv/ht/bob\n",
                   {"/srv/ht/bob", destination}, "", {"bob", "site"}},
        // A second name for a file elsewhere on the same file system.
        FailureRow{{"hard_link_at_hostname"}, "file /srv/ht/secret 600 'secret\n'\nln /srv/ht/secret " + destination + "\n",
                   {destination, "/srv/ht/secret"}, not_single_link},
        // Opening a FIFO for writing with no reader must fail, not wait.
        FailureRow{{"fifo_at_hostname_without_reader"}, "mkfifo -m 644 " + destination + "\n", {destination}, ""},
        // With a reader the open succeeds; the copy must still refuse it.
        FailureRow{{"fifo_at_hostname_with_reader"},
                   "mkfifo -m 644 " + destination + "\nsleep 300 3<>" + destination + " &\n", {destination},
                   not_single_link},
        // Links in the source tree must not feed another file into the home.
        FailureRow{{"symlink_at_source_dirname"},
                   make_decoy + "rm -r " + keys + "/site\nln -s /srv/ht/decoy/site " + keys + "/site\n",
                   {destination, decoy}, ""},
        FailureRow{{"symlink_at_source_hostname"}, "rm " + source + "\nln -s /etc/shadow " + source + "\n",
                   {destination}, ""},
        // The instance's directory belongs to its tor account, which could
        // point keys or the instance itself at another tor's services.
        FailureRow{{"symlink_at_keys"}, another_tor("/var/lib/tor-instances/valto", "keys"), {destination}, ""},
        FailureRow{{"symlink_at_instance"}, another_tor("/var/lib/tor-instances", "valto"), {destination}, ""}),
    ops_test::row_name<FailureRow>);

const std::string setup_account =
    "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ";

INSTANTIATE_TEST_SUITE_P(
    Accounts, ExportTorFails,
    // Both are looked up before anything is opened: the missing source or
    // destination directory is not what stops the run.
    ::testing::Values(FailureRow{{"no_account_php_valto"}, "userdel php-valto\nrm " + source + "\n", {destination},
                                 "account php-valto: no such account; fix: " + setup_account + "php-valto, or run "
                                 "prepare-host"},
                      FailureRow{{"no_group_ht"}, "groupdel ht\nrmdir /srv/ht/alice/ht/site\n",
                                 {"/srv/ht/alice/ht/site"}, "group ht: no such group; fix: groupadd --system ht, or run prepare-host"}),
    ops_test::row_name<FailureRow>);

}  // namespace

namespace {

// The user may hold a descriptor open on their old copy; it must not reach the
// file that php-valto gets, so the copy is always a new file.
TEST_F(ExportTor, DescriptorKeptOnTheOldCopyCannotWriteTheNewOne) {
    const std::string holder =
        "exec 9>>" + destination +
        "; while [ ! -e /run/holder/write-now ]; do sleep 0.02; done; printf evil.onion >&9; touch /run/holder/written";
    harness::Request r = request(
        "install -d -m 1777 /run/holder\ninstall -o nobody -m 644 /dev/null " + destination +
            "\nsetpriv --reuid=nobody --regid=nogroup --clear-groups bash -c '" + holder +
            "' </dev/null >/dev/null 2>&1 &\n"
            "while [ ! -e /proc/$!/fd/9 ]; do sleep 0.02; done\n",
        {destination});
    r.after = "touch /run/holder/write-now; while [ ! -e /run/holder/written ]; do sleep 0.02; done\n" + r.after;
    harness::Outcome o = run(r);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.after, destination + ": regular file php-valto:ht 440 1\n<" + onion + ">\n");
}

}  // namespace

// ---- killed part-way -----------------------------------------------------------

// The panel's process dies, the machine reboots: whichever step export-tor
// is killed at, the directory holds the old copy, whole and readable by the
// panel, or (after the rename) the new one.
struct KillRow : ops_test::Named {
    std::string syscall;  // the first call of it in valtoadm is where it dies
};

class KilledExport : public ExportTor, public ::testing::WithParamInterface<KillRow> {};

TEST_P(KilledExport, LeavesTheOldCopyWhole) {
    // chown and chmod are stand-ins here.
    harness::Request req = request("install -o php-valto -g ht -m 440 /dev/null " + destination +
                                       "\nprintf 'old\\n' > " + destination + "\n",
                                   {destination});
    req.binary = "/usr/bin/strace";
    req.argv0 = "strace";
    req.args = {"-qq", "-o", "/dev/null", "-e", "inject=" + GetParam().syscall + ":signal=SIGKILL",
                harness::valtoadm_binary(), "export-tor", "alice", "site"};
    harness::Outcome r = run(req);
    EXPECT_NE(r.exit_status, 0) << "the request was not killed";
    EXPECT_EQ(r.after, destination + ": regular file php-valto:ht 440 1\n<old\n>\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledExport,
                         ::testing::Values(KillRow{{"clearing_the_new_name"}, "unlinkat"},
                                           KillRow{{"writing"}, "write"}, KillRow{{"giving_it_away"}, "fchown"},
                                           KillRow{{"setting_its_mode"}, "fchmod"},
                                           KillRow{{"renaming"}, "renameat"}),
                         ops_test::row_name<KillRow>);
