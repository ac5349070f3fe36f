// gemini-new-certificate and le-install with stand-ins over openssl, chmod,
// chown and certbot.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;
using ops_test::Argv;

// The trailing slash is part of the value, so a file name is appended directly: tls +
// "g.example.key" gives /var/local/twins/tls/g.example.key. The constants key and certificate
// further down are built from it, so it must stay defined above them in this file.
const std::string tls = "/var/local/twins/tls/";

// The whole command lines expected for one domain, program path first. Tests compare the list for
// equality, so an added argument, a missing step or a changed order fails them. The key is closed
// to others and handed to twins before the certificate is touched.
std::vector<Argv> gemini_steps(const std::string& domain) {
    const std::string key = tls + domain + ".key", cert = tls + domain + ".crt";
    return {{"/usr/bin/openssl", "req", "-subj", "/CN=" + domain, "-new", "-newkey", "ED25519", "-days", "3650",
             "-nodes", "-x509", "-keyout", key, "-out", cert},
            {"/usr/bin/chmod", "400", key},
            {"/usr/bin/chown", "twins:twins", key},
            {"/usr/bin/chmod", "400", cert},
            {"/usr/bin/chown", "twins:twins", cert}};
}

// What the openssl stand-in does unless told otherwise: a key and a
// certificate that are not empty, as the real one writes them.
const std::string writes_pair = "write-after -keyout 6b65790a\nwrite-after -out 636572740a\n";

// Base of the gemini fixtures. A test takes the request below, changes the part it is about and
// passes it to run(), so an unchanged request is one that succeeds.
class Gemini : public harness::SandboxTest {
protected:
    static harness::Request request(const std::string& domain) {
        harness::Request r;
        r.args = {"gemini-new-certificate", domain};
        r.standin = ops_test::gemini_tools;
        r.behave["openssl"] = writes_pair;
        return r;
    }
};

TEST_F(Gemini, FiveReportsInStepOrder) {
    harness::Request req = request("gemini.example");
    req.behave["openssl"] = writes_pair + "stderr-text ....+++++\\n-----\\n\n";
    req.behave["chmod.1"] = "stdout-text key mode\n";
    req.behave["chown.1"] = "stdout-text key owner\n";
    req.behave["chmod.2"] = "stdout-text cert mode\n";
    req.behave["chown.2"] = "stdout-text cert owner\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(0, "", "....+++++\n-----\n") + report(0, "key mode", "") + report(0, "key owner", "") +
                         report(0, "cert mode", "") + report(0, "cert owner", ""));
    EXPECT_EQ(ops_test::argvs(r), gemini_steps("gemini.example"));
}

// openssl exits 0 with both files empty on a full file system: no step may
// then give twins a key to serve, and the stop names the file.
struct UnwrittenRow : ops_test::Named {
    // Replaces writes_pair entirely; an empty string makes openssl exit 0 with nothing written.
    std::string openssl;  // what the stand-in does instead of writing the pair
    // Bash run in the sandbox before the command, to put something at the key's path that openssl
    // then finds there.
    std::string setup;
    // The full text of the fatal stop, with the path of the first file found wanting.
    std::string message;
};

class GeminiUnwritten : public Gemini, public ::testing::WithParamInterface<UnwrittenRow> {};

// openssl has succeeded in these rows, so its empty report with status 0 is still printed. The
// stop comes from looking at the files afterwards, before chmod or chown is launched.
TEST_P(GeminiUnwritten, StopsBeforeChmodNamingTheFile) {
    harness::Request req = request("g.example");
    req.behave["openssl"] = GetParam().openssl;
    req.setup = GetParam().setup;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, GetParam().message)) << r.err;
    EXPECT_EQ(r.out, report(0, "", ""));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{"openssl"});
}

// The paths for g.example, the domain that the test above requests. A change to one needs the same
// change to the other, or the expected messages name the wrong file.
const std::string key = tls + "g.example.key", certificate = tls + "g.example.crt";

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiUnwritten,
    ::testing::Values(
        UnwrittenRow{{"both_empty"}, "touch " + key + "\ntouch " + certificate + "\n", "",
                     "openssl did not make " + key + ": it is empty"},
        UnwrittenRow{{"certificate_empty"}, writes_pair + "touch " + certificate + "\n", "",
                     "openssl did not make " + certificate + ": it is empty"},
        UnwrittenRow{{"nothing_written"}, "", "",
                     "openssl did not make " + key + ": No such file or directory (os error 2)"},
        // Not followed: root must not go on to chmod and chown through it.
        UnwrittenRow{{"key_is_a_link"}, "write-file " + certificate + " 41\n", "ln -s /etc/hostname " + key + "\n",
                     "openssl did not make " + key + ": Too many levels of symbolic links (os error 40)"},
        UnwrittenRow{{"key_is_a_fifo"}, "write-file " + certificate + " 41\n", "mkfifo " + key + "\n",
                     "openssl did not make " + key + ": not a regular file"}),
    ops_test::row_name<UnwrittenRow>);

// The one value serves both as the argument and as the input to gemini_steps, so a domain changed
// on its way to openssl cannot match.
struct DomainRow : ops_test::Named {
    std::string domain;
};

class GeminiDomain : public Gemini, public ::testing::WithParamInterface<DomainRow> {};

TEST_P(GeminiDomain, IsUsedUnchangedInSubjectAndPaths) {
    harness::Outcome r = run(request(GetParam().domain));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ops_test::argvs(r), gemini_steps(GetParam().domain));
}

// These are names at the edge of what is accepted: capitals that must not be folded to lower case,
// a name without a dot, and hyphens inside a label, two of them in a row.
INSTANTIATE_TEST_SUITE_P(Cases, GeminiDomain,
                         ::testing::Values(
                             DomainRow{{"upper_case_and_digits"}, "Gem1ni.EXAMPLE.org"},
                             DomainRow{{"single_label"}, "localhost"},
                             DomainRow{{"inner_hyphens"}, "x--y.ex-ample"}),
                         ops_test::row_name<DomainRow>);

struct GeminiFailureRow : ops_test::Named {
    std::string tool;  // behaviour file of the failing run
    // Names of the tools launched, the failing one included, without the run number: chown.1
    // appears here as chown.
    std::vector<std::string> ran;
    // The reports of the steps that succeeded before the failing one; the test appends the failing
    // step's own report.
    std::string out_before;
};

class GeminiStepFails : public Gemini, public ::testing::WithParamInterface<GeminiFailureRow> {};

// A failing step is reported like a successful one, and only then does its status end the run. In
// the openssl row the new behaviour also replaces writes_pair, so no file exists, yet the message
// is the one about the status: the status is judged before the files.
TEST_P(GeminiStepFails, ReportsThenStopsWithNoLaterStep) {
    harness::Request req = request("g.example");
    req.behave[GetParam().tool] = "stderr-text refused\nexit 1\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "assertion failed: output.status.success()"));
    EXPECT_EQ(r.out, GetParam().out_before + report(1, "", "refused"));
    EXPECT_EQ(r.tool_names(), GetParam().ran);
}

// Each silent step that succeeds adds one report(0, "", ""). The first chown is the third step, so
// two such reports come before it; the second chown is the fifth, so four do.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiStepFails,
    ::testing::Values(GeminiFailureRow{{"openssl"}, "openssl", {"openssl"}, ""},
                      // The certificate is left as openssl made it.
                      GeminiFailureRow{{"chown_of_key"}, "chown.1", {"openssl", "chmod", "chown"},
                                       report(0, "", "") + report(0, "", "")},
                      GeminiFailureRow{{"chown_of_certificate"}, "chown.2",
                                       {"openssl", "chmod", "chown", "chmod", "chown"},
                                       report(0, "", "") + report(0, "", "") + report(0, "", "") + report(0, "", "")}),
    ops_test::row_name<GeminiFailureRow>);

// The stop names the handler's line that ran the failing step, so the
// position alone tells which of the five it was.
TEST_F(Gemini, EachFailingStepNamesItsOwnLine) {
    std::vector<std::string> positions;
    // In step order, with the run number where a tool is used twice, so that each pass fails
    // exactly one of the five steps.
    for (const char* tool : {"openssl", "chmod.1", "chown.1", "chmod.2", "chown.2"}) {
        // One test directory for all five runs: start each from a clean one.
        for (const auto& entry : std::filesystem::directory_iterator(dir())) std::filesystem::remove_all(entry);
        // Built anew in each pass, so the failure set for the previous tool does not carry over
        // and stop the run at an earlier step.
        harness::Request req = request("g.example");
        req.behave[tool] = "exit 1\n";
        harness::Outcome r = run(req);
        // 101 is the exit status of a fatal stop. The assertion ends the whole test, since without
        // a stop there is no position to read.
        ASSERT_EQ(r.exit_status, 101) << tool;
        // The position is in brackets at the end of the message, so the search runs from the back;
        // an earlier bracket in the error output is passed over.
        const std::size_t open = r.err.rfind(" [");
        ASSERT_NE(open, std::string::npos) << r.err;
        // Adding 2 skips the space and the opening bracket, so the text kept starts with the
        // source path.
        positions.push_back(r.err.substr(open + 2));
        // With 0 as its second argument, rfind can match only at the very start, which makes this
        // a test for the prefix.
        EXPECT_EQ(positions.back().rfind("src/ops/gemini_cert.cpp:", 0), 0u) << r.err;
    }
    // adjacent_find compares only neighbours, so the list is sorted first to bring equal positions
    // together. Reaching the end means that all five differ.
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end())
        << ::testing::PrintToString(positions);
}

struct GeminiLaunchRow : ops_test::Named {
    // path is the tool taken away; message is the failing step's own wording followed by the
    // system error.
    std::string path, message;
    // The tools that ran before the launch that failed; the one that could not be launched is not
    // among them.
    std::vector<std::string> ran;
    std::string out;
};

class GeminiLaunchFails : public Gemini, public ::testing::WithParamInterface<GeminiLaunchRow> {};

// A step that never started has no status or output, so nothing is printed for it. The output
// holds only the reports of the steps before it.
TEST_P(GeminiLaunchFails, StopsWithTheStepsMessageAndNoReport) {
    harness::Request req = request("g.example");
    req.standin = ops_test::without(ops_test::gemini_tools, GetParam().path);
    req.hide = {GetParam().path};
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, GetParam().message));
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.tool_names(), GetParam().ran);
}

// Launch errors carry the symbolic name ENOENT after the number. The errors about the files
// openssl should have made, in the rows further up, have the number alone.
const std::string enoent_full = ": No such file or directory (os error 2, ENOENT)";

// chmod and chown are each needed twice, but hiding one stops the run at its first use, on the
// key, so the expected messages speak of the key file.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiLaunchFails,
    ::testing::Values(
        GeminiLaunchRow{{"openssl"}, "/usr/bin/openssl", "failed to execute process" + enoent_full, {}, ""},
        GeminiLaunchRow{{"chmod"}, "/usr/bin/chmod", "Failed to change key file mode to 400" + enoent_full,
                        {"openssl"}, report(0, "", "")},
        GeminiLaunchRow{{"chown"}, "/usr/bin/chown", "Failed to chown key file to twins:twins" + enoent_full,
                        {"openssl", "chmod"}, report(0, "", "") + report(0, "", "")}),
    ops_test::row_name<GeminiLaunchRow>);

// ---- the directory chain ---------------------------------------------------------

// twins is a network daemon: were it able to change what a name in the
// directory stands for, it could plant g.example.key -> /etc/shadow and have
// root write, chmod and chown through it.
struct ChainRow : ops_test::Named {
    std::string setup;    // bash in the sandbox, before the run
    std::string refusal;  // the fatal stop's message; empty when the run goes ahead
};

// chown and chmod are stood in: the layout is made without them.
const std::string plain_chown_chmod = R"sh(chown() { python3 -c 'import os, pwd, grp, sys
user, _, group = sys.argv[1].partition(":")
os.chown(sys.argv[2], pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid if group else -1)' "$@"; }
chmod() { python3 -c 'import os, sys; os.chmod(sys.argv[2], int(sys.argv[1], 8))' "$@"; }
)sh";

class GeminiChain : public Gemini, public ::testing::WithParamInterface<ChainRow> {};

// An accepted layout must lead to the full five steps, and a refused one to no output and no tool
// at all. The check therefore has to come before openssl, which would otherwise already have
// written through a planted link.
TEST_P(GeminiChain, IsCheckedBeforeTheFirstStep) {
    harness::Request req = request("g.example");
    // With set -e a setup command that fails ends the setup there, instead of letting the run meet
    // a half-made layout. The two functions come before the row's own lines because bash has to
    // have read them before they are called.
    req.setup = "set -e\n" + plain_chown_chmod + GetParam().setup;
    harness::Outcome r = run(req);
    // Rows with no refusal guard against a check that is too strict, which would turn away usable
    // hosts.
    if (GetParam().refusal.empty()) {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(ops_test::argvs(r), gemini_steps("g.example"));
        return;
    }
    EXPECT_TRUE(ops_test::is_fatal(r, GetParam().refusal));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

// A fresh tmpfs over /var/local/twins, to put something else at tls.
const std::string new_twins = "mount -t tmpfs -o mode=755 twins /var/local/twins\ncd /var/local/twins\n";

// Ownership alone is enough to refuse, since an owner can change the mode: twins:twins with 0755
// fails. The sticky bit in 1777 does not excuse writing by others. Group writing passes only if
// root is the sole member, as with 2775 and keepers. setfacl with u:twins:rwx raises the mask to
// rwx, so 0755 shows as 0775; with m::rx the mask takes the write right away again and the
// directory passes. The relative link ../twins/a/./real resolves to /var/local/twins/a/real, whose
// directories are all root's.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiChain,
    ::testing::Values(
        ChainRow{{"tls_owned_by_twins"},
                 "chown twins:twins /var/local/twins/tls\nln -s /etc/shadow /var/local/twins/tls/g.example.key\n",
                 "insecure directory /var/local/twins/tls (owner twins:twins, mode 0755): not owned by root"},
        ChainRow{{"tls_writable_by_others"}, "chmod 1777 /var/local/twins/tls\n",
                 "insecure directory /var/local/twins/tls (owner root:root, mode 1777): writable by others"},
        // twins is in its own group as its primary group.
        ChainRow{{"parent_writable_by_primary_group"},
                 "chgrp twins /var/local/twins\nchmod 775 /var/local/twins\n",
                 "insecure directory /var/local/twins (owner root:twins, mode 0775): "
                 "writable by group twins, which has members besides root"},
        ChainRow{{"writable_by_group_with_listed_member"},
                 "groupadd keepers\nusermod -aG keepers php-valto\nchgrp keepers /var/local/twins/tls\n"
                 "chmod 770 /var/local/twins/tls\n",
                 "insecure directory /var/local/twins/tls (owner root:keepers, mode 0770): "
                 "writable by group keepers, which has members besides root"},
        ChainRow{{"writable_by_group_of_root_alone"},
                 "groupadd keepers\nusermod -aG keepers root\nchgrp keepers /var/local/twins/tls\n"
                 "chmod 2775 /var/local/twins/tls\n",
                 ""},
        // An access ACL writes its mask into the group bits and can let in
        // accounts that neither the owner nor the group name.
        ChainRow{{"acl_for_twins"}, "setfacl -m u:twins:rwx /var/local/twins/tls\n",
                 "insecure directory /var/local/twins/tls (owner root:root, mode 0775): "
                 "writable by user twins through its ACL"},
        ChainRow{{"acl_for_group_with_member"}, "setfacl -m g:twins:rwx /var/local/twins/tls\n",
                 "insecure directory /var/local/twins/tls (owner root:root, mode 0775): "
                 "writable by group twins, which has members besides root (through its ACL)"},
        ChainRow{{"acl_write_masked_out"}, "setfacl -m u:twins:rwx,m::rx /var/local/twins/tls\n", ""},
        ChainRow{{"acl_to_read_only"}, "setfacl -m u:twins:rx,g:twins:rx /var/local/twins/tls\n", ""},
        // A link is followed, and where it leads is checked as well.
        ChainRow{{"link_to_a_directory_of_twins"}, new_twins + "mkdir real\nchown twins real\nln -s real tls\n",
                 "insecure directory /var/local/twins/real (owner twins:root, mode 0755): not owned by root"},
        ChainRow{{"link_to_a_safe_directory"}, new_twins + "mkdir -p a/real\nln -s ../twins/a/./real tls\n", ""},
        ChainRow{{"not_a_directory"}, new_twins + "touch tls\n",
                 "insecure directory /var/local/twins/tls (owner root:root, mode 0644): not a directory"},
        ChainRow{{"missing"}, new_twins,
                 "cannot check directory /var/local/twins/tls: No such file or directory (os error 2)"},
        ChainRow{{"link_loop"}, new_twins + "ln -s tls tls\n",
                 "cannot check directory /var/local/twins/tls: Too many levels of symbolic links (os error 40)"}),
    ops_test::row_name<ChainRow>);

// ---- the account twins ------------------------------------------------------------

// openssl writes into an existing key file and keeps its owner. Without the
// account or its group, chown fails and the new key stays readable by the
// removed account's uid, which the next account made may get; so nothing may
// run.
struct TwinsRow : ops_test::Named {
    // Removes the account or its group from the sandbox before the run.
    std::string setup;
    // The stop gives the repair command along with the cause, and the row holds the whole text, so
    // a changed useradd or groupadd option shows here.
    std::string message;
};

class GeminiTwins : public Gemini, public ::testing::WithParamInterface<TwinsRow> {};

// Both accounts of what is missing come before openssl, so no key file is created or rewritten
// when it could not be handed over.
TEST_P(GeminiTwins, MissingStopsBeforeTheFirstStep) {
    harness::Request req = request("g.example");
    req.setup = GetParam().setup;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, GetParam().message));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

// The group's lines are cut out with sed because groupdel refuses to remove the primary group of
// an existing user. The account then still carries a group number that no longer has a name.
INSTANTIATE_TEST_SUITE_P(Cases, GeminiTwins,
                         ::testing::Values(TwinsRow{{"no_account"}, "userdel twins\n",
                                                    "account twins: no such account; fix: useradd --system "
                                                    "--user-group --no-create-home --home-dir /nonexistent --shell "
                                                    "/usr/sbin/nologin twins, or run prepare-host"},
                                           TwinsRow{{"no_group"}, "sed -i '/^twins:/d' /etc/group /etc/gshadow\n",
                                                    "account twins: no group twins; fix: groupadd --system twins"}),
                         ops_test::row_name<TwinsRow>);

// Debian's own /var/local is root:staff 2775, and staff has no member: a
// stock host must pass. The sandbox shows the host's /var/local as it is.
TEST_F(Gemini, StockVarLocalPasses) {
    // Filled in only if stat succeeds. The conditions below are joined by &&, so after a failure
    // none of its fields is read.
    struct stat st;
    group* staff = getgrnam("staff");
    // The mask 07777 drops the file type and keeps the setgid bit, so 02775 must match exactly. An
    // empty gr_mem means that no account is listed as a member of staff.
    bool stock = stat("/var/local", &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 02775 && staff &&
                 st.st_gid == staff->gr_gid && staff->gr_mem[0] == nullptr;
    // gr_mem does not list accounts that have staff as their primary group, so the whole account
    // list is walked as well. One account with that group id clears stock, and the loop then ends
    // without another getpwent call.
    setpwent();
    while (passwd* account = stock ? getpwent() : nullptr) stock = account->pw_gid != st.st_gid;
    endpwent();
    // GTEST_SKIP returns from the test, so on a host laid out differently the run below does not
    // happen and nothing is claimed about it.
    if (!stock) GTEST_SKIP() << "this host's /var/local is not Debian's root:staff 2775 with an empty staff";
    harness::Outcome r = run(request("g.example"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ops_test::argvs(r), gemini_steps("g.example"));
}

// ---- le-install ----------------------------------------------------------------

class WebCert : public harness::SandboxTest {
protected:
    // Takes everything after the subcommand, not just a domain, so that a row can add surplus
    // arguments.
    static harness::Request request(std::vector<std::string> arguments) {
        harness::Request r;
        r.args = {"le-install"};
        r.args.insert(r.args.end(), arguments.begin(), arguments.end());
        r.standin = ops_test::web_tools;
        return r;
    }
};

struct WebDomainRow : ops_test::Named {
    // What follows le-install on the command line.
    std::vector<std::string> arguments;
    // What certbot must receive after -d, written out separately because it is not always the
    // whole of the arguments.
    std::string domain;
};

class WebDomain : public WebCert, public ::testing::WithParamInterface<WebDomainRow> {};

TEST_P(WebDomain, IsPassedUnchangedRightAfterDashD) {
    harness::Outcome r = run(request(GetParam().arguments));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, report(0, "", ""));
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{{"/usr/bin/certbot", "certonly", "--nginx", "--key-type", "rsa",
                                                      "--rsa-key-size", "3072", "-d", GetParam().domain}}));
    // A question certbot would ask gets end of file.
    ASSERT_EQ(r.calls.size(), 1u);
    // Descriptor 0 of the recorded call. The size is asserted just before, because indexing an
    // empty list would be undefined.
    EXPECT_EQ(r.calls[0].fds[0], "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebDomain,
    ::testing::Values(WebDomainRow{{"plain"}, {"www.example.org"}, "www.example.org"},
                      WebDomainRow{{"upper_case_kept"}, {"WWW.Example.ORG"}, "WWW.Example.ORG"},
                      WebDomainRow{{"extra_arguments_ignored"}, {"x.example", "-d", "y.example"}, "x.example"}),
    ops_test::row_name<WebDomainRow>);

TEST_F(WebCert, FailingCertbotIsReportedInFullThenStops) {
    harness::Request req = request({"x.example"});
    req.behave["certbot"] =
        "stdout-text Saving debug log\\n\nstderr-text Challenge failed\\n\nstdout-text Ask for help\\n\nexit 1\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "assertion failed: output.status.success()"));
    EXPECT_EQ(r.out, report(1, "Saving debug log\nAsk for help\n", "Challenge failed\n"));
}

struct WebLaunchRow : ops_test::Named {
    bool missing;  // else present but not executable
    // The system's reason, which follows the same prefix in both rows.
    std::string error;
};

class WebLaunchFails : public WebCert, public ::testing::WithParamInterface<WebLaunchRow> {};

TEST_P(WebLaunchFails, StopsWithNoReport) {
    harness::Request req = request({"x.example"});
    // With certbot stood in, its path would be runnable again and neither failure could occur.
    req.standin = {};
    // A hidden path makes the launch fail with ENOENT; a file that is there but lacks execute
    // permission gives EACCES. Both must stop the run without a report.
    if (GetParam().missing) req.hide = {"/usr/bin/certbot"};
    else req.setup = ops_test::not_executable_script("/usr/bin/certbot");
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "failed to execute process: " + GetParam().error));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, WebLaunchFails,
                         ::testing::Values(WebLaunchRow{{"missing"}, true, "No such file or directory (os error 2, ENOENT)"},
                                           WebLaunchRow{{"not_executable"}, false, "Permission denied (os error 13, EACCES)"}),
                         ops_test::row_name<WebLaunchRow>);

}  // namespace
