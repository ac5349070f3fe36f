// Entry: the root check, the argument list, the choice of subcommand and
// the positions a handler takes, in the order their failures are tested.
#include "e2e.hpp"

namespace e2e {
namespace {

const std::string not_root = refusal("Must be run as root.");

struct EntryCase : Named {
    std::vector<std::string> args;
    std::string user;                 // "" runs as root
    std::string err;                  // expected stderr of a refusal, or
    std::optional<std::string> fatal; // the message of a fatal stop
    std::optional<std::string> argv0 = std::nullopt;
};

class Entry : public SandboxTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, EndsBeforeAnyToolRuns) {
    const EntryCase& c = GetParam();
    Request req;
    req.args = c.args;
    req.user = c.user;
    req.argv0 = c.argv0;
    req.standin = every_tool;
    Outcome r = run(req);
    EXPECT_EQ(r.out, "");
    if (c.fatal) {
        EXPECT_EQ(fatal_message(r.err), c.fatal) << r.err;
        EXPECT_EQ(r.exit_status, 101);
    } else {
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_status, 0);
    }
    EXPECT_TRUE(r.calls.empty()) << r.calls.size() << " tools ran, the first " << r.calls[0].path;
}

const std::string upper40(40, 'A');

INSTANTIATE_TEST_SUITE_P(
    Dispatch, Entry,
    ::testing::Values(
        // The root check comes first and looks at nothing else.
        EntryCase{{"NobodyReload"}, {"reload-nginx"}, "nobody", not_root, std::nullopt},
        EntryCase{{"NobodyNoSubcommand"}, {}, "nobody", not_root, std::nullopt},
        EntryCase{{"NobodyUnknown"}, {"bogus"}, "nobody", not_root, std::nullopt},
        EntryCase{{"NobodyNotUtf8"}, {"reload-nginx", "ab\xFF"}, "nobody", not_root, std::nullopt},
        EntryCase{{"NobodyMissingPosition"}, {"setup-user", "alice"}, "nobody", not_root, std::nullopt},
        EntryCase{{"NoPasswdEntry"}, {"reload-nginx"}, "54321", refusal("The current user does not exist."),
                  std::nullopt},
        EntryCase{{"NoPasswdEntryNotUtf8"}, {"\xFF"}, "54321", refusal("The current user does not exist."),
                  std::nullopt},
        // Then the whole argument list must be UTF-8, whatever follows.
        EntryCase{{"NotUtf8Extra"}, {"reload-nginx", "ab\xFF"}, "", "",
                  "argument 2 is not valid UTF-8: \"ab\\xFF\""},
        EntryCase{{"NotUtf8UnknownSubcommand"}, {"bogus", "x", "\xC3"}, "", "",
                  "argument 3 is not valid UTF-8: \"\\xC3\""},
        // A password is never repeated, not even escaped: only where it breaks.
        EntryCase{{"NotUtf8Password"}, {"setup-user", "alice", "s3cr\xC3t and more"}, "", "",
                  "argument 3 is not valid UTF-8: first bad byte at offset 4"},
        EntryCase{{"NotUtf8PasswordAtStart"}, {"setup-user", "alice", "\xFF"}, "", "",
                  "argument 3 is not valid UTF-8: first bad byte at offset 0"},
        // A panel may split the password into words: those after it are its too.
        EntryCase{{"NotUtf8PasswordTail"}, {"setup-user", "alice", "Sec", "Sec\xFFret-tail"}, "", "",
                  "argument 4 is not valid UTF-8: first bad byte at offset 3"},
        EntryCase{{"NotUtf8PasswordThirdWord"}, {"setup-user", "alice", "a", "b", "\xC3"}, "", "",
                  "argument 5 is not valid UTF-8: first bad byte at offset 0"},
        EntryCase{{"NotUtf8FourthOfExportTor"}, {"export-tor", "alice", "blog", "x\xFF"}, "", "",
                  "argument 4 is not valid UTF-8: \"x\\xFF\""},
        EntryCase{{"NotUtf8SetupUserName"}, {"setup-user", "al\xFF", "pw"}, "", "",
                  "argument 2 is not valid UTF-8: \"al\\xFF\""},
        EntryCase{{"NotUtf8ThirdOfExportTor"}, {"export-tor", "alice", "s\xFF"}, "", "",
                  "argument 3 is not valid UTF-8: \"s\\xFF\""},
        EntryCase{{"NotUtf8Subcommand"}, {"reload-nginx\xE2\x82"}, "", "",
                  "argument 1 is not valid UTF-8: \"reload-nginx\\xE2\\x82\""},
        EntryCase{{"NotUtf8ProgramName"}, {}, "", "", "argument 0 is not valid UTF-8: \"val\\xFFtoadm\"",
                  "val\xFFtoadm"},
        // Then the subcommand itself.
        EntryCase{{"NoSubcommand"}, {}, "", refusal("You must specify a subcommand."), std::nullopt},
        EntryCase{{"Unknown"}, {"bogus"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        EntryCase{{"Capitalised"}, {"Reload-nginx"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        EntryCase{{"CharacterAdded"}, {"reload-nginxx"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        EntryCase{{"Abbreviated"}, {"reload"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        EntryCase{{"Padded"}, {" reload-nginx"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        EntryCase{{"Empty"}, {"", "reload-nginx"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        EntryCase{{"OptionLike"}, {"--help"}, "", refusal("This subcommand doesn't exists."), std::nullopt},
        // Then the positions the handler reads, before any rule.
        EntryCase{{"SetupUserNoUsername"}, {"setup-user"}, "", "", "missing argument 2: 2 arguments present"},
        EntryCase{{"SetupUserNoPassword"}, {"setup-user", "alice"}, "", "", "missing argument 3: 3 arguments present"},
        EntryCase{{"SetupUserBadNameNoPassword"}, {"setup-user", upper40}, "", "",
                  "missing argument 3: 3 arguments present"},
        EntryCase{{"GeminiNoDomain"}, {"gemini-new-certificate"}, "", "", "missing argument 2: 2 arguments present"},
        EntryCase{{"LeInstallNoDomain"}, {"le-install"}, "", "", "missing argument 2: 2 arguments present"},
        EntryCase{{"ExportTorNoUsername"}, {"export-tor"}, "", "", "missing argument 2: 2 arguments present"},
        EntryCase{{"ExportTorNoDirname"}, {"export-tor", "BAD"}, "", "", "missing argument 3: 3 arguments present"},
        EntryCase{{"SetPasswordNoUsername"}, {"set-password"}, "", "", "missing argument 2: 2 arguments present"},
        EntryCase{{"RemoveUserNoUsername"}, {"remove-user"}, "", "", "missing argument 2: 2 arguments present"},
        EntryCase{{"NobodyRemoveUser"}, {"remove-user", "alice"}, "nobody", not_root, std::nullopt}),
    row_name<EntryCase>);


class RootCheck : public SandboxTest {};

TEST_F(RootCheck, SetuidRootCopyRunByNobodyIsRefused) {
    // The copy really runs with effective id 0: shown by a set-user-id copy
    // of the stand-in under the same arrangement.
    Request probe;
    probe.binary = standin_program();
    probe.as_nobody = true;
    probe.setuid_copy = true;
    Outcome p = run(probe);
    ASSERT_EQ(p.calls.size(), 1u);
    ASSERT_EQ(p.calls[0].euid, 0u);
    ASSERT_EQ(p.calls[0].uid, 65534u);
    std::remove((dir() + "/log").c_str());

    for (const auto& args : {std::vector<std::string>{"reload-nginx"}, std::vector<std::string>{"bogus", "\xFF"}}) {
        Request req;
        req.args = args;
        req.as_nobody = true;
        req.setuid_copy = true;
        Outcome r = run(req);
        EXPECT_EQ(r.err, not_root) << args[0];
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.calls.empty());
    }
}

TEST_F(RootCheck, IsByAccountNameNotByNumber) {
    // uid 0 under another name is refused; uid 4242 that the passwd file
    // calls "root" passes, and then stops at the request's lock, whose
    // directory only uid 0 can make.
    // Names that merely start or end like "root" are other names.
    Outcome r;
    for (const char* name : {"admin", "rootx", "roo", "xroot"}) {
        Request renamed;
        renamed.args = {"reload-nginx"};
        renamed.setup = std::string("sed -i 's/^root:/") + name + ":/' /etc/passwd\n";
        r = run(renamed);
        EXPECT_EQ(r.err, not_root) << name;
        EXPECT_EQ(r.exit_status, 0) << name;
        EXPECT_TRUE(r.calls.empty()) << name;
    }

    Request other_root;
    other_root.args = {"reload-twins"};
    other_root.user = "4242";
    other_root.setup = "echo 'root:x:4242:4242::/nonexistent:/usr/sbin/nologin' >>/etc/passwd\n";
    r = run(other_root);
    EXPECT_EQ(fatal_message(r.err), "couldn't lock /run/valtoadm: Permission denied (os error 13)") << r.err;
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(RootCheck, RefusalThatCannotBeWrittenIsAFatalStop) {
    for (const std::string user : {"", "nobody"}) {
        Request req;
        req.args = {"bogus"};
        req.user = user;
        req.err = Output::DevFull;
        Outcome r = run(req);
        EXPECT_EQ(r.exit_status, 101) << "user '" << user << "'";
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace e2e
