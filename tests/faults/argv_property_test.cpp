// Random argument vectors against a model of the command line's rules.
//
// The model is written from the rules as the administrator sees them: the
// order of the checks, the messages, which tools a request starts with which
// arguments. It counts characters and judges UTF-8 with the reference decoder,
// not with the program's own helpers. Every vector runs through the real
// binary in one sandbox with stand-ins at every tool path; each outcome must
// be the model's: refused exactly when a rule breaks, with the first broken
// rule's message; a fatal stop exactly where the model has one; no tool
// started unless every rule passed; exit status 0 or 101 and nothing else on
// standard error (a sanitizer report would be there).
//
// The seed is printed; VALTOADM_ARGV_SEED=N repeats a run, and
// VALTOADM_ARGV_CASES=N changes the number of vectors.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pwd.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "utf8_reference.hpp"

namespace {

using Args = std::vector<std::string>;

// The decoder is built on the first call and then shared, since the model asks it about every
// argument of thousands of vectors.
const utf8_reference::Decoder& reference() {
    static const utf8_reference::Decoder decoder;
    return decoder;
}

// ---- the model -----------------------------------------------------------

struct Expected {
    // The values double as indexes into kinds[3] in the test, so a new kind needs a larger array
    // there as well as a case in compare.
    enum Kind { Refused, Fatal, Carried } kind = Carried;
    std::string message;
    // Compared whole, order included. A refusal leaves it empty; a fatal stop does too, except
    // where openssl itself fails.
    std::vector<Args> tools;      // argument vectors of the tools, in order
    std::string chpasswd_input;   // for setup-user
    std::string out;              // standard output when carried out
};

// Counts code points by stepping over one sequence at a time, so "\xC3\xA9" counts as 1 and not 2.
// The model calls this after its UTF-8 check, so the text is well formed by then.
std::size_t characters(const std::string& text) {
    std::size_t n = 0, at = 0;
    const auto& ref = reference();
    while (at < text.size()) {
        at += ref.sequence_at(std::string_view(text).substr(at));
        ++n;
    }
    return n;
}

// Written apart from the program's: split on every dot, then judge each label.
bool host_name(const std::string& text) {
    // The 253 limit is on the whole text, dots included.
    if (text.empty() || text.size() > 253) return false;
    // Starting with one empty label means each dot opens another: "a..b" gives "a", "", "b", and
    // "a." gives "a", "". The empty label then fails the check below, as does a leading dot.
    std::vector<std::string> labels(1);
    for (char c : text) {
        if (c == '.') labels.emplace_back();
        else labels.back() += c;
    }
    for (const std::string& label : labels) {
        // The empty test has to come first, because front() and back() are undefined on an empty
        // string.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

// Works on bytes: every byte of a multi-byte character lies outside 'a' to 'z', so accented
// letters fail without any decoding. An empty name fails too.
bool lowercase_name(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// What valtoadm prints for a tool that exits 0 and writes nothing. The expected output of a
// carried out request is put together from copies of it.
const std::string ok = harness::report(0, "", "");

// Both helpers leave the tools and the output empty, which makes compare insist that nothing ran
// and nothing was printed.
Expected refused(std::string message) { return {Expected::Refused, std::move(message), {}, "", ""}; }
Expected fatal(std::string message) { return {Expected::Fatal, std::move(message), {}, "", ""}; }

// Takes the vector with the program name at index 0 and returns at the first broken rule, so the
// order of the checks is itself part of what is tested. Moving one changes the message expected
// for a vector that breaks two.
Expected model(const Args& argv) {
    const auto& ref = reference();
    // Begins at 0 because the program name is judged too, and covers extra arguments that no
    // handler reads. A bad byte anywhere therefore wins over an unknown subcommand or a missing
    // argument.
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (ref.valid(argv[i])) continue;
        // The index counts from the program name. For setup-user, alice and "s3cr\xC3t" the bad
        // argument is 3 and four bytes before the break are good, so the message ends in "offset
        // 4".
        std::string head = "argument " + std::to_string(i) + " is not valid UTF-8";
        // A password is never repeated, not even escaped, nor the words after
        // it, which are its own where a panel split it.
        if (i >= 3 && argv[1] == "setup-user")
            return fatal(head + ": first bad byte at offset " + std::to_string(ref.valid_prefix(argv[i])));
        return fatal(head + ": \"" + ref.escaped(argv[i]) + "\"");
    }
    if (argv.size() < 2) return refused("You must specify a subcommand.");
    const std::string& sub = argv[1];
    // Indexes into argv that the handler reads, lowest first, so the first gap is the one
    // reported. Arguments beyond them are ignored, apart from the UTF-8 check above.
    std::vector<std::size_t> positions;
    if (sub == "setup-user" || sub == "export-tor") positions = {2, 3};
    else if (sub == "gemini-new-certificate" || sub == "le-install" || sub == "set-password" || sub == "remove-user")
        positions = {2};
    else if (sub != "reload-nginx" && sub != "reload-tor" && sub != "reload-twins")
        return refused("This subcommand doesn't exists.");
    // The number present includes the program name: setup-user alice has size 3, so position 3
    // gives "missing argument 3: 3 arguments present".
    for (std::size_t p : positions)
        if (p >= argv.size())
            return fatal("missing argument " + std::to_string(p) + ": " + std::to_string(argv.size()) +
                         " arguments present");

    Expected e;
    // Both subcommands end in a refusal on every path here, so the model never expects a tool from
    // them.
    if (sub == "set-password" || sub == "remove-user") {
        const std::string& user = argv[2];
        // Length is judged before letters: 40 capital letters get the length message. 31
        // characters pass and 32 do not.
        if (characters(user) >= 32) return refused("The username must be shorter than 32 characters.");
        if (!lowercase_name(user)) return refused("The username must be composed only of lowercase letters.");
        // set-password reads an empty password from /dev/null, which passes.
        // The sandbox adds twins to the host's accounts, none of which is
        // a hosting account.
        bool exists = user == "twins" || getpwnam(user.c_str()) != nullptr;
        return refused(exists ? "The user is not a hosting account." : "The user does not exist.");
    }
    if (sub == "setup-user") {
        // The two lengths are judged before the content of either argument. A capitalised name
        // with a password of 1024 characters is thus refused for the password.
        const std::string &user = argv[2], &password = argv[3];
        if (characters(user) >= 32) return refused("The username must be shorter than 32 characters.");
        // Characters, not bytes: 1023 characters of four bytes each, 4092 bytes in all, still
        // pass. An empty password passes as well.
        if (characters(password) >= 1024) return refused("The password must be shorter than 1024 characters.");
        if (!lowercase_name(user)) return refused("The username must be composed only of lowercase letters.");
        if (password.find('\n') != std::string::npos) return refused("The password must not contain a line feed.");
        std::string home = "/srv/ht/" + user;
        // Each step relies on the account or home directory that useradd makes first, and chpasswd
        // must stay second because compare looks for its input at index 1.
        e.tools = {{"/usr/sbin/useradd", user, "--create-home", "--skel", "/usr/local/share/valto/skel", "--base-dir",
                    "/srv/ht", "--gid", "ht", "--shell", "/usr/sbin/nologin"},
                   {"/usr/sbin/chpasswd"},
                   {"/usr/bin/chown", "root:root", home},
                   {"/usr/bin/chmod", "755", home},
                   {"/usr/sbin/edquota", "-p", "valto-quota", user}};
        // No line feed follows the password. The name and colon keep this from ever being empty,
        // so compare can take an empty value to mean that there is no input to check.
        e.chpasswd_input = user + ":" + password;
        // Four empty reports against five tools, with the two chpasswd lines between the first and
        // second, so this is not one report per tool as for the certificate below.
        e.out = ok + "sent username:password to chpasswd\nchpasswd responded with:\n" + ok + ok + ok;
    } else if (sub == "gemini-new-certificate") {
        const std::string& domain = argv[2];
        // host_name would turn a slash down as well, but with the other message. Testing it first
        // is what gives "a/b" its own wording; le-install has no such rule and answers with the
        // host name message.
        if (domain.find('/') != std::string::npos) return refused("The domain must not contain a slash.");
        if (!host_name(domain)) return refused("The domain must be a valid host name.");
        std::string key = "/var/local/twins/tls/" + domain + ".key", crt = "/var/local/twins/tls/" + domain + ".crt";
        e.tools = {{"/usr/bin/openssl", "req", "-subj", "/CN=" + domain, "-new", "-newkey", "ED25519", "-days", "3650",
                    "-nodes", "-x509", "-keyout", key, "-out", crt},
                   {"/usr/bin/chmod", "400", key},
                   {"/usr/bin/chown", "twins:twins", key},
                   {"/usr/bin/chmod", "400", crt},
                   {"/usr/bin/chown", "twins:twins", crt}};
        e.out = ok + ok + ok + ok + ok;
        // A name the rules accept can still be too long for a file name:
        // openssl cannot make the key, and the request stops at its step.
        if (domain.size() + 4 > NAME_MAX) {
            // With NAME_MAX at 255, as on Linux, a domain of 251 bytes plus ".key" just fits,
            // while 252 and 253 pass host_name and end here. The assignment replaces all of e, so
            // the tools and output set above are dropped and must be filled in again after it.
            e = fatal("assertion failed: output.status.success()");
            e.tools = {{"/usr/bin/openssl", "req", "-subj", "/CN=" + domain, "-new", "-newkey", "ED25519", "-days",
                        "3650", "-nodes", "-x509", "-keyout", key, "-out", crt}};
            e.out = harness::report(99, "", "standin: create " + key + ": " + std::strerror(ENAMETOOLONG) + "\n");
        }
    } else if (sub == "le-install") {
        if (!host_name(argv[2])) return refused("The domain must be a valid host name.");
        e.tools = {{"/usr/bin/certbot", "certonly", "--nginx", "--key-type", "rsa", "--rsa-key-size", "3072", "-d",
                    argv[2]}};
        e.out = ok;
    } else if (sub == "export-tor") {
        // The name is judged before the dirname, so two bad arguments give the username message.
        // No length limit applies here: 33 lowercase letters pass, unlike in setup-user.
        if (!lowercase_name(argv[2])) return refused("The username must be composed only of lowercase letters.");
        if (!lowercase_name(argv[3])) return refused("The dirname must be composed only of lowercase letters.");
        // No onion service exists in the sandbox: the rules passed, the source is missing.
        const std::string dirname = argv[3];
        return fatal("onion service host name /var/lib/tor-instances/valto/keys/" + dirname +
                     "/hostname: missing; fix: give the service a HiddenServiceDir /var/lib/tor-instances/valto/keys/" +
                     dirname + " line and a HiddenServicePort line in /etc/tor/instances/valto/torrc, then valtoadm "
                     "reload-tor");
    } else {
        // Every other known subcommand has its own branch above, which leaves reload-twins for the
        // last alternative. A subcommand added to the list of known names without a branch would
        // be modelled as a reload of twins.
        std::string unit = sub == "reload-nginx" ? "nginx" : sub == "reload-tor" ? "tor@valto" : "twins";
        e.tools = {{"/usr/bin/systemctl", "reload", unit}};
        e.out = ok;
    }
    return e;
}

// ---- the generator -------------------------------------------------------

const char* const subcommands[] = {"setup-user", "reload-nginx", "reload-tor", "reload-twins",
                                   "gemini-new-certificate", "le-install", "export-tor", "set-password",
                                   "remove-user"};

// Everything drawn depends on the seed and on the order of the draws, so one build repeats a run
// exactly. The standard does not fix how uniform_int_distribution maps its numbers, so another
// library may make other vectors from the same seed.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    Args vector(const std::string& program) {
        Args argv;
        // Two vectors in a hundred get arbitrary text as program name, which reaches the check of
        // argument 0. The next line ends another two in a hundred without a subcommand.
        argv.push_back(chance(2) ? any_text() : program);
        if (chance(2)) return argv;
        std::string sub = subcommand();
        argv.push_back(sub);
        // An altered subcommand name matches none of these and wants 0 arguments, though it may
        // still be given extra ones.
        int wanted = sub == "setup-user" || sub == "export-tor" ? 2
                     : sub == "gemini-new-certificate" || sub == "le-install" || sub == "set-password" ||
                             sub == "remove-user"
                         ? 1
                         : 0;
        // Of the ten values, 0 to 5 give the right number of arguments, 6 and 7 one or two too
        // few, 8 and 9 one or two too many. With wanted at 1 "too few" can be -1, which the loop
        // takes as none.
        int extra = static_cast<int>(pick(10));
        int count = extra < 6 ? wanted : extra < 8 ? wanted - 1 - static_cast<int>(pick(2)) : wanted + 1 + static_cast<int>(pick(2));
        for (int i = 0; i < count; ++i) argv.push_back(argument(sub, i + 2));
        return argv;
    }

private:
    // Uniform over 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value; that
    // is why callers choosing a place in a text that may be empty pass size() + 1.
    std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
    char letter() { return static_cast<char>('a' + pick(26)); }

    // setup-user has most of the rules, so it comes up most often.
    std::string subcommand() {
        // One weight for each entry of subcommands, in the same order, adding up to 100. That sum
        // is what stops the loop below inside the array, as roll is at most 99. A roll of 30
        // passes 27, stops at 35 and picks index 1, reload-nginx.
        static const int weights[] = {27, 8, 8, 8, 15, 10, 16, 4, 4};
        std::uint64_t roll = pick(100);
        std::size_t i = 0;
        for (int acc = weights[0]; roll >= static_cast<std::uint64_t>(acc); acc += weights[++i]) {
        }
        std::string name = subcommands[i];
        std::uint64_t how = pick(100);
        if (how < 80) return name;
        if (how < 96) return near_miss(name);
        return any_text();
    }

    // The result may still be the right name, for instance when case 0 lands on a hyphen. That
    // does no harm, because the model judges the finished vector and is not told what was
    // intended.
    std::string near_miss(std::string name) {
        std::size_t at = pick(name.size());
        switch (pick(9)) {
        case 0: name[at] = static_cast<char>(name[at] >= 'a' && name[at] <= 'z' ? name[at] - 32 : name[at]); break;
        case 1: name.insert(at, 1, letter()); break;
        case 2: name.erase(at, 1); break;
        case 3: name += pick(2) ? "\n" : " "; break;
        case 4: name = " " + name; break;
        case 5: name = pick(2) ? "" : "--help"; break;
        case 6: name += "\xFF"; break;
        // Drops one to three characters from the end. The shortest name has ten, so something is
        // always left.
        case 7: name = name.substr(0, name.size() - 1 - pick(3)); break;
        default:
            for (char& c : name)
                if (c == '-') c = '_';
        }
        return name;
    }

    // A Unicode scalar value whose encoding has `bytes` bytes.
    std::string character(int bytes) {
        // Indexed by the number of bytes, 1 to 4; entry 0 is filler. One-byte characters start at
        // 1 because a NUL would end the argument.
        const std::uint32_t lo[] = {0, 1, 0x80, 0x800, 0x10000}, hi[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
        for (;;) {
            auto cp = static_cast<std::uint32_t>(lo[bytes] + pick(hi[bytes] - lo[bytes] + 1));
            // Surrogates fall inside the three-byte range but have no valid encoding, so another
            // value is drawn.
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            return utf8_reference::Decoder::encode(cp);
        }
    }

    // Mostly at a limit or one off it: 31/32 for names, 1023/1024 for passwords.
    std::size_t length_near(std::size_t limit) {
        // For a limit of 32: half the time 31 or 32, three times in ten 30 to 33, otherwise
        // anything from 0 to 33.
        std::uint64_t how = pick(10);
        if (how < 5) return limit - pick(2);
        if (how < 8) return limit + 1 - pick(4);
        return pick(limit + 2);
    }

    // Characters of one to four bytes, all of one width or mixed.
    std::string wide_text(std::size_t limit = 32) {
        std::size_t n = length_near(limit);
        // 0 mixes the widths, 1 to 4 use that one throughout. Wide characters near the limit are
        // what tell a count of characters from a count of bytes.
        int width = static_cast<int>(pick(5));
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += width == 0 ? character(1 + static_cast<int>(pick(4))) : character(width);
        return s;
    }

    std::string lowercase(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += letter();
        return s;
    }

    // Labels near the 63-character limit and names near 253, with hyphens and
    // upper case; spoiled now and then by a stray hyphen, dot, comma or plus.
    std::string host_like() {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
        // One name in three gets four or five labels, enough to come near 253: four labels of 62
        // and three dots make 251, four of 63 make 255.
        std::size_t labels = pick(3) == 0 ? 4 + pick(2) : 1 + pick(3);
        std::string s;
        for (std::size_t l = 0; l < labels; ++l) {
            if (l > 0) s += '.';
            // 62 to 64 characters, around the label limit, or 0 to 11. A length of 0 makes an
            // empty label, which the rules refuse.
            std::size_t n = pick(3) == 0 ? 62 + pick(3) : pick(12);
            // The - 1 keeps the terminating NUL of the alphabet from being drawn.
            for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(sizeof alphabet - 1)];
        }
        if (pick(4) == 0) {
            static const char* const spoilers[] = {"-", ".", ",", "+", "..", "\\", "_"};
            std::string what = spoilers[pick(sizeof spoilers / sizeof *spoilers)];
            s.insert(pick(2) ? s.size() : pick(s.size() + 1), what);
        }
        return s;
    }

    std::string spoiled(std::string s) {
        // Each is valid UTF-8 and breaks the lowercase rule. The backquote and the brace are the
        // ASCII neighbours of 'a' and 'z', so a range check that is off by one shows up.
        static const char* const spoilers[] = {"A", "Z", "0", "9", "-", "_", ".", " ", "\t", "\n", "/", ":", "\xC3\xA9",
                                               "\xC3\x9F", "\xCE\xB1", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "`", "{"};
        std::string what = spoilers[pick(sizeof spoilers / sizeof *spoilers)];
        // A byte position, so in wide text it can fall inside a character and split it. The
        // argument is then not valid UTF-8, and the model expects that fatal stop.
        std::size_t at = pick(4) == 0 ? s.size() : pick(s.size() + 1);
        return s.insert(at, what);
    }

    std::string invalid(std::string s) {
        static const char* const breakers[] = {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80",
                                               "\x80", "\xF0\x9F\x98", "\xFE\xFE"};
        return s.insert(pick(s.size() + 1), breakers[pick(sizeof breakers / sizeof *breakers)]);
    }

    std::string random_bytes() {
        std::string s(pick(24), '\0');
        // 1 to 255, never 0, as an argument cannot hold a NUL.
        for (char& c : s) c = static_cast<char>(1 + pick(255));
        return s;
    }

    std::string any_text() {
        switch (pick(3)) {
        case 0: return random_bytes();
        case 1: return invalid(lowercase(pick(8)));
        default: return wide_text(pick(2) ? 32 : 1024);
        }
    }

    std::string argument(const std::string& sub, int position) {
        std::uint64_t how = pick(100);
        // Password bands: around 1024 characters, the same with something inserted, short ones,
        // ones with colons or a final line feed, plain or spoiled letters, and last broken bytes.
        // A colon is allowed in a password and a line feed is not, so both outcomes come up.
        if (sub == "setup-user" && position == 3) {
            if (how < 35) return wide_text(1024);
            if (how < 50) return spoiled(wide_text(1024));
            if (how < 65) return wide_text(pick(2) ? 32 : 8);
            if (how < 80) return std::string(wide_text(pick(2) ? 1024 : 8)).insert(0, pick(2) ? "" : "a:b").append(pick(2) ? "\n" : ":");
            if (how < 95) return pick(2) ? spoiled(lowercase(pick(12))) : lowercase(pick(12));
            return pick(2) ? invalid(wide_text(8)) : random_bytes();
        }
        // A quarter of the domains hold a slash and three in ten look like host names. The rest
        // fall through to the general mix, where plain letters are valid host names too.
        if (position == 2 && (sub == "gemini-new-certificate" || sub == "le-install")) {
            if (how < 25)
                return (pick(2) ? wide_text(8) : lowercase(pick(6))) + "/" + (pick(2) ? wide_text(4) : "");
            if (how < 55) return host_like();
        }
        // Two times in three 31 or 32 letters, the last length a username may have and the first
        // it may not; otherwise 0 to 33, which includes the empty argument.
        if (how < 45) return lowercase(pick(3) == 0 ? pick(34) : 31 + pick(2));
        if (how < 70) return spoiled(pick(2) ? lowercase(1 + pick(31)) : wide_text());
        if (how < 90) return pick(3) == 0 ? spoiled(wide_text()) : wide_text();
        if (how < 95) return invalid(pick(2) ? lowercase(pick(33)) : wide_text());
        return random_bytes();
    }

    std::mt19937_64 rng_;
};

// ---- running and comparing -----------------------------------------------

struct Observed {
    int exit_status = -1, signal = 0;
    std::string out, err;
    std::vector<harness::ToolCall> calls;
};

// Quotes, backslashes and bytes outside printable ASCII become \x and two hex digits, so the exact
// vector can be read back from a failure message.
std::string printable(const Args& argv) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (const std::string& a : argv) {
        s += " \"";
        for (unsigned char c : a) {
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                s += static_cast<char>(c);
            } else {
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            }
        }
        s += "\"";
    }
    return s;
}

std::string shorten(const std::string& s) { return s.size() > 600 ? s.substr(0, 600) + "..." : s; }

// Empty when the observation is the model's, else what differs.
std::string compare(const Expected& e, const Observed& o) {
    // Differences are gathered rather than returned at the first, so one failure shows all that
    // went wrong with a vector.
    std::ostringstream why;
    if (o.signal != 0) why << "ended by signal " << o.signal << "; ";
    if (o.exit_status != 0 && o.exit_status != 101) why << "exit status " << o.exit_status << "; ";
    switch (e.kind) {
    case Expected::Refused:
        if (o.exit_status != 0) why << "refusal expected, exit status " << o.exit_status << "; ";
        // All of standard error has to equal the refusal, so extra output after the right message
        // fails as well.
        if (o.err != harness::refusal(e.message)) why << "stderr should be the refusal \"" << e.message << "\"; ";
        break;
    case Expected::Fatal:
        if (o.exit_status != 101) why << "fatal stop expected, exit status " << o.exit_status << "; ";
        if (harness::fatal_message(o.err) != e.message) why << "stderr should be the fatal stop \"" << e.message << "\"; ";
        break;
    case Expected::Carried:
        if (o.exit_status != 0) why << "carried out, so exit status 0 expected; ";
        if (!o.err.empty()) why << "stderr should be empty; ";
        if (o.out != e.out) why << "stdout differs; ";
        break;
    }
    if (e.kind != Expected::Carried && o.out != e.out) why << "stdout should be the failed step's report, or empty; ";
    std::vector<Args> ran;
    for (const auto& c : o.calls) ran.push_back(c.argv());
    if (ran != e.tools) why << ran.size() << " tools ran, " << e.tools.size() << " expected (or other arguments); ";
    // Testing ran == e.tools first guarantees that calls[1] exists and is chpasswd; a different
    // list of tools has already been noted above.
    if (!e.chpasswd_input.empty() && ran == e.tools && o.calls[1].stdin_data != e.chpasswd_input)
        why << "chpasswd got other input; ";
    std::string text = why.str();
    if (!text.empty()) text += "\n  stdout: " + shorten(o.out) + "\n  stderr: " + shorten(o.err);
    return text;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    // An unset or empty variable gives the fallback, while text that is not a number reads as 0.
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class ArgvProperty : public harness::SandboxTest {};

TEST_F(ArgvProperty, EveryVectorEndsAsTheRulesSay) {
#ifdef VALTOADM_ARGV_CASES_DEFAULT
    const std::uint64_t default_cases = VALTOADM_ARGV_CASES_DEFAULT;
#else
    const std::uint64_t default_cases = 3000;
#endif
    std::uint64_t seed = env_number("VALTOADM_ARGV_SEED", std::random_device{}());
    std::uint64_t count = env_number("VALTOADM_ARGV_CASES", default_cases);
    std::printf("seed %llu (repeat with VALTOADM_ARGV_SEED=%llu), %llu vectors\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(count));
    RecordProperty("seed", std::to_string(seed));

    Generator gen(seed);
    std::vector<Args> vectors;
    std::string program = harness::valtoadm_binary();
    std::ostringstream file;
    // Each argument is its length, a line feed and then its raw bytes with nothing after them,
    // since arguments may hold line feeds themselves. The arguments "p" and "a\nb" are written as
    // 2, then 1 and p, then 3 and the three bytes.
    file << count << '\n';
    for (std::uint64_t i = 0; i < count; ++i) {
        vectors.push_back(gen.vector(program));
        file << vectors.back().size() << '\n';
        for (const std::string& a : vectors.back()) file << a.size() << '\n' << a;
    }
    harness::write_file(dir() + "/cases", file.str());

    harness::Request req;
    req.binary = ARGV_RUNNER;
    req.args = {dir() + "/cases", dir() + "/results", program};
    req.standin = {"/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/bin/chown", "/usr/bin/chmod", "/usr/bin/openssl",
                   "/usr/bin/certbot"};
    // gemini-new-certificate goes on only once openssl has written both files.
    req.behave["openssl"] = "write-after -keyout 6b\nwrite-after -out 63\n";
    req.timeout_seconds = 240;  // within ctest's own limit for this test
    harness::Outcome r = run(req);
    ASSERT_EQ(r.exit_status, 0) << r.err;

    std::istringstream results(harness::read_file(dir() + "/results"));
    // Reads one length line and exactly that many bytes, so captured output may hold line feeds.
    // Blocks follow each other without a separator: reading one too few or too many puts every
    // later result out of step.
    auto block = [&]() {
        std::string line;
        std::getline(results, line);
        std::string bytes(std::stoul(line), '\0');
        results.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    int kinds[3] = {0, 0, 0}, failures = 0;
    std::map<std::string, int> outcomes;
    for (std::uint64_t i = 0; i < count; ++i) {
        Observed o;
        std::string head;
        ASSERT_TRUE(std::getline(results, head)) << "no result for vector " << i;
        std::istringstream(head) >> o.exit_status >> o.signal;
        // Standard output, standard error and the tool log come in this order for each vector.
        o.out = block();
        o.err = block();
        o.calls = harness::parse_log(block());
        Expected e = model(vectors[i]);
        ++kinds[e.kind];
        // A carried out vector has a subcommand at index 1, since the model refuses shorter ones.
        // Cutting messages at 60 bytes groups those that differ near their end.
        std::string label = e.kind == Expected::Carried ? "carried out: " + vectors[i][1] : e.message.substr(0, 60);
        ++outcomes[label];
        std::string why = compare(e, o);
        // Every mismatch is counted, but just the first ten are printed in full.
        if (!why.empty() && ++failures <= 10)
            ADD_FAILURE() << "seed " << seed << ", vector " << i << ":" << printable(vectors[i]) << "\n  " << why;
    }
    EXPECT_EQ(failures, 0) << "vectors that broke the model";
    std::printf("refused %d, fatal stops %d, carried out %d\n", kinds[0], kinds[1], kinds[2]);
    // Messages about invalid UTF-8 are left out because most quote the argument and would fill the
    // table with single entries.
    for (const auto& [label, n] : outcomes)
        if (label.find("not valid UTF-8") == std::string::npos) std::printf("%6d  %s\n", n, label.c_str());
    // A generator that stopped reaching one of the outcomes would test little.
    EXPECT_GT(kinds[Expected::Refused], static_cast<int>(count / 10));
    // With 3000 vectors these ask for more than 150 fatal stops and more than 300 requests carried
    // out.
    EXPECT_GT(kinds[Expected::Fatal], static_cast<int>(count / 20));
    EXPECT_GT(kinds[Expected::Carried], static_cast<int>(count / 10));
}

}  // namespace
