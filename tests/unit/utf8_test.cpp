#include "utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "utf8_reference.hpp"

namespace {

std::string lossy(std::string_view bytes) {
    std::string text;
    decode_utf8_lossy(bytes, [&](std::string_view run) { text.append(run); });
    return text;
}

// The copying decoder, fed `window` bytes at a time as the report feeds it.
std::string copied(std::string_view bytes, std::size_t window) {
    std::string text, out(3 * window, '\0');
    while (!bytes.empty()) {
        std::size_t take = std::min(bytes.size(), window), written = 0;
        std::size_t used = decode_utf8_lossy_into(bytes.substr(0, take), take < bytes.size(), out.data(), &written);
        if (used == 0) return text + "<stuck>";
        text.append(out, 0, written);
        bytes.remove_prefix(used);
    }
    return text;
}

const std::string fffd = "\xEF\xBF\xBD";

struct Case {
    std::string in, out;
};

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    const Case cases[] = {
        {"", ""},
        {"plain ascii\n", "plain ascii\n"},
        {"\xFF", fffd},
        {"\xE0\x80" "A", fffd + fffd + "A"},   // E0 80 is not a prefix of any sequence
        {"\xE2\x82", fffd},                     // cut off by the end: one subpart
        {"x\xE2\x82\xAC" "y", "x\xE2\x82\xACy"},  // the euro sign passes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98" "A", fffd + "A"},
        {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate
        {"\xC0\xAF", fffd + fffd},              // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\x80", fffd + fffd},
        {"abcdefgh\xFFijklmnop", "abcdefgh" + fffd + "ijklmnop"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy(c.in), c.out) << "input size " << c.in.size();
        EXPECT_EQ(copied(c.in, 1 << 16), c.out) << "input size " << c.in.size();
    }
}

// A window that ends inside a sequence leaves it whole for the next one; only
// the real end of the input makes a cut sequence ill-formed.
TEST(Utf8Lossy, CopyingKeepsSequencesThatAWindowCuts) {
    const std::string euro = "\xE2\x82\xAC", key = "\xF0\x9F\x94\x91";
    // 16 bytes of ASCII first, so that the cut falls after a whole block.
    const std::string text = "0123456789abcdef" + euro + "x" + key + "\xE2\x82" "y" + key;
    const std::string want = "0123456789abcdef" + euro + "x" + key + fffd + "y" + key;
    for (std::size_t window = 4; window <= text.size(); ++window)
        EXPECT_EQ(copied(text, window), want) << "window " << window;

    std::size_t written = 0;
    char out[3 * 3];
    EXPECT_EQ(decode_utf8_lossy_into("a\xE2\x82", true, out, &written), 1u);
    EXPECT_EQ(std::string(out, written), "a");
    EXPECT_EQ(decode_utf8_lossy_into("a\xE2\x82", false, out, &written), 3u);
    EXPECT_EQ(std::string(out, written), "a" + fffd);
}

TEST(Utf8Validity, PrefixStopsAtTheFirstIllFormedByte) {
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
    EXPECT_FALSE(is_valid_utf8("h\xC3"));
    EXPECT_EQ(utf8_valid_prefix("0123456789\xE2\x82"), 10u);
    EXPECT_EQ(escape_invalid_utf8("a\xFF\xE2\x82" "b"), "a\\xFF\\xE2\\x82b");
    // What would break the message's line or quoting is escaped as well.
    EXPECT_EQ(escape_invalid_utf8("\"q\"\n\x1B[1m\\\xC3\xA9"), "\\x22q\\x22\\x0A\\x1B[1m\\x5C\xC3\xA9");
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Long text is checked a block at a time, and each block with the bytes
// just before it: every kind of pair, put at every offset of a few blocks
// of well-formed text (and cutting its characters where it lands), and every
// cut of such text, must give the reference's prefix.
TEST(Utf8Validity, BlockChecksAgreeWithTheReferenceAtEveryOffset) {
    std::string text;
    while (text.size() < 160) text += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "cdefg";
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        ASSERT_EQ(utf8_valid_prefix(std::string_view(text).substr(0, cut)), utf8_reference::shared().valid_prefix(text.substr(0, cut)))
            << "cut at " << cut;

    const unsigned char seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xF0};
    std::vector<std::string> probes;
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
        for (unsigned char second : seconds) {
            std::string probe{static_cast<char>(lead), static_cast<char>(second)};
            probes.push_back(probe);
            probes.push_back(probe + "\x80");
            probes.push_back(probe + "\xBF\xBF");
            probes.push_back(probe + "\x80\x80\x80");
        }
    for (const std::string& probe : probes) {
        // The copying decoder takes 64 bytes at a time: one long text with the
        // probe after pieces of every length puts it at every offset of those.
        std::string all;
        for (std::size_t at = 0; at < 70; ++at) {
            std::string s = text.substr(0, at) + probe + text.substr(at);
            ASSERT_EQ(utf8_valid_prefix(s), utf8_reference::shared().valid_prefix(s)) << to_hex(probe) << " at " << at;
            all += text.substr(0, at) + probe;
        }
        all += text;
        ASSERT_EQ(to_hex(copied(all, 1 << 16)), to_hex(utf8_reference::shared().lossy(all))) << to_hex(probe);
    }
}

// Text as dense with ill-formed parts as a tool writing binary data gives,
// across many windows of the copier and of the report's pieces.
TEST(Utf8Lossy, DenseIllFormedTextAgreesWithTheReference) {
    const std::string lines[] = {
        "\nlone \x80 cut \xE2\x82 surrogate \xED\xA0\x80 overlong \xC0\xAF bad \xFF end!",
        "\nGr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91 caf\xC3\xA9",
        "\xF4\x90\x80\x80\xF0\x9F\x98\xE2\x82\xAC\xC2", "plain ASCII, long enough to fill a window on its own......"};
    std::mt19937 rng(20261221);
    std::string text;
    while (text.size() < 64 * 1024) text += lines[rng() % std::size(lines)];
    const std::string want = utf8_reference::shared().lossy(text);
    EXPECT_EQ(lossy(text), want);
    for (std::size_t window : {4096u, 193u, 1000u, 4099u})
        EXPECT_EQ(copied(text, window), want) << "window " << window;
}

// Byte strings that stress the decoder: random bytes, and strings built from
// pieces of sequences so that truncations and bad continuations are common.
std::vector<std::string> samples() {
    std::mt19937 rng(20261220);
    const std::vector<std::string> pieces = {
        "a", "\n", "\x7F", "\xC2", "\xDF", "\xC0", "\xC1", "\xE0", "\xE0\xA0", "\xED", "\xED\x9F",
        "\xED\xA0", "\xEF\xBF", "\xF0", "\xF0\x90", "\xF0\x8F", "\xF4\x8F\xBF", "\xF4\x90", "\xF5",
        "\xFF", "\x80", "\xBF", "\xA0", "\x90", "\x8F", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "abcdefghijklmnop"};
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        int n = static_cast<int>(rng() % 24);
        for (int j = 0; j < n; ++j) {
            if (i % 2)
                s += static_cast<char>(rng() & 0xFF);
            else
                s += pieces[rng() % pieces.size()];
        }
        out.push_back(s);
    }
    return out;
}

TEST(Utf8Lossy, AgreesWithPythonsReplaceDecoder) {
    std::vector<std::string> inputs = samples();
    char path[] = "/tmp/utf8-cases-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        std::ofstream file(path);
        for (const std::string& s : inputs) file << to_hex(s) << '\n';
    }
    close(fd);
    std::string command =
        "/usr/bin/python3 -c 'import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    print(bytes.fromhex(line.strip()).decode(\"utf-8\", \"replace\").encode().hex())' ";
    FILE* p = popen((command + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> expected;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        expected.push_back(s);
    }
    ASSERT_EQ(pclose(p), 0);
    unlink(path);
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(to_hex(lossy(inputs[i])), expected[i]) << "input " << to_hex(inputs[i]);
        ASSERT_EQ(to_hex(copied(inputs[i], 4 + i % 29)), expected[i]) << "input " << to_hex(inputs[i]);
    }
}

}  // namespace
