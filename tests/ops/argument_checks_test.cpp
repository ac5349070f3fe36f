// Each hosting operation hands its arguments to its rules (tests/unit has
// the rules' cases): one refusal per subcommand, on the argument that only
// that subcommand's rule judges, ends the run before any tool starts, with
// every tool stood in so that one would show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

struct RefusalRow : harness::Named {
    std::vector<std::string> args;
    std::string message;
};

class Refusal : public harness::SandboxTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(Refusal, EndsTheRunBeforeAnyTool) {
    harness::Request req;
    req.args = GetParam().args;
    req.standin = harness::every_tool;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_refusal(r, GetParam().message));
    EXPECT_EQ(r.tool_names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Wiring, Refusal,
    ::testing::Values(
        // Argument 3 is the password.
        RefusalRow{{"setup_user"}, {"setup-user", "alice", "pass\nword"}, "The password must not contain a line feed."},
        // The length rule, which export-tor's name rule lacks.
        RefusalRow{{"set_password"}, {"set-password", std::string(32, 'a')},
                   "The username must be shorter than 32 characters."},
        RefusalRow{{"remove_user"}, {"remove-user", "../root"},
                   "The username must be composed only of lowercase letters."},
        // The slash rule, which le-install's domain rule lacks.
        RefusalRow{{"gemini_new_certificate"}, {"gemini-new-certificate", "../../../etc/x"},
                   "The domain must not contain a slash."},
        RefusalRow{{"le_install"}, {"le-install", "mine.example,theirs.example"}, "The domain must be a valid host name."},
        // Argument 3 is the dirname.
        RefusalRow{{"export_tor"}, {"export-tor", "alice", "Site"},
                   "The dirname must be composed only of lowercase letters."}),
    harness::row_name<RefusalRow>);

}  // namespace
