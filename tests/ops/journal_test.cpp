// The records of each request in the system journal, read back from a socket
// that the test binds at the journal's place in the sandbox's own /run: who
// asked for what, how it ended, and never a password.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using Record = std::map<std::string, std::string>;

// Binds the journal's socket and appends every datagram it gets (or the
// content of a memfd passed with it) to STANDIN_DIR/journal, each after its
// length. With `full`, it reads nothing: the queue fills and stays full.
std::string journal(bool full = false) {
    // The ready file is removed first because a test may run twice in the same directory: a marker
    // left by the earlier run would let the request start before this listener has bound its
    // socket. The record file is opened for appending, so the records of both runs add up. With a
    // full queue, the marker is made only after a send has failed for lack of room, and the socket
    // then stays bound but unread for 120 seconds.
    return std::string("mkdir -p /run/systemd/journal\nrm -f \"$STANDIN_DIR/journal.ready\"\n"
                       "python3 - \"$STANDIN_DIR/journal\" ") + (full ? "full" : "reads") + R"sh( <<'PY' &
import array, os, socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/run/systemd/journal/socket")
if sys.argv[2] == "full":
    c = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    c.setblocking(False)
    try:
        while True:
            c.sendto(b"MESSAGE=filler\n", "/run/systemd/journal/socket")
    except BlockingIOError:
        pass
    open(sys.argv[1] + ".ready", "w").close()
    time.sleep(120)
open(sys.argv[1] + ".ready", "w").close()
out = open(sys.argv[1], "ab", buffering=0)
while True:
    data, ancillary, _, _ = s.recvmsg(1 << 20, socket.CMSG_SPACE(4))
    for level, kind, fds in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fd = array.array("i", fds[:4])[0]
            data = os.pread(fd, os.fstat(fd).st_size, 0)
    out.write(struct.pack("<Q", len(data)) + data)
PY
until [ -e "$STANDIN_DIR/journal.ready" ]; do sleep 0.01; done
)sh";
}

// Reads eight bytes, lowest first, by starting at the highest and shifting down: 05 01 followed by
// six zero bytes gives 1 * 256 + 5 = 261. With fewer than eight bytes left, at() throws instead of
// reading past the end.
std::uint64_t le64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    // Without the cast, a byte of 0x80 or more could be negative where char is signed, and its
    // sign bits would overwrite the bytes already gathered.
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// A record of the native protocol; a field seen twice is kept with "#2".
Record parse_record(const std::string& data) {
    Record fields;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t eol = data.find('\n', at);
        std::string line = data.substr(at, eol - at), key, value;
        // A line with an equals sign is a whole field. One without is only the name, followed by
        // an eight-byte length, the value and a line feed. For name K and the three-byte value x,
        // line feed, y: eol is 1, the length is read at 2, the value at 10, and the next field
        // starts at 1 + 9 + 3 + 1 = 14.
        if (std::size_t eq = line.find('='); eq != std::string::npos) {
            key = line.substr(0, eq);
            value = line.substr(eq + 1);
            at = eol + 1;
        } else {
            key = line;
            std::uint64_t size = le64(data, eol + 1);
            value = data.substr(eol + 9, size);
            at = eol + 9 + size + 1;
        }
        // Keeping the repeat under its own key lets a test see it; plain assignment would silently
        // replace the first value. A third occurrence overwrites the second.
        if (fields.count(key)) key += "#2";
        fields[key] = value;
    }
    return fields;
}

std::vector<Record> records(const std::string& file) {
    std::vector<Record> found;
    // Each entry is an eight-byte length and that many bytes, so a 20-byte record at 0 puts the
    // next at 28. An empty file, or a tail too short for a length, yields nothing more.
    for (std::size_t at = 0; at + 8 <= file.size();) {
        std::uint64_t size = le64(file, at);
        found.push_back(parse_record(file.substr(at + 8, size)));
        at += 8 + size;
    }
    return found;
}

class Journal : public harness::SandboxTest {
protected:
    // Tests that need more setup append to this one, since replacing it would also remove the
    // listener.
    harness::Request request(std::vector<std::string> args) {
        harness::Request r;
        r.args = std::move(args);
        r.standin = harness::every_tool;
        r.behave["openssl"] = ops_test::openssl_writes_pair;
        r.setup = journal();
        // The listener writes the file on its own time, after the request has sent its datagram;
        // the pause lets the last record get there before the test reads it.
        r.after = "sleep 0.3";
        return r;
    }
    // To be called after run(). A journal file that does not exist counts as no records.
    std::vector<Record> sent() {
        std::string path = dir() + "/journal";
        return records(::access(path.c_str(), F_OK) == 0 ? harness::read_file(path) : "");
    }
};

const std::string alice = ops_test::account("alice", 1500) + "install -d -m 755 /srv/ht/alice\n";

struct EndRow : ops_test::Named {
    std::vector<std::string> args;
    std::string systemctl;  // its behaviour
    Record fields;    // of both records, besides the common ones
    // An empty reason means that the end record must have no VALTOADM_REASON field at all.
    std::string outcome, priority, reason;
    std::string message;  // of the end record
};

class Ends : public Journal, public ::testing::WithParamInterface<EndRow> {};

// Whole maps are compared, so a field too many fails as surely as a missing or wrong one,
// including a repeat stored with "#2". This is how the rows show that a surplus argument or a
// password adds no field.
TEST_P(Ends, AreRecordedFieldByField) {
    const EndRow& row = GetParam();
    harness::Request req = request(row.args);
    req.behave["systemctl"] = row.systemctl;
    req.env = {"SUDO_USER=php-valto", "SUDO_UID=990"};
    harness::Outcome r = run(req);
    std::vector<Record> got = sent();
    ASSERT_EQ(got.size(), 2u) << r.err;
    for (std::size_t i = 0; i < 2; ++i) {
        Record want = row.fields;
        want["SYSLOG_IDENTIFIER"] = "valtoadm";
        want["VALTOADM_REQUEST"] = row.args[0];
        want["VALTOADM_CALLER"] = "php-valto";
        want["VALTOADM_CALLER_UID"] = "990";
        want["VALTOADM_OUTCOME"] = i == 0 ? "started" : row.outcome;
        // These are syslog levels: 6 is informational, for a start or a success; the rows expect
        // 5, notice, for a refusal and 3, error, for a stop.
        want["PRIORITY"] = i == 0 ? "6" : row.priority;
        if (i == 1 && !row.reason.empty()) want["VALTOADM_REASON"] = row.reason;
        // MESSAGE is taken out of a copy before the comparison, because its text is checked
        // separately and only for the end record.
        Record fields = got[i];
        std::string message = fields["MESSAGE"];
        fields.erase("MESSAGE");
        EXPECT_EQ(fields, want) << "record " << i;
        if (i == 1) {
            EXPECT_EQ(message, row.message);
        }
    }
}

const std::string no_key_fix =
    "onion service host name /var/lib/tor-instances/valto/keys/site/hostname: missing; fix: give the service a "
    "HiddenServiceDir /var/lib/tor-instances/valto/keys/site line and a HiddenServicePort line in "
    "/etc/tor/instances/valto/torrc, then valtoadm reload-tor";

// The surplus "extra" must show up in neither fields nor message. In the last row the count of 3
// includes the program's own name: program, export-tor and alice are arguments 0 to 2, so argument
// 3 is the missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ends,
    ::testing::Values(
        EndRow{{"reload_done"}, {"reload-nginx", "extra"}, "", {}, "done", "6", "", "reload-nginx by php-valto: done"},
        EndRow{{"reload_stopped"}, {"reload-twins"}, "exit 3\n", {},
               "stopped", "3", "assertion failed: output.status.success()",
               "reload-twins by php-valto: stopped: assertion failed: output.status.success()"},
        EndRow{{"setup_user_done"}, {"setup-user", "alice", "secret pw"}, "", {{"VALTOADM_USER", "alice"}}, "done", "6",
               "", "setup-user alice by php-valto: done"},
        EndRow{{"setup_user_refused"}, {"setup-user", "Alice", "secret pw"}, "", {{"VALTOADM_USER", "Alice"}},
               "refused", "5", "The username must be composed only of lowercase letters.",
               "setup-user Alice by php-valto: refused: The username must be composed only of lowercase letters."},
        EndRow{{"remove_user_refused"}, {"remove-user", "bob"}, "", {{"VALTOADM_USER", "bob"}}, "refused", "5",
               "The user does not exist.", "remove-user bob by php-valto: refused: The user does not exist."},
        EndRow{{"gemini_done"}, {"gemini-new-certificate", "g.example"}, "", {{"VALTOADM_DOMAIN", "g.example"}},
               "done", "6", "", "gemini-new-certificate g.example by php-valto: done"},
        EndRow{{"le_install_done"}, {"le-install", "x.example"}, "", {{"VALTOADM_DOMAIN", "x.example"}}, "done", "6",
               "", "le-install x.example by php-valto: done"},
        EndRow{{"export_tor_stopped"}, {"export-tor", "alice", "site"}, "",
               {{"VALTOADM_USER", "alice"}, {"VALTOADM_DIRNAME", "site"}}, "stopped", "3", no_key_fix,
               "export-tor alice site by php-valto: stopped: " + no_key_fix},
        // The positions a request takes, as far as they are there.
        EndRow{{"missing_argument"}, {"export-tor", "alice"}, "", {{"VALTOADM_USER", "alice"}}, "stopped", "3",
               "missing argument 3: 3 arguments present",
               "export-tor alice by php-valto: stopped: missing argument 3: 3 arguments present"}),
    ops_test::row_name<EndRow>);

// Neither argument 3 of setup-user nor set-password's standard input, in
// any form, is in a record.
TEST_F(Journal, PasswordsAreInNoRecord) {
    const std::string password = "canary-3c1f9e-password";
    // The password is passed a second time as a surplus argument, which must stay out of the
    // records as well.
    harness::Request setup = request({"setup-user", "alice", password, password});
    run(setup);
    harness::Request change = request({"set-password", "alice"});
    change.setup += alice;
    change.in = harness::Input::Data;
    change.stdin_data = password + "2\n";
    run(change);
    std::string file = harness::read_file(dir() + "/journal");
    // Two runs with a start and an end record each. Without this count, an empty journal would
    // pass the search below.
    EXPECT_EQ(records(file).size(), 4u);
    // The raw bytes are searched, so names, values and messages are all covered, and the shared
    // prefix finds either password.
    EXPECT_EQ(file.find("canary"), std::string::npos);
}

// A value with a line feed goes in the length-prefixed form: it cannot end
// its field and make another.
TEST_F(Journal, ALineFeedInAValueForgesNoField) {
    // Written as plain name=value text, this domain would end at its first line feed, and
    // parse_record would then read VALTOADM_OUTCOME=done and PRIORITY=7 as fields of their own.
    harness::Outcome r = run(request({"le-install", "a.example\nVALTOADM_OUTCOME=done\nPRIORITY=7"}));
    std::vector<Record> got = sent();
    ASSERT_EQ(got.size(), 2u) << r.err;
    EXPECT_EQ(got[1]["VALTOADM_DOMAIN"], "a.example\nVALTOADM_OUTCOME=done\nPRIORITY=7");
    EXPECT_EQ(got[1]["VALTOADM_OUTCOME"], "refused");
    EXPECT_EQ(got[1]["PRIORITY"], "5");
    EXPECT_EQ(got[1].count("VALTOADM_OUTCOME#2"), 0u);
    EXPECT_EQ(got[1]["MESSAGE"].find('\n'), std::string::npos) << got[1]["MESSAGE"];
}

// Two arguments of the longest size the kernel passes make a record larger
// than a datagram: it goes in a memfd, whole.
TEST_F(Journal, ARecordTooLargeForADatagramArrivesWhole) {
    // Linux limits one argument to 131072 bytes with 4 KiB pages, including the terminating null,
    // which leaves 131071 characters. The two values alone come to 262142 bytes.
    const std::string user(131071, 'a'), dirname(131071, 'b');
    harness::Outcome r = run(request({"export-tor", user, dirname}));
    std::vector<Record> got = sent();
    // The error output is cut short so that a failure does not print arguments of this size.
    ASSERT_EQ(got.size(), 2u) << r.err.substr(0, 200);
    EXPECT_EQ(got[1]["VALTOADM_USER"], user);
    EXPECT_EQ(got[1]["VALTOADM_DIRNAME"], dirname);
    EXPECT_EQ(got[1]["VALTOADM_OUTCOME"], "stopped");
}

// sudo sets both; anything else is a request of root's own.
TEST_F(Journal, CallerIsSudosOnlyWhenBothAreSet) {
    harness::Request req = request({"reload-nginx"});
    // SUDO_UID is left out, so the name must be ignored too: both caller fields fall back to root
    // and 0.
    req.env = {"SUDO_USER=php-valto"};
    run(req);
    std::vector<Record> got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["VALTOADM_CALLER"], "root");
    EXPECT_EQ(got[0]["VALTOADM_CALLER_UID"], "0");
}

struct SilentRow : ops_test::Named {
    std::vector<std::string> args;
    bool as_nobody = false;
};

class Silent : public Journal, public ::testing::WithParamInterface<SilentRow> {};

// The listener runs here as in the other tests, so a record sent by mistake would be found.
TEST_P(Silent, SendsNothing) {
    harness::Request req = request(GetParam().args);
    req.as_nobody = GetParam().as_nobody;
    run(req);
    EXPECT_EQ(sent().size(), 0u);
}

// The byte 0xff cannot occur in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, Silent,
                         ::testing::Values(SilentRow{{"check"}, {"check"}},
                                           SilentRow{{"no_subcommand"}, {}},
                                           SilentRow{{"unknown_subcommand"}, {"reload-all"}},
                                           SilentRow{{"invalid_utf8"}, {"reload-nginx", "\xff"}},
                                           SilentRow{{"not_root"}, {"reload-nginx"}, true}),
                         ops_test::row_name<SilentRow>);

// A journal whose queue is full loses the records; the request goes on at once.
TEST_F(Journal, AFullJournalDelaysNothing) {
    harness::Request req = request({"reload-nginx"});
    // This replaces the reading listener that request() sets up.
    req.setup = journal(true);
    req.behave["systemctl"] = "stdout-text reloaded\n";
    // Well below the 120 seconds for which the full socket stays bound, so a request that waited
    // for room would run into this limit.
    req.timeout_seconds = 10;
    harness::Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, harness::report(0, "reloaded", ""));
}

}  // namespace
