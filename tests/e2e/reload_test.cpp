// The three reloads: one systemctl step each, extra arguments ignored.
#include "e2e.hpp"

namespace e2e {
namespace {

struct ReloadCase : Named {
    std::vector<std::string> args;
    std::string unit;
    // The part of the fatal message before the system's error text; the test appends that text
    // itself, so a row holds just the wording tied to its subcommand.
    std::string launch_failure;
};

class Reload : public SandboxTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(Reload, RunsSystemctlReloadForItsUnitOnly) {
    const ReloadCase& c = GetParam();
    Request req;
    req.args = c.args;
    req.standin = every_tool;
    Outcome r = run(req);
    EXPECT_EQ(r.out, report(0, "", ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // Has to be an ASSERT: calls[0] below would read past the end of an empty list if no tool had
    // run.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].argv(), (std::vector<std::string>{"/usr/bin/systemctl", "reload", c.unit}));
}

TEST_P(Reload, MissingSystemctlStopsWithItsLaunchFailureMessage) {
    const ReloadCase& c = GetParam();
    Request req;
    req.args = c.args;
    req.hide = {"/usr/bin/systemctl"};
    Outcome r = run(req);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fatal_message(r.err), c.launch_failure + ": No such file or directory (os error 2, ENOENT)") << r.err;
    EXPECT_EQ(r.exit_status, 101);
}

// The rows with extras expect the same unit as the plain ones: reload-tor followed by tor@other
// still reloads tor@valto, so an argument cannot choose the unit.
INSTANTIATE_TEST_SUITE_P(
    Services, Reload,
    ::testing::Values(
        ReloadCase{{"Nginx"}, {"reload-nginx"}, "nginx", "Error while reloading Nginx config"},
        ReloadCase{{"Tor"}, {"reload-tor"}, "tor@valto", "Error while reloading Tor config"},
        ReloadCase{{"Twins"}, {"reload-twins"}, "twins", "Error while reloading Twins"},
        ReloadCase{{"NginxWithExtras"}, {"reload-nginx", "now", "--force"}, "nginx", "Error while reloading Nginx config"},
        ReloadCase{{"TorWithExtras"}, {"reload-tor", "tor@other", ""}, "tor@valto", "Error while reloading Tor config"},
        ReloadCase{{"TwinsWithExtras"}, {"reload-twins", "twins"}, "twins", "Error while reloading Twins"}),
    row_name<ReloadCase>);

}  // namespace
}  // namespace e2e
