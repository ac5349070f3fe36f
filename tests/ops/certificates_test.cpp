// gemini-new-certificate and le-install with stand-ins over openssl, chmod,
// chown and certbot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using harness::report;
using ops_test::Argv;

const std::string tls = "/var/local/twins/tls/";

std::vector<Argv> gemini_steps(const std::string& domain) {
    const std::string key = tls + domain + ".key", cert = tls + domain + ".crt";
    return {{"/usr/bin/openssl", "req", "-subj", "/CN=" + domain, "-new", "-newkey", "ED25519", "-days", "3650",
             "-nodes", "-x509", "-keyout", key, "-out", cert},
            {"/usr/bin/chmod", "400", key},
            {"/usr/bin/chown", "twins:twins", key},
            {"/usr/bin/chmod", "400", cert},
            {"/usr/bin/chown", "twins:twins", cert}};
}

class Gemini : public harness::SandboxTest {
protected:
    static harness::Request request(const std::string& domain) {
        harness::Request r;
        r.args = {"gemini-new-certificate", domain};
        r.standin = ops_test::gemini_tools;
        return r;
    }
};

TEST_F(Gemini, FiveReportsInStepOrder) {
    harness::Request req = request("gemini.example");
    req.behave["openssl"] = "stderr-text ....+++++\\n-----\\n\n";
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

struct DomainRow : ops_test::Named {
    std::string domain;
};

class GeminiDomain : public Gemini, public ::testing::WithParamInterface<DomainRow> {};

TEST_P(GeminiDomain, IsUsedUnchangedInSubjectAndPaths) {
    harness::Outcome r = run(request(GetParam().domain));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ops_test::argvs(r), gemini_steps(GetParam().domain));
}

INSTANTIATE_TEST_SUITE_P(Cases, GeminiDomain,
                         ::testing::Values(
                             // Subject "/CN=" alone, paths ".key" and ".crt" in the directory.
                             DomainRow{{"empty"}, ""},
                             DomainRow{{"upper_case_and_digits"}, "Gem1ni.EXAMPLE.org"},
                             DomainRow{{"leading_hyphen"}, "-x.example"},
                             DomainRow{{"blank_and_dots"}, "a b..c"}),
                         ops_test::row_name<DomainRow>);

struct GeminiFailureRow : ops_test::Named {
    std::string tool;  // behaviour file of the failing run
    std::vector<std::string> ran;
    std::string out_before;
};

class GeminiStepFails : public Gemini, public ::testing::WithParamInterface<GeminiFailureRow> {};

TEST_P(GeminiStepFails, ReportsThenStopsWithNoLaterStep) {
    harness::Request req = request("g.example");
    req.behave[GetParam().tool] = "stderr-text refused\nexit 1\n";
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, "assertion failed: output.status.success()"));
    EXPECT_EQ(r.out, GetParam().out_before + report(1, "", "refused"));
    EXPECT_EQ(r.tool_names(), GetParam().ran);
}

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

struct GeminiLaunchRow : ops_test::Named {
    std::string path, message;
    std::vector<std::string> ran;
    std::string out;
};

class GeminiLaunchFails : public Gemini, public ::testing::WithParamInterface<GeminiLaunchRow> {};

TEST_P(GeminiLaunchFails, StopsWithTheStepsMessageAndNoReport) {
    harness::Request req = request("g.example");
    req.standin = ops_test::without(ops_test::gemini_tools, GetParam().path);
    req.hide = {GetParam().path};
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_fatal(r, GetParam().message));
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.tool_names(), GetParam().ran);
}

const std::string enoent_full = ": No such file or directory (os error 2, ENOENT)";

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiLaunchFails,
    ::testing::Values(
        GeminiLaunchRow{{"openssl"}, "/usr/bin/openssl", "failed to execute process" + enoent_full, {}, ""},
        GeminiLaunchRow{{"chmod"}, "/usr/bin/chmod", "Failed to change key file mode to 400" + enoent_full,
                        {"openssl"}, report(0, "", "")},
        GeminiLaunchRow{{"chown"}, "/usr/bin/chown", "Failed to chown key file to twins:twins" + enoent_full,
                        {"openssl", "chmod"}, report(0, "", "") + report(0, "", "")}),
    ops_test::row_name<GeminiLaunchRow>);

// ---- le-install ----------------------------------------------------------------

class WebCert : public harness::SandboxTest {
protected:
    static harness::Request request(std::vector<std::string> arguments) {
        harness::Request r;
        r.args = {"le-install"};
        r.args.insert(r.args.end(), arguments.begin(), arguments.end());
        r.standin = ops_test::web_tools;
        return r;
    }
};

struct WebDomainRow : ops_test::Named {
    std::vector<std::string> arguments;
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
    EXPECT_EQ(r.calls[0].fds[0], "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebDomain,
    ::testing::Values(WebDomainRow{{"plain"}, {"www.example.org"}, "www.example.org"},
                      WebDomainRow{{"empty"}, {""}, ""},
                      // No rule applies: a slash, shell syntax or a line feed pass as one argument.
                      WebDomainRow{{"odd_characters"}, {"a b/../$(id);*\n"}, "a b/../$(id);*\n"},
                      WebDomainRow{{"looks_like_an_option"}, {"--staging"}, "--staging"},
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
    std::string error;
};

class WebLaunchFails : public WebCert, public ::testing::WithParamInterface<WebLaunchRow> {};

TEST_P(WebLaunchFails, StopsWithNoReport) {
    harness::Request req = request({"x.example"});
    req.standin = {};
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
