// setup-user with stand-ins over useradd, chpasswd, chown, chmod and edquota.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"
#include "repeat.hpp"

namespace {

using harness::report;
using ops_test::Argv;

const std::string sent = "sent username:password to chpasswd\n";
const std::string responded = "chpasswd responded with:\n";

Argv useradd_argv(const std::string& user) {
    return {"/usr/sbin/useradd", user,   "--create-home", "--skel",  "/usr/local/share/valto/skel",
            "--base-dir",        "/srv/ht", "--gid",      "ht",      "--shell",
            "/usr/sbin/nologin"};
}

class SetupUser : public harness::SandboxTest {
protected:
    static harness::Request request(const std::string& user, const std::string& password) {
        harness::Request r;
        r.args = {"setup-user", user, password};
        r.standin = ops_test::account_tools;
        return r;
    }
};

TEST_F(SetupUser, RunsTheFiveToolsInOrderAndReportsEachByteForByte) {
    harness::Request req = request("alice", "s3cret");
    req.behave["useradd"] = "stdout-text created alice\\n\n";
    req.behave["chpasswd"] = "stdout-text password updated\\n\n";
    req.behave["chmod"] = "stderr-text mode set\n";
    req.behave["edquota"] = "stdout-text copied\\n\n";
    harness::Outcome r = run(req);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(0, "created alice\n", "") + sent + responded + "password updated\n" +
                         report(0, "", "") + report(0, "", "mode set") + report(0, "copied\n", ""));
    EXPECT_EQ(ops_test::argvs(r), (std::vector<Argv>{
                                      useradd_argv("alice"),
                                      {"/usr/sbin/chpasswd"},
                                      {"/usr/bin/chown", "root:root", "/srv/ht/alice"},
                                      {"/usr/bin/chmod", "755", "/srv/ht/alice"},
                                      {"/usr/sbin/edquota", "-p", "valto-quota", "alice"},
                                  }));
    ASSERT_EQ(r.calls.size(), 5u);
    EXPECT_EQ(r.calls[1].stdin_data, "alice:s3cret");
    EXPECT_TRUE(r.calls[1].stdin_eof) << "chpasswd's input must be closed after the line";
    // chpasswd is started apart from the steps: its pipes to us must not leak
    // into it or into the tools after it, and neither may the request's lock.
    for (const auto& call : r.calls) {
        SCOPED_TRACE(call.name());
        std::vector<std::string> beyond_standard;
        for (const auto& [fd, target] : call.fds)
            if (fd > 2) beyond_standard.push_back(target);
        EXPECT_EQ(beyond_standard, std::vector<std::string>{});
        EXPECT_EQ(call.fds.count(0) + call.fds.count(1) + call.fds.count(2), 3u);
    }
    EXPECT_EQ(r.calls[1].fds[0].rfind("pipe:", 0), 0u) << r.calls[1].fds[0];
}

// ---- the password line -------------------------------------------------------

struct LineRow : ops_test::Named {
    std::string user, password, line;
};

class PasswordLine : public SetupUser, public ::testing::WithParamInterface<LineRow> {};

TEST_P(PasswordLine, ChpasswdReceivesExactlyNameColonPassword) {
    const LineRow& row = GetParam();
    harness::Outcome r = run(request(row.user, row.password));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.tool_names(), (std::vector<std::string>{"useradd", "chpasswd", "chown", "chmod", "edquota"}));
    EXPECT_EQ(r.calls[0].argv(), useradd_argv(row.user));
    EXPECT_EQ(r.calls[1].stdin_data.size(), row.line.size());
    EXPECT_EQ(r.calls[1].stdin_data, row.line);
    EXPECT_TRUE(r.calls[1].stdin_eof);
}

// U+1F600, four bytes in UTF-8.
const std::string four_byte = "\xF0\x9F\x98\x80";
const std::string longest_user(31, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordLine,
    ::testing::Values(LineRow{{"plain"}, "alice", "s3cret", "alice:s3cret"},
                      LineRow{{"colons_kept_unescaped"}, "alice", "a:b::c:", "alice:a:b::c:"},
                      LineRow{{"empty_password"}, "alice", "", "alice:"},
                      LineRow{{"blanks_and_carriage_return"}, "bob", " p w\t\r", "bob: p w\t\r"},
                      // 31 + 1 + 1023 * 4 = 4124 bytes, more than one small write.
                      LineRow{{"longest_line"}, longest_user, repeat(four_byte, 1023),
                              longest_user + ":" + repeat(four_byte, 1023)}),
    ops_test::row_name<LineRow>);

// ---- what chpasswd answers -----------------------------------------------------

struct ResponseRow : ops_test::Named {
    std::string behave, shown;
};

class ChpasswdResponse : public SetupUser, public ::testing::WithParamInterface<ResponseRow> {};

TEST_P(ChpasswdResponse, IsPrintedUnchangedBeforeTheChownReport) {
    harness::Request req = request("alice", "pw");
    req.behave["chpasswd"] = GetParam().behave;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(0, "", "") + sent + responded + GetParam().shown + report(0, "", "") +
                         report(0, "", "") + report(0, "", ""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChpasswdResponse,
    ::testing::Values(ResponseRow{{"nothing"}, "", ""},
                      ResponseRow{{"lines_in_utf8"}, "stdout-text erste\\nzweite ändert\\n\n", "erste\nzweite ändert\n"},
                      // The chown status line continues the unfinished line.
                      ResponseRow{{"no_final_line_feed"}, "stdout-text one\\ntwo\n", "one\ntwo"}),
    ops_test::row_name<ResponseRow>);

TEST_F(SetupUser, ChpasswdStandardErrorGoesStraightToOurs) {
    harness::Request req = request("alice", "pw");
    req.behave["chpasswd"] = "stdout-text ok\\n\nstderr-text chpasswd: a note\\n\n";
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "chpasswd: a note\n");
    EXPECT_EQ(r.out, report(0, "", "") + sent + responded + "ok\n" + report(0, "", "") + report(0, "", "") +
                         report(0, "", ""));
}

struct InvalidRow : ops_test::Named {
    std::string hex;
};

class ChpasswdInvalidUtf8 : public SetupUser, public ::testing::WithParamInterface<InvalidRow> {};

TEST_P(ChpasswdInvalidUtf8, StopsBeforePrintingItAndBeforeChown) {
    harness::Request req = request("alice", "pw");
    req.behave["chpasswd"] = "stdout-hex " + GetParam().hex + "\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "couldn't read chpasswd stdout: stream did not contain valid UTF-8"));
    EXPECT_EQ(r.out, report(0, "", "") + sent);
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"useradd", "chpasswd"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChpasswdInvalidUtf8,
                         ::testing::Values(InvalidRow{{"byte_ff_inside"}, "6f6bff0a"},
                                           InvalidRow{{"sequence_cut_at_end"}, "6f6b0ae282"},
                                           InvalidRow{{"encoded_surrogate"}, "eda0800a"}),
                         ops_test::row_name<InvalidRow>);

struct FailureRow : ops_test::Named {
    std::string behave, status;
};

class ChpasswdFails : public SetupUser, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ChpasswdFails, TheHomeIsStillFinishedThenTheRunStops) {
    harness::Request req = request("alice", "pw");
    const std::string complaint = "chpasswd: (user alice) pam_chauthtok() failed\n";
    req.behave["chpasswd"] =
        "stdout-text partial\\n\nstderr-text chpasswd: (user alice) pam_chauthtok() failed\\n\n" + GetParam().behave;
    harness::Outcome r = run(req);

    EXPECT_EQ(r.out, report(0, "", "") + sent + responded + "partial\n" + report(0, "", "") + report(0, "", "") +
                         report(0, "", ""));
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"useradd", "chpasswd", "chown", "chmod", "edquota"}));
    // chpasswd's own words come first, uncaptured, then the stop.
    ASSERT_EQ(r.err.substr(0, complaint.size()), complaint);
    harness::Outcome rest = r;
    rest.err = r.err.substr(complaint.size());
    EXPECT_TRUE(ops_test::is_fatal(rest, "chpasswd did not succeed: " + GetParam().status));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChpasswdFails,
                         ::testing::Values(FailureRow{{"exit_code"}, "exit 1\n", "exit code: 1"},
                                           FailureRow{{"signal"}, "signal 15\n", "signal: 15"}),
                         ops_test::row_name<FailureRow>);

// ---- a name that is a group's --------------------------------------------------------

// userdel would remove that group with the account (see remove-user): for
// ht, the group of every hosting account. The name is refused after the
// argument rules and before the layout is looked at.
struct GroupNameRow : ops_test::Named {
    std::string user, password, setup, refusal;
};

class GroupName : public SetupUser, public ::testing::WithParamInterface<GroupNameRow> {};

TEST_P(GroupName, IsRefusedBeforeAnyTool) {
    const GroupNameRow& row = GetParam();
    harness::Request req = request(row.user, row.password);
    req.standin = harness::every_tool;
    req.setup = row.setup;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_refusal(r, row.refusal));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

const std::string group_name = "The username is the name of a group.";

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupName,
    ::testing::Values(GroupNameRow{{"the_hosting_group"}, "ht", "pw", "", group_name},
                      GroupNameRow{{"a_service_accounts_group"}, "twins", "pw", "", group_name},
                      GroupNameRow{{"a_group_of_no_account"}, "carol", "pw", "groupadd carol\n", group_name},
                      GroupNameRow{{"before_the_layout"}, "ht", "pw", "rm -r /usr/local/share/valto/skel/ht\n",
                                   group_name},
                      GroupNameRow{{"after_the_argument_rules"}, "ht", "pass\nword", "",
                                   "The password must not contain a line feed."}),
    ops_test::row_name<GroupNameRow>);

// ---- steps that fail or cannot start ---------------------------------------------

struct StepFailureRow : ops_test::Named {
    std::string tool;  // behaviour file of the failing run
    int code;
    std::vector<std::string> ran;
    std::string out_before;  // standard output before the failing report
};

class StepFails : public SetupUser, public ::testing::WithParamInterface<StepFailureRow> {};

TEST_P(StepFails, ReportsThenStopsWithNoLaterTool) {
    const StepFailureRow& row = GetParam();
    harness::Request req = request("alice", "pw");
    req.behave[row.tool] = "stderr-text " + row.tool + " says no\\n\nexit " + std::to_string(row.code) + "\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "assertion failed: output.status.success()"));
    EXPECT_EQ(r.out, row.out_before + report(row.code, "", row.tool + " says no\n"));
    EXPECT_EQ(r.tool_names(), row.ran);
}

const std::string through_chpasswd = report(0, "", "") + sent + responded;

INSTANTIATE_TEST_SUITE_P(
    Cases, StepFails,
    ::testing::Values(
        // An existing account: chpasswd is never started, so its password stays.
        StepFailureRow{{"useradd"}, "useradd", 9, {"useradd"}, ""},
        StepFailureRow{{"chown"}, "chown", 1, {"useradd", "chpasswd", "chown"}, through_chpasswd},
        StepFailureRow{{"chmod"}, "chmod", 1, {"useradd", "chpasswd", "chown", "chmod"},
                       through_chpasswd + report(0, "", "")},
        StepFailureRow{{"edquota"}, "edquota", 2, {"useradd", "chpasswd", "chown", "chmod", "edquota"},
                       through_chpasswd + report(0, "", "") + report(0, "", "")}),
    ops_test::row_name<StepFailureRow>);

// ---- a home that is already there ------------------------------------------------

// useradd would only warn about a leftover home and keep it, with an owner
// that may be a reused uid: the account would not be made from the skeleton.
struct LeftoverRow : ops_test::Named {
    std::string setup;
};

class LeftoverHome : public SetupUser, public ::testing::WithParamInterface<LeftoverRow> {};

TEST_P(LeftoverHome, WithoutAnAccountStopsBeforeAnyTool) {
    harness::Request req = request("alice", "pw");
    req.setup = GetParam().setup;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "/srv/ht/alice already exists but there is no account alice; remove or move it first"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftoverHome,
                         ::testing::Values(LeftoverRow{{"directory"}, "mkdir -m 700 /srv/ht/alice\n"},
                                           LeftoverRow{{"file"}, "touch /srv/ht/alice\n"},
                                           LeftoverRow{{"dangling_link"}, "ln -s /nowhere /srv/ht/alice\n"}),
                         ops_test::row_name<LeftoverRow>);

// An existing account still goes to useradd, which refuses it in its report.
TEST_F(SetupUser, ExistingAccountWithItsHomeGoesToUseradd) {
    harness::Request req = request("alice", "pw");
    req.setup = "echo 'alice:x:4242:4242::/srv/ht/alice:/usr/sbin/nologin' >> /etc/passwd\nmkdir /srv/ht/alice\n";
    req.behave["useradd"] = "stderr-text useradd: user 'alice' already exists\\n\nexit 9\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "assertion failed: output.status.success()"));
    EXPECT_EQ(r.out, report(9, "", "useradd: user 'alice' already exists\n"));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{"useradd"});
}

// A tool can be missing (hidden by the sandbox) or present but not executable
// (an empty file bound over it). The sandbox itself needs useradd, so that
// one is made not executable.
enum class Broken { missing, not_executable };

struct LaunchRow : ops_test::Named {
    std::string path;
    Broken how;
    std::string message;
    std::vector<std::string> ran;
    std::string out;
};

class LaunchFails : public SetupUser, public ::testing::WithParamInterface<LaunchRow> {};

TEST_P(LaunchFails, StopsWithTheStepsMessageAndNoReport) {
    const LaunchRow& row = GetParam();
    harness::Request req = request("carol", "pw");
    req.standin = ops_test::without(ops_test::account_tools, row.path);
    req.real = {row.path};  // edquota is otherwise always stood in
    if (row.how == Broken::missing) req.hide = {row.path};
    else req.setup = ops_test::not_executable_script(row.path);
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, row.message));
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.tool_names(), row.ran);
}

const std::string enoent_full = ": No such file or directory (os error 2, ENOENT)";

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFails,
    ::testing::Values(
        LaunchRow{{"useradd"}, "/usr/sbin/useradd", Broken::not_executable,
                  "failed to execute process: Permission denied (os error 13, EACCES)", {}, ""},
        LaunchRow{{"chpasswd_missing"}, "/usr/sbin/chpasswd", Broken::missing,
                  "couldn't spawn chpasswd: No such file or directory (os error 2)", {"useradd"}, report(0, "", "")},
        LaunchRow{{"chpasswd_not_executable"}, "/usr/sbin/chpasswd", Broken::not_executable,
                  "couldn't spawn chpasswd: Permission denied (os error 13)", {"useradd"}, report(0, "", "")},
        // "<username>" is part of the message, never replaced by the name.
        LaunchRow{{"chown"}, "/usr/bin/chown", Broken::missing,
                  "Failed to chown /srv/ht/<username> to root:root" + enoent_full, {"useradd", "chpasswd"},
                  through_chpasswd},
        LaunchRow{{"chmod"}, "/usr/bin/chmod", Broken::missing, "Failed to chmod /srv/ht/<username> to 755" + enoent_full,
                  {"useradd", "chpasswd", "chown"}, through_chpasswd + report(0, "", "")},
        LaunchRow{{"edquota"}, "/usr/sbin/edquota", Broken::missing, "failed to execute process" + enoent_full,
                  {"useradd", "chpasswd", "chown", "chmod"}, through_chpasswd + report(0, "", "") + report(0, "", "")}),
    ops_test::row_name<LaunchRow>);

// ---- the password on the command line and in SUDO_COMMAND ---------------------------

struct WipeRow : ops_test::Named {
    Argv password;                            // arguments 3 on: a panel may split it into words
    std::optional<std::string> sudo_command;  // as the caller sets it
    std::optional<std::string> left;          // what the tools and /proc then show of it
};

bool any_holds(const std::vector<std::string>& entries, const std::string& piece) {
    for (const auto& e : entries)
        if (e.find(piece) != std::string::npos) return true;
    return false;
}

// The SUDO_COMMAND entries and, after each, how many empty pieces follow it:
// one for each byte overwritten with zero in place.
std::vector<std::pair<std::string, std::size_t>> sudo_commands(const std::vector<std::string>& environ) {
    std::vector<std::pair<std::string, std::size_t>> found;
    for (std::size_t i = 0; i < environ.size(); ++i) {
        if (environ[i].rfind("SUDO_COMMAND=", 0) != 0) continue;
        std::size_t zeros = 0;
        while (i + 1 + zeros < environ.size() && environ[i + 1 + zeros].empty()) ++zeros;
        found.emplace_back(environ[i], zeros);
    }
    return found;
}

class PasswordWipe : public SetupUser, public ::testing::WithParamInterface<WipeRow> {};

TEST_P(PasswordWipe, NoByteOfItIsLeftWhileToolsRun) {
    const WipeRow& row = GetParam();
    harness::Request req = request("alice", row.password[0]);
    req.args.insert(req.args.end(), row.password.begin() + 1, row.password.end());
    if (row.sudo_command) req.env.push_back("SUDO_COMMAND=" + *row.sudo_command);
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.calls.size(), 5u);
    std::vector<std::pair<std::string, std::size_t>> in_memory, inherited;
    if (row.left) {
        in_memory = {{"SUDO_COMMAND=" + *row.left, row.sudo_command->size() - row.left->size()}};
        inherited = {{"SUDO_COMMAND=" + *row.left, 0}};
    }
    for (const auto& call : r.calls) {
        SCOPED_TRACE(call.name());
        ASSERT_GE(call.parent_cmdline.size(), 3u);
        EXPECT_EQ(call.parent_cmdline[1], "setup-user");
        EXPECT_EQ(call.parent_cmdline[2], "alice");
        for (std::size_t i = 3; i < call.parent_cmdline.size(); ++i)
            EXPECT_EQ(call.parent_cmdline[i], "") << "piece " << i;
        for (const auto& piece : row.password) {
            EXPECT_FALSE(any_holds(call.parent_environ, piece)) << piece;
            EXPECT_FALSE(any_holds(call.env, piece)) << piece;
        }
        EXPECT_EQ(sudo_commands(call.parent_environ), in_memory);
        EXPECT_EQ(sudo_commands(call.env), inherited);
    }
    // The wipe is of the process's own memory, not of the copy it uses.
    EXPECT_EQ(r.calls[1].stdin_data, "alice:" + row.password[0]);
}

const Argv one_word = {"Tr0ub4dor-and-3-horses"};
const Argv three_words = {"Tr0ub4dor", "and-3", "horses"};
// sudo's value starts with the command as it resolved it, which need not be
// argv[0] (here the build's path).
const std::string by_sudo = "/usr/sbin/valtoadm setup-user alice ";

// sudo keeps only the first 4096 bytes of the joined arguments in
// SUDO_COMMAND; a longer command line is cut there, mid-word or mid-character.
std::string sudo_cut(const Argv& password) {
    std::string joined = "setup-user alice";
    for (const auto& word : password) joined += " " + word;
    return "/usr/sbin/valtoadm " + joined.substr(0, 4096);
}
// 1023 characters, setup-user's most, of four bytes each: 4092 bytes.
const Argv widest_word = {[] {
    std::string s;
    for (int i = 0; i < 1023; ++i) s += four_byte;
    return s;
}()};
// Argument 3 within its bound; the words after it have none of their own.
const Argv long_words = {std::string(1000, 'a'), std::string(1000, 'b'), std::string(1000, 'c'),
                         std::string(1200, 'd')};

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordWipe,
    ::testing::Values(WipeRow{{"one_argument"}, one_word, std::nullopt, std::nullopt},
                      WipeRow{{"split_into_words"}, three_words, std::nullopt, std::nullopt},
                      WipeRow{{"sudo_one_argument"}, one_word, by_sudo + "Tr0ub4dor-and-3-horses", by_sudo},
                      WipeRow{{"sudo_split_into_words"}, three_words, by_sudo + "Tr0ub4dor and-3 horses", by_sudo},
                      WipeRow{{"sudo_cut_in_the_password"}, widest_word, sudo_cut(widest_word), by_sudo},
                      WipeRow{{"sudo_cut_in_a_later_word"}, long_words, sudo_cut(long_words), by_sudo},
                      // A SUDO_COMMAND that is not this command line is the caller's own.
                      WipeRow{{"callers_shell"}, one_word, "/bin/bash", "/bin/bash"},
                      WipeRow{{"callers_earlier_request"}, one_word, by_sudo + "an-older-secret",
                              by_sudo + "an-older-secret"}),
    ops_test::row_name<WipeRow>);

}  // namespace
