/*
 * Feeds tables of inputs to the rule functions and compares the refusal, count or number each
 * returns with the expected one. A refusal is an optional message: nullopt means the input is
 * accepted, otherwise the text must match exactly. Rows that break several rules at once fix which
 * one is reported, so reordering the checks inside a rule can fail here even though the same input
 * is still refused. The tests share no changing state and can run in any order.
 */
#include "formats.hpp"
#include "rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "repeat.hpp"

namespace {

// A refusal as the tables spell it, comparable and printable.
std::optional<std::string> owned(std::optional<std::string_view> refusal) {
    // The conversion is spelled out because a string_view does not turn into a string implicitly;
    // an empty refusal is never dereferenced.
    return refusal ? std::optional<std::string>(*refusal) : std::nullopt;
}

// These messages are compared word for word in several tables, so rewording one in the rules means
// changing it here too.
const std::string too_long_name = "The username must be shorter than 32 characters.";
const std::string not_lower = "The username must be composed only of lowercase letters.";
const std::string slash = "The domain must not contain a slash.";
const std::string not_host = "The domain must be a valid host name.";

TEST(Rules, LowercaseNameIsAsciiLettersOnly) {
    // The case with a NUL gives its length of 6, since a plain literal would end at the NUL and
    // leave "al", which is accepted. The last bytes of "caf\xC3\xA9" are a lowercase letter too,
    // but not an ASCII one.
    const std::pair<std::string, bool> cases[] = {
        {"alice", true}, {"z", true}, {"", false}, {"Alice", false}, {"al1ce", false},
        {"al-ice", false}, {"al_ice", false}, {"al.ice", false}, {"al ice", false},
        {"alice\n", false}, {"\nalice", false}, {"caf\xC3\xA9", false}, {"\xCE\xB1", false},
        {std::string("al\0ice", 6), false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_string_lowercase(text), expected) << text;
}

TEST(Rules, CharactersAreScalarValuesNotBytes) {
    EXPECT_EQ(character_count(""), 0u);
    EXPECT_EQ(character_count("abc"), 3u);
    // Sequences of 2, 3 and 4 bytes: 9 bytes, but 3 characters.
    EXPECT_EQ(character_count("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
}

struct SetupCase {
    std::string username, password;
    std::optional<std::string> refusal;
};

TEST(Rules, SetupUserReportsTheFirstBrokenRule) {
    const std::string too_long_password = "The password must be shorter than 1024 characters.";
    const std::string line_feed = "The password must not contain a line feed.";
    // Together the rows fix the order: name length, password length, letters of the name, line
    // feed. "ALICE" with 1024 characters of password breaks the second and third rules and gets
    // the password's length message. The longest accepted password here is 1023 characters of 4
    // bytes each, 4092 bytes. An empty password passes, an empty name does not.
    const SetupCase cases[] = {
        {"alice", "secret", std::nullopt},
        {"alice", "", std::nullopt},
        {"alice", "a:b:c", std::nullopt},
        {repeat("a", 31), repeat("\xF0\x9F\x98\x80", 1023), std::nullopt},
        {repeat("a", 31), repeat("\xC3\xA9", 1023), std::nullopt},
        {repeat("a", 32), "x", too_long_name},
        // The lengths come first, the name's before the password's.
        {repeat("A", 40), "x", too_long_name},
        {repeat("A", 40), repeat("x", 2000), too_long_name},
        {repeat("a", 32), repeat("x", 1024), too_long_name},
        {"ALICE", repeat("x", 1024), too_long_password},
        // Counted in characters, not bytes.
        {"alice", repeat("\xC3\xA9", 1024), too_long_password},
        {repeat("\xC3\xA9", 31), "x", not_lower},
        {"Alice", "x", not_lower},
        {"", "x", not_lower},
        {"alice\n", "x", not_lower},
        // The letters of the name before the line feeds of the password.
        {"Alice", "a\nb", not_lower},
        {"Alice", "x\n", not_lower},
        {"alice", "a\nb", line_feed},
        {"alice", "x\n", line_feed},
        {"alice", "\n", line_feed},
    };
    // Sizes are printed instead of the strings, which run to thousands of bytes in some rows.
    for (const SetupCase& c : cases)
        EXPECT_EQ(owned(setup_user_refusal(c.username, c.password)), c.refusal)
            << c.username.size() << " byte name, " << c.password.size() << " byte password";
}

TEST(Rules, HostNameIsDotSeparatedLabels) {
    const std::string label63 = repeat("a", 63);
    // Three labels of 63, one of 61 and three dots: 253 characters.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + repeat("b", 61);
    // Both limits are tried from each side: a label of 63 passes and one of 64 fails. Adding "b"
    // to name253 makes its last label only 62 long, so the total of 254 alone refuses it. Labels
    // made of digits pass, while an empty label fails even as a final dot. The explicit length 3
    // keeps the NUL, without which the text would be "a", a valid name.
    const std::pair<std::string, bool> cases[] = {
        {"gemini.example", true}, {"Gem1ni.EXAMPLE.org", true}, {"localhost", true}, {"a-b.c", true},
        {"1.2.3.4", true}, {"x", true}, {label63 + ".example", true}, {name253, true},
        {"", false}, {".", false}, {"a..b", false}, {".a", false}, {"a.", false},
        {"-x.example", false}, {"x-.example", false}, {repeat("a", 64) + ".example", false},
        {name253 + "b", false}, {"a.example+O=Evil Corp", false}, {"a.example,b.example", false},
        {"a\\", false}, {"a_b.example", false}, {"a b", false}, {"a\nb", false},
        {"caf\xC3\xA9.example", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_host_name(text), expected) << text;
}

struct DomainCase {
    std::string domain;
    std::optional<std::string> gemini, web;
};

// gemini-new-certificate's domain names two files; le-install's only goes to
// certbot.
TEST(Rules, DomainIsAHostNameAndForGeminiHasNoSlash) {
    const std::string label64 = repeat("a", 64);
    // The two columns differ only where the domain has a slash: the gemini rule looks for it
    // before judging the host name, while for the web rule it is one more bad character. In the
    // last row the labels are 49 and 4 long, so 5 * 50 + 4 = 254 is the only fault.
    const DomainCase cases[] = {
        {"Gemini.Example9", std::nullopt, std::nullopt},
        {"www.example.org", std::nullopt, std::nullopt},
        {"a/b", slash, not_host},
        {"/", slash, not_host},
        {"../../../etc/x", slash, not_host},
        // The slash keeps its own message whatever else is wrong.
        {"-a+/b", slash, not_host},
        {"a b/../$(id);*", slash, not_host},
        // "+" would add attributes to the certificate's subject.
        {"a.example+O=Evil Corp", not_host, not_host},
        // A trailing backslash used to leave a stray key behind.
        {"a.example\\", not_host, not_host},
        {"a.example\nb", not_host, not_host},
        {"", not_host, not_host},
        {"-x.example", not_host, not_host},
        {"a..example", not_host, not_host},
        // A comma would make certbot ask for a second name, perhaps another user's.
        {"mine.example,theirs.example", not_host, not_host},
        {"--staging", not_host, not_host},
        {label64 + ".example", not_host, not_host},
        // 254 characters.
        {repeat(repeat("a", 49) + ".", 5) + "abcd", not_host, not_host},
    };
    for (const DomainCase& c : cases) {
        EXPECT_EQ(owned(gemini_domain_refusal(c.domain)), c.gemini) << c.domain;
        EXPECT_EQ(owned(web_domain_refusal(c.domain)), c.web) << c.domain;
    }
}

struct ExportCase {
    std::string username, dirname;
    std::optional<std::string> refusal;
};

TEST(Rules, ExportTorJudgesTheUsernameThenTheDirname) {
    const std::string dirname_lower = "The dirname must be composed only of lowercase letters.";
    // "Alice" with "Site" breaks both rules and is refused for the username. Dots and slashes have
    // no message of their own; "../root" and ".." fail because they are not letters.
    const ExportCase cases[] = {
        {"alice", "blog", std::nullopt},
        {"Alice", "Site", not_lower},
        {"", "site", not_lower},
        {"../root", "site", not_lower},
        {"alice", "Site", dirname_lower},
        {"alice", "bLog", dirname_lower},
        {"alice", "", dirname_lower},
        {"alice", "..", dirname_lower},
    };
    for (const ExportCase& c : cases)
        EXPECT_EQ(owned(export_tor_refusal(c.username, c.dirname)), c.refusal) << c.username << " " << c.dirname;
}

TEST(Rules, UsernameAloneFollowsSetupUsersOrder) {
    // Forty capitals break both rules and report the length. Thirty-one two-byte letters are 62
    // bytes, yet get the letters message, because the length is counted in characters.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"alice", std::nullopt},
        {repeat("a", 31), std::nullopt},
        {repeat("a", 32), too_long_name},
        {repeat("A", 40), too_long_name},
        {repeat("\xC3\xA9", 31), not_lower},
        {"", not_lower},
        {"Alice", not_lower},
        {"al1ce", not_lower},
        {"../root", not_lower},
    };
    for (const auto& [name, refusal] : cases) EXPECT_EQ(owned(username_refusal(name)), refusal) << name;
}

TEST(Rules, PasswordLineIsOneLineOfAtMost511BytesWithoutNul) {
    const std::string nul = "The password must not contain a NUL byte.";
    const std::string line = "The password must be a single line.";
    const std::string length = "The password must be at most 511 bytes long.";
    // NUL is reported before a line feed, and a line feed before the length: the last row breaks
    // all three rules and the one with 600 bytes and a line feed breaks two. The byte limit is met
    // exactly by 127 * 4 + 3 = 511, and passed by 128 * 4 = 512. A carriage return does not end
    // the line.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"a:b c\r", std::nullopt},
        {repeat("p", 511), std::nullopt},
        // Bytes, not characters.
        {repeat("\xF0\x9F\x98\x80", 127) + "ppp", std::nullopt},
        {repeat("\xF0\x9F\x98\x80", 128), length},
        {repeat("p", 512), length},
        {"a\nb", line},
        {"\n", line},
        {repeat("p", 600) + "\n", line},
        {std::string("a\0b", 3), nul},
        {std::string("a\0b\n", 4) + repeat("p", 600), nul},
    };
    for (const auto& [password, refusal] : cases)
        EXPECT_EQ(owned(password_line_refusal(password)), refusal) << password.size() << " bytes";
}

TEST(Rules, LoginDefsNumbersAreReadAsUseraddReadsThem) {
    // The prefix chooses the base: 0x400 is 1024, 01750 is octal for 1000, and 099 is refused
    // because 9 is no octal digit. Zero is a value, distinct from nullopt. The key must match
    // whole, so SYS_UID_MIN and UID_MINIMUM do not count. A bad last setting gives nullopt and
    // does not fall back to the good one before it.
    const std::pair<std::string, std::optional<unsigned long>> cases[] = {
        {"UID_MIN 1000\n", 1000},
        {"UID_MIN\t\t\t 1000\n", 1000},
        {"  UID_MIN 2000  \r\n", 2000},
        {"UID_MIN \"3000\"\n", 3000},
        {"UID_MIN 0x400\n", 1024},
        {"UID_MIN 01750\n", 1000},
        {"UID_MIN 0\n", 0},
        // The last setting counts.
        {"UID_MIN 1000\nUID_MIN 5000\n", 5000},
        {"UID_MIN 1000\nUID_MIN 5000", 5000},
        {"", std::nullopt},
        {"# UID_MIN 1000\n", std::nullopt},
        {"#UID_MIN 1000\n", std::nullopt},
        {"SYS_UID_MIN 100\nUID_MINIMUM 5\n", std::nullopt},
        {"UID_MIN\n", std::nullopt},
        {"UID_MIN -1\n", std::nullopt},
        {"UID_MIN +1000\n", std::nullopt},
        {"UID_MIN 1000x\n", std::nullopt},
        {"UID_MIN 1000 2000\n", std::nullopt},
        {"UID_MIN 099\n", std::nullopt},
        {"UID_MIN 99999999999999999999999\n", std::nullopt},
        {"UID_MIN 1000\nUID_MIN oops\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(login_defs_number(text, "UID_MIN"), expected) << text;
}

}  // namespace
