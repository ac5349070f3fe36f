// Refusals and missing positions of the hosting operations: each ends the run
// before any tool starts, with every tool stood in so that one would show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

struct CheckRow : ops_test::Named {
    std::vector<std::string> args;
    std::string message;
};

std::string repeat(const std::string& piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

harness::Request request(const std::vector<std::string>& args) {
    harness::Request r;
    r.args = args;
    r.standin = ops_test::all_tools;
    return r;
}

class Refusal : public harness::SandboxTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(Refusal, FirstBrokenRuleInOrderAndNoTool) {
    harness::Outcome r = run(request(GetParam().args));
    EXPECT_TRUE(ops_test::is_refusal(r, GetParam().message));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

const std::string user_length = "The username must be shorter than 32 characters.";
const std::string password_length = "The password must be shorter than 1024 characters.";
const std::string user_lower = "The username must be composed only of lowercase letters.";
const std::string password_lf = "The password must not contain a line feed.";
const std::string dirname_lower = "The dirname must be composed only of lowercase letters.";
const std::string domain_slash = "The domain must not contain a slash.";
const std::string not_host = "The domain must be a valid host name.";

INSTANTIATE_TEST_SUITE_P(
    SetupUser, Refusal,
    ::testing::Values(
        CheckRow{{"username_of_32"}, {"setup-user", std::string(32, 'a'), "pw"}, user_length},
        // Length before case: both broken gives the length message.
        CheckRow{{"username_of_40_upper"}, {"setup-user", std::string(40, 'A'), "pw"}, user_length},
        CheckRow{{"both_lengths_broken"}, {"setup-user", std::string(32, 'a'), std::string(1024, 'x')}, user_length},
        CheckRow{{"password_of_1024_upper_username"}, {"setup-user", "ALICE", std::string(1024, 'x')}, password_length},
        // 1024 characters of two bytes each: counted as characters.
        CheckRow{{"password_of_1024_two_byte"}, {"setup-user", "alice", repeat("\xC3\xA9", 1024)}, password_length},
        // 31 characters in 62 bytes pass the length limit, then fail the case rule.
        CheckRow{{"username_of_31_accented"}, {"setup-user", repeat("\xC3\xA9", 31), "pw"}, user_lower},
        CheckRow{{"username_upper"}, {"setup-user", "Alice", "pw"}, user_lower},
        CheckRow{{"username_empty"}, {"setup-user", "", "pw"}, user_lower},
        CheckRow{{"username_trailing_line_feed"}, {"setup-user", "alice\n", "pw"}, user_lower},
        CheckRow{{"password_line_feed"}, {"setup-user", "alice", "pass\nword"}, password_lf},
        CheckRow{{"password_final_line_feed"}, {"setup-user", "alice", "pw\n"}, password_lf},
        // The case rule comes before the line-feed rule.
        CheckRow{{"upper_username_and_line_feed"}, {"setup-user", "Alice", "pw\n"}, user_lower}),
    ops_test::row_name<CheckRow>);

INSTANTIATE_TEST_SUITE_P(
    Gemini, Refusal,
    ::testing::Values(CheckRow{{"inner_slash"}, {"gemini-new-certificate", "a/b"}, domain_slash},
                      CheckRow{{"slash_alone"}, {"gemini-new-certificate", "/"}, domain_slash},
                      CheckRow{{"climbs_out"}, {"gemini-new-certificate", "../../../etc/x", "extra"}, domain_slash},
                      // The slash is reported first, whatever else is wrong.
                      CheckRow{{"slash_and_plus"}, {"gemini-new-certificate", "-a+/b"}, domain_slash},
                      // "+" would add attributes to the certificate's subject.
                      CheckRow{{"subject_attribute"}, {"gemini-new-certificate", "a.example+O=Evil Corp"}, not_host},
                      // A trailing backslash used to leave a stray key behind.
                      CheckRow{{"trailing_backslash"}, {"gemini-new-certificate", "a.example\\"}, not_host},
                      CheckRow{{"line_feed"}, {"gemini-new-certificate", "a.example\nb"}, not_host},
                      CheckRow{{"empty"}, {"gemini-new-certificate", ""}, not_host},
                      CheckRow{{"leading_hyphen"}, {"gemini-new-certificate", "-x.example"}, not_host},
                      CheckRow{{"empty_label"}, {"gemini-new-certificate", "a..example"}, not_host}),
    ops_test::row_name<CheckRow>);

INSTANTIATE_TEST_SUITE_P(
    LeInstall, Refusal,
    ::testing::Values(
        // A comma would make certbot ask for a second name, perhaps another user's.
        CheckRow{{"two_names"}, {"le-install", "mine.example,theirs.example"}, not_host},
        CheckRow{{"looks_like_an_option"}, {"le-install", "--staging"}, not_host},
        CheckRow{{"empty"}, {"le-install", ""}, not_host},
        CheckRow{{"shell_syntax"}, {"le-install", "a b/../$(id);*"}, not_host},
        CheckRow{{"label_of_64"}, {"le-install", std::string(64, 'a') + ".example"}, not_host},
        CheckRow{{"longer_than_253"}, {"le-install", repeat(std::string(49, 'a') + ".", 5) + "abcd"}, not_host}),
    ops_test::row_name<CheckRow>);

INSTANTIATE_TEST_SUITE_P(
    ExportTor, Refusal,
    ::testing::Values(CheckRow{{"both_bad_gives_username"}, {"export-tor", "Alice", "Site"}, user_lower},
                      CheckRow{{"username_empty"}, {"export-tor", "", "site"}, user_lower},
                      CheckRow{{"username_with_slash"}, {"export-tor", "../root", "site"}, user_lower},
                      CheckRow{{"dirname_upper"}, {"export-tor", "alice", "Site"}, dirname_lower},
                      CheckRow{{"dirname_empty"}, {"export-tor", "alice", ""}, dirname_lower},
                      CheckRow{{"dirname_climbs_out"}, {"export-tor", "alice", ".."}, dirname_lower}),
    ops_test::row_name<CheckRow>);

// The username rules of setup-user, in its order; set-password's input is
// not read before they pass.
INSTANTIATE_TEST_SUITE_P(
    AccountLife, Refusal,
    ::testing::Values(CheckRow{{"set_password_username_of_32"}, {"set-password", std::string(32, 'a')}, user_length},
                      CheckRow{{"set_password_username_of_40_upper"}, {"set-password", std::string(40, 'A')}, user_length},
                      CheckRow{{"set_password_username_upper"}, {"set-password", "Alice"}, user_lower},
                      CheckRow{{"set_password_username_empty"}, {"set-password", ""}, user_lower},
                      CheckRow{{"remove_user_username_of_32"}, {"remove-user", std::string(32, 'a')}, user_length},
                      CheckRow{{"remove_user_username_of_31_accented"}, {"remove-user", repeat("\xC3\xA9", 31)}, user_lower},
                      CheckRow{{"remove_user_climbs_out"}, {"remove-user", "../root"}, user_lower},
                      CheckRow{{"remove_user_username_upper"}, {"remove-user", "Alice", "extra"}, user_lower}),
    ops_test::row_name<CheckRow>);

class MissingPosition : public harness::SandboxTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(MissingPosition, StopsBeforeAnyRuleAndAnyTool) {
    harness::Outcome r = run(request(GetParam().args));
    EXPECT_TRUE(ops_test::is_fatal(r, GetParam().message));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingPosition,
    ::testing::Values(
        CheckRow{{"setup_user_nothing"}, {"setup-user"}, "missing argument 2: 2 arguments present"},
        CheckRow{{"setup_user_no_password"}, {"setup-user", "alice"}, "missing argument 3: 3 arguments present"},
        // The username breaks two rules, but positions are taken first.
        CheckRow{{"setup_user_bad_username_no_password"}, {"setup-user", std::string(40, 'A')},
                 "missing argument 3: 3 arguments present"},
        CheckRow{{"gemini_no_domain"}, {"gemini-new-certificate"}, "missing argument 2: 2 arguments present"},
        CheckRow{{"le_install_no_domain"}, {"le-install"}, "missing argument 2: 2 arguments present"},
        CheckRow{{"export_tor_nothing"}, {"export-tor"}, "missing argument 2: 2 arguments present"},
        CheckRow{{"set_password_nothing"}, {"set-password"}, "missing argument 2: 2 arguments present"},
        CheckRow{{"remove_user_nothing"}, {"remove-user"}, "missing argument 2: 2 arguments present"},
        CheckRow{{"export_tor_bad_username_no_dirname"}, {"export-tor", "Alice"},
                 "missing argument 3: 3 arguments present"}),
    ops_test::row_name<CheckRow>);

}  // namespace
