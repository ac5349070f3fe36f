#include "rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(Rules, LowercaseNameIsAsciiLettersOnly) {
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
    EXPECT_EQ(character_count("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
}

struct SetupCase {
    std::string username, password;
    std::optional<std::string> refusal;
};

TEST(Rules, SetupUserReportsTheFirstBrokenRule) {
    const std::string too_long_name = "The username must be shorter than 32 characters.";
    const std::string too_long_password = "The password must be shorter than 1024 characters.";
    const std::string not_lower = "The username must be composed only of lowercase letters.";
    const std::string line_feed = "The password must not contain a line feed.";
    const SetupCase cases[] = {
        {"alice", "secret", std::nullopt},
        {"alice", "", std::nullopt},
        {"alice", "a:b:c", std::nullopt},
        {repeat("a", 31), repeat("\xF0\x9F\x98\x80", 1023), std::nullopt},
        {repeat("a", 31), repeat("\xC3\xA9", 1023), std::nullopt},
        {repeat("a", 32), "x", too_long_name},
        {repeat("A", 40), "x", too_long_name},
        {repeat("A", 40), repeat("x", 2000), too_long_name},
        {"ALICE", repeat("x", 1024), too_long_password},
        {repeat("\xC3\xA9", 31), "x", not_lower},
        {"Alice", "a\nb", not_lower},
        {"alice", "a\nb", line_feed},
        {"alice", "\n", line_feed},
    };
    for (const SetupCase& c : cases) {
        auto got = setup_user_refusal(c.username, c.password);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.refusal)
            << c.username.size() << " byte name, " << c.password.size() << " byte password";
    }
}

TEST(Rules, DomainAndExportChecks) {
    EXPECT_FALSE(gemini_domain_refusal(""));
    EXPECT_FALSE(gemini_domain_refusal("-Gemini.Example9"));
    EXPECT_EQ(gemini_domain_refusal("a/b").value_or(""), "The domain must not contain a slash.");

    EXPECT_FALSE(export_tor_refusal("alice", "blog"));
    EXPECT_EQ(export_tor_refusal("Alice", "Blog").value_or(""),
              "The username must be composed only of lowercase letters.");
    EXPECT_EQ(export_tor_refusal("alice", "bLog").value_or(""),
              "The dirname must be composed only of lowercase letters.");
}

}  // namespace
