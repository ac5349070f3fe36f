// valtoadm check: in a sandbox laid out so that every row is ok, then with
// each row's part of the layout broken in turn; the line of that row, and no
// other, changes, and the exit status follows the worst line.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "ops_support.hpp"

namespace {

using ops_test::Argv;

// The rows, in the order of their lines.
const std::vector<std::string> items = {
    "tool /usr/sbin/useradd",
    "tool /usr/sbin/chpasswd",
    "tool /usr/bin/chown",
    "tool /usr/bin/chmod",
    "tool /usr/sbin/edquota",
    "tool /usr/sbin/userdel",
    "tool /usr/sbin/setquota",
    "tool /usr/sbin/usermod",
    "tool /usr/bin/systemctl",
    "tool /usr/bin/openssl",
    "tool /usr/bin/certbot",
    "group ht",
    "account twins",
    "account php-valto",
    "account valto-quota",
    "system group ht",
    "system account twins",
    "system account php-valto",
    "system account valto-quota",
    "directory /srv/ht",
    "homes reachable by twins",
    "homes reachable by www-data",
    "skeleton /usr/local/share/valto/skel",
    "user quotas on /srv/ht",
    "quota limits of valto-quota",
    "free space on /srv/ht",
    "directory /var/local/twins/tls/",
    "lock directory /run/valtoadm",
    "tor instance /etc/tor/instances/valto/torrc",
    "directory /var/lib/tor-instances/valto/keys/",
    "unit nginx",
    "unit tor@valto",
    "unit twins",
    "timer certbot.timer",
    "certbot account",
    "mount /proc",
    "panel socket /run/php/valto-pool.sock",
};

// This kernel, like the layout's, cannot enforce quotas; the layout hides
// the format support of any other kernel, so the line is the same on all.
const std::string quota_kept =
    "ok    user quotas on /srv/ht: limits are kept in /srv/ht/aquota.user, but this kernel cannot enforce them "
    "(no quota format support)";

// Account directories sit under accounts/ by the server's URL with its scheme dropped, which is
// why the cases with another server in cli.ini use a path made of its host, port and path. The
// layout script spells this same path out, being a raw string that cannot take the constant, so a
// change here has to be made there too.
const std::string le_accounts = "/etc/letsencrypt/accounts/acme-v02.api.letsencrypt.org/directory";

// What the sandbox lacks for a prepared host: /srv/ht on an ext4 image with
// user quotas and limits for valto-quota, the tor instance's torrc, a
// certbot account, /proc with hidepid, a systemd to ask (the stand-in
// systemctl answers for it) and the panel's PHP-FPM pool alone (`pool FILE
// NAME USER [GROUP]` adds one). $img stays set for the cases.
const std::string layout = R"sh(set -e
img=$(mktemp /run/quota.XXXXXX)
truncate -s 16M "$img"
mkfs.ext4 -q -F "$img" > /dev/null
mount -o loop,usrquota "$img" /srv/ht 2> "$STANDIN_DIR/no-loop" || exit 0
rm "$STANDIN_DIR/no-loop"
quotacheck -cu /srv/ht
setquota -u valto-quota 1000 2000 0 0 /srv/ht
printf '' > /run/no-symbols
mount --bind /run/no-symbols /proc/kallsyms
if [ -d /usr/lib/modules ]; then mount -t tmpfs -o mode=755 no-modules /usr/lib/modules; fi
mkdir -p /etc/tor/instances/valto
printf 'SocksPort 0\n' > /etc/tor/instances/valto/torrc
account() { mkdir -p "$1"; for f in regr private_key meta; do printf '{}' > "$1/$f.json"; done; }
account /etc/letsencrypt/accounts/acme-v02.api.letsencrypt.org/directory/0123abcd
mount -o remount,hidepid=invisible /proc
mkdir -p /run/systemd/system
install -d -m 700 /run/valtoadm
rm -f /etc/php/*/fpm/pool.d/*.conf
pool() {
  mkdir -p "${1%/*}"
  printf '[%s]\nuser = %s\nlisten = /run/php/%s.sock\n' "$2" "$3" "$2" >> "$1"
  if [ -n "${4-}" ]; then printf 'group = %s\n' "$4" >> "$1"; fi
}
panel_pool=/etc/php/8.2/fpm/pool.d/valto.conf
# As prepare-host writes it: behind the panel's gate, on a socket of its own.
pool $panel_pool valto php-valto php-valto
sed -i 's|^listen = .*|listen = /run/php/valto-pool.sock|' $panel_pool
printf 'listen.owner = php-valto\nlisten.group = php-valto\nlisten.mode = 0600\n' >> $panel_pool
)sh";

// Builds the behaviour text for one systemctl answer. The doubled backslashes leave a literal
// backslash and n in the text, so the whole answer stays on one line of the behaviour; the last
// newline is a real one and ends that line. UnitFileState is fixed at enabled so that the same
// answer also satisfies the query for the timer, which asks for that property instead of
// ActiveState and CanReload.
std::string unit_answer(const std::string& load, const std::string& active, const std::string& can_reload) {
    return "stdout-text LoadState=" + load + "\\nActiveState=" + active + "\\nCanReload=" + can_reload +
           "\\nUnitFileState=enabled\\n\n";
}

// The answer for a unit that is loaded, running and reloadable. request() gives it to all calls of
// systemctl; a case that wants one unit to differ adds a key with the number of the call, such as
// systemctl.2, beside it.
const std::string unit_ok = unit_answer("loaded", "active", "yes");

// The whole output for these lines in place of the ok ones.
std::string expected_output(const std::vector<std::string>& changed) {
    // Keyed by row name so that a changed line can replace the default one. The map sorts its
    // keys, so it cannot give the order of the output; the last loop takes that from items.
    std::map<std::string, std::string> lines;
    for (const std::string& item : items) lines[item] = "ok    " + item;
    // The one default line that is more than its row's name. It has to be set before the changed
    // lines are applied, since a case may replace it, as the test with quotas turned on does with
    // a plain ok.
    lines["user quotas on /srv/ht"] = quota_kept;
    for (const std::string& line : changed) {
        // Each status is padded to six characters ("ok" and four spaces, "warn" or "FAIL" and
        // two), so what follows position 6 is the row's name and perhaps a detail. A line shorter
        // than six characters would make substr throw.
        std::string rest = line.substr(6);
        std::string found;
        // A row matches when its name is followed by a colon or by the end of the line. "FAIL
        // account twins: no such account" becomes "account twins: no such account", which matches
        // "account twins" but not "system account twins", as that is no prefix of it. Should
        // several names match, the longest is taken, so the order of items does not matter here.
        for (const std::string& item : items)
            if (rest.starts_with(item) && (rest.size() == item.size() || rest[item.size()] == ':') &&
                item.size() > found.size())
                found = item;
        // This is an EXPECT and not an ASSERT because fatal assertions return without a value,
        // which a function returning a string does not allow. After a miss the line is stored
        // under the empty name and is not printed, as the final loop visits the names in items.
        EXPECT_NE(found, "") << "no row for " << line;
        // Two changed lines for the same row do not add up: the later one replaces the earlier.
        lines[found] = line;
    }
    std::string out;
    // A newline follows the last row as well. The tests compare the whole text, so a missing,
    // extra or reordered line of output fails them just as a wrong one does.
    for (const std::string& item : items) out += lines[item] + "\n";
    return out;
}

// The lines of `out` of rows of this kind, whatever their status.
std::vector<std::string> lines_of_kind(const std::string& out, const std::string& kind) {
    // Collects the lines in the order of the output, so cases with several findings would have to
    // list them in that order. An empty result is a valid outcome, and is what a case with no
    // lines expects.
    std::vector<std::string> found;
    std::istringstream in(out);
    // The test for more than six characters comes first because substr would throw on a shorter
    // line. The space added to the kind makes it match whole words: "timer" finds "timer
    // certbot.timer" but would not find a kind that merely begins with those letters.
    for (std::string line; std::getline(in, line);)
        if (line.size() > 6 && line.substr(6).starts_with(kind + " ")) found.push_back(line);
    return found;
}

// `out` without the lines of rows of this kind.
std::string without_kind(const std::string& out, const std::string& kind) {
    std::string kept;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.size() <= 6 || !line.substr(6).starts_with(kind + " ")) kept += line + "\n";
    return kept;
}

// Loop devices are numbered as they come.
std::string without_loop_numbers(const std::string& text) {
    // Applied to the actual output; the expected lines already say /dev/loopN. So "/dev/loop12"
    // and "/dev/loop3" both compare equal to it, whatever loop devices the host has in use.
    return std::regex_replace(text, std::regex("/dev/loop[0-9]+"), "/dev/loopN");
}

// Shared by the plain tests and, through CheckBroken and CheckSurvey, by the parameterised ones.
// The setup script and the test talk through files in dir(), which the script knows as
// $STANDIN_DIR: a marker left there tells why something could not be set up.
class Check : public harness::SandboxTest {
protected:
    // Prepares a run of check on the complete layout. The breakage is appended to the same script,
    // so it runs with set -e still on and can use $img, $panel_pool and the pool function. When
    // the image cannot be mounted the layout exits first and the breakage does not run at all.
    harness::Request request(const std::string& breakage = "") {
        harness::Request r;
        r.args = {"check"};
        r.setup = layout + breakage;
        // Without an override all units look healthy, so a case has to describe just the unit it
        // breaks. Callers change this entry or add numbered ones after request() returns.
        r.behave["systemctl"] = unit_ok;
        return r;
    }

    // The layout needs a loop device for the image.
    bool layout_made() const { return !std::filesystem::exists(dir() + "/no-loop"); }
};

// Use it after run(), because the setup script that run() executes is what leaves the no-loop
// file, and before the first expectation on the output, which would fail without the layout. The
// redirection creates the file before mount starts, and the script removes it once the mount has
// worked, so its presence means failure and its text is mount's own message. It is a macro because
// GTEST_SKIP has to return from the test itself.
#define SKIP_WITHOUT_LAYOUT()                                                                       \
    if (!layout_made())                                                                             \
    GTEST_SKIP() << "cannot loop-mount an ext4 image with usrquota: "                               \
                 << harness::read_file(dir() + "/no-loop")

// What the layout holds, for before and after: every file and directory
// with owner, mode, size and modification time, and the accounts' files.
const std::string listing =
    "find /etc /srv /usr/local/share/valto /var/local/twins /var/lib/tor-instances /var/lib/letsencrypt "
    "-xdev -printf '%p %U:%G %m %s %T@\\n' 2>&1 | sort; "
    "md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow /srv/ht/aquota.user\n";

// Besides the output, this test compares the file tree before and after the run, and the commands
// that were started. Access times are not in the listing, so check may read files, but a changed
// owner, mode, size or modification time shows up.
TEST_F(Check, EveryRowIsOkOnThePreparedLayoutAndNothingChanges) {
    harness::Request req = request();
    // The listing ends in a newline, which the closing brace needs: without a newline or semicolon
    // before it, the shell would take the brace as one more argument of md5sum. The result goes to
    // /run, outside the listed trees, so that writing it does not itself count as a change.
    req.setup += "{ " + listing + "} > /run/before\n";
    // Takes the same listing once the command has ended and compares it with the saved one. diff
    // prints nothing for equal input, so an empty r.after means that nothing changed, and
    // otherwise it shows the entries that did.
    req.after = "{ " + listing + "} | diff /run/before -\n";
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, expected_output({}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.after, "");
    // Only systemctl, and only to ask.
    std::vector<Argv> asked;
    // The services are asked whether they run and can be reloaded; the timer, below, is asked
    // whether it is enabled. The order here is the order of the calls, on which the numbered keys
    // of later cases depend: systemctl.1 is nginx, .2 tor@valto, .3 twins and .4 the timer.
    for (const char* unit : {"nginx", "tor@valto", "twins"})
        asked.push_back(
            {"/usr/bin/systemctl", "show", "--no-pager", "--property=LoadState,ActiveState,CanReload", unit});
    asked.push_back({"/usr/bin/systemctl", "show", "--no-pager", "--property=LoadState,UnitFileState", "certbot.timer"});
    // Compares the complete list of recorded commands, so a further call, a missing one or another
    // order fails the test, as would a call that acts on a unit instead of showing it.
    EXPECT_EQ(ops_test::argvs(r), asked);
}

// A request holding either lock does not hold up a check,
// and words after the subcommand change nothing.
TEST_F(Check, TakesNoRequestLockAndIgnoresFurtherArguments) {
    harness::Request req = request(
        "cd /run/valtoadm && flock srv-ht.lock flock twins-tls.lock flock nginx.lock flock tor.lock "
        "flock twins.lock flock certbot.lock sh -c 'touch \"$STANDIN_DIR/held\"; sleep 100' "
        "> /dev/null 2>&1 &\n"
        "until [ -e \"$STANDIN_DIR/held\" ]; do sleep 0.01; done\n");
    req.args = {"check", "--fix", "everything"};
    req.timeout_seconds = 30;
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(without_kind(r.out, "request lock"), expected_output({}));
    // Each lock is named with its holders: every flock and what it runs
    // inherits the one above it.
    std::vector<std::string> held = lines_of_kind(r.out, "request lock");
    ASSERT_EQ(held.size(), 6u) << r.out;
    const std::regex holders("ok    request lock /run/valtoadm/[a-z-]+\\.lock: held for [0-9]+ s by PID [0-9]+ "
                             "\\(flock\\)(, PID [0-9]+ \\((flock|sh|sleep)\\))+");
    for (const std::string& line : held) EXPECT_TRUE(std::regex_match(line, holders)) << line;
}

// The refusal depends on the user alone, so this test needs no layout and no skip: it also runs
// where loop devices are not available.
TEST_F(Check, IsRefusedToOtherUsers) {
    harness::Request req;
    req.args = {"check"};
    req.as_nobody = true;
    harness::Outcome r = run(req);
    EXPECT_TRUE(ops_test::is_refusal(r, "Must be run as root."));
    // No tool was started, so the refusal comes before the first question to the system and not
    // after part of the report.
    EXPECT_TRUE(r.calls.empty());
}

// A kernel that keeps quotas on answers for itself, without the note; only
// a machine whose kernel has the quota format support can show it.
TEST_F(Check, QuotasOnInTheKernelAreOkWithoutNote) {
    // The marker file is handled as for the loop mount: the redirection creates it, and it is
    // removed if quotaon succeeds, otherwise it keeps the error message. The closing "|| true"
    // gives the line a zero status either way, so a kernel without quota support leads to a skip
    // and not to a failed setup.
    harness::Request req =
        request("quotaon -u /srv/ht > \"$STANDIN_DIR/no-quotaon\" 2>&1 && rm \"$STANDIN_DIR/no-quotaon\" || true\n");
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    // This has to follow the skip for the layout. If the image could not be mounted, quotaon was
    // not tried either, so its marker is absent and would wrongly suggest that quotas are on.
    if (std::filesystem::exists(dir() + "/no-quotaon"))
        GTEST_SKIP() << "this kernel cannot turn quotas on: " << harness::read_file(dir() + "/no-quotaon");
    EXPECT_EQ(r.exit_status, 0);
    // The changed line is the bare row name, which takes the place of the longer default with the
    // note about the kernel.
    EXPECT_EQ(r.out, expected_output({"ok    user quotas on /srv/ht"}));
}

// One case of CheckBroken. The rows are written as positional initialisers, with the name in inner
// braces for the base class, so the order of the members is part of how the cases read: moving or
// inserting one means going through all the suites. The members with defaults can be left off at
// the end.
struct BrokenRow : ops_test::Named {
    std::string breakage;             // bash after the layout
    std::vector<std::string> lines;   // the lines that differ from the layout's, whole
    // A FAIL line makes the status 1, the default here. Cases whose worst line is warn or ok have
    // to say 0, including those that change no line.
    int exit_status = 1;
    // Paths to leave out of the sandbox. This is how the Tools cases make a program missing
    // without removing anything in a script.
    std::vector<std::string> hide = {};
    std::map<std::string, std::string> behave = {};
};

// The parameter comes through WithParamInterface because Check already derives from the test class
// that TEST_F needs; TestWithParam would bring in that base a second time.
class CheckBroken : public Check, public ::testing::WithParamInterface<BrokenRow> {};

// Runs a single case: the complete layout, then the breakage, then check. The expected text is
// built from the default lines and the case's own, so a breakage that disturbs a second row fails
// unless the case lists that row too.
TEST_P(CheckBroken, ChangesOnlyThatRowsLine) {
    harness::Request req = request(GetParam().breakage);
    req.hide = GetParam().hide;
    // An entry under the plain key "systemctl" replaces the healthy answer that request() put
    // there. A numbered one is added beside it, so the other calls keep that answer.
    for (const auto& [tool, behaviour] : GetParam().behave) req.behave[tool] = behaviour;
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    // The loop number is replaced in all output, though just the quota cases print a device; the
    // other cases pass through unchanged.
    EXPECT_EQ(without_loop_numbers(r.out), expected_output(GetParam().lines));
    EXPECT_EQ(r.exit_status, GetParam().exit_status);
    // Findings belong on standard output, even those that make check fail. A message on standard
    // error would mean that the command itself ran into trouble.
    EXPECT_EQ(r.err, "");
}

const std::string not_enforced = "but this kernel cannot enforce them";
// Ends in a space so that a case can append the account's name directly. The fix for each missing
// system account differs in that name alone.
const std::string setup_account =
    "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ";
// The row for the prototype's limits cannot be ok while quotas on /srv/ht are not, so cases that
// break the quota setup change both rows. The second one points back to the first instead of
// repeating its advice.
const std::string after_quotas = "; fix: turn on user quotas for /srv/ht first (see above)";
// Follows the remount in the advice for a missing usrquota, and stands alone when the option is
// there and just the quota file is missing. The m tells quotacheck not to try remounting the
// filesystem read-only.
const std::string quota_fix = "quotacheck -cum /srv/ht && quotaon -uv /srv/ht";
// Starts with the colon because it is appended to a row's name, giving for example "warn  unit
// nginx: systemd is not running here, ...". The same holds for cannot_run_systemctl.
const std::string no_systemd = ": systemd is not running here, so its units cannot be asked";
const std::string twins_unit_fix =
    "no Debian package has it: write the Gemini server's unit /etc/systemd/system/twins.service, with an "
    "ExecReload= line, then systemctl daemon-reload && systemctl enable --now twins";
// Shared by the cases with no account directory and with one that lacks its private key: an
// incomplete account counts as none.
const std::string no_le_account = "FAIL  certbot account: none for https://acme-v02.api.letsencrypt.org/directory "
                                  "in " + le_accounts + "; fix: certbot register --agree-tos --email ADDRESS, or run prepare-host";
// The files hold an empty JSON object, like those of the layout's account, which is enough for the
// row to be ok: what is tested is that the files are there, not what they contain. $f is left for
// the shell to expand, and repeating mkdir -p in the loop does no harm.
const std::string second_account =
    "for f in regr private_key meta; do mkdir -p " + le_accounts + "/4567ef; printf '{}' > " + le_accounts +
    "/4567ef/$f.json; done\n";
// Expected in the case where a fifo lies over systemctl: the kernel refuses to execute one with
// EACCES, number 13.
const std::string cannot_run_systemctl =
    ": cannot ask systemd: cannot run /usr/bin/systemctl: Permission denied (os error 13)";
// Covers /var/local/twins with an empty tmpfs owned by root, which hides the tls directory below
// it. A case can then leave tls out, make it a file, or loosen the parent, starting from a known
// state. The word after the mode is just the name of the mount's source.
const std::string new_twins = "mount -t tmpfs -o mode=755 twins /var/local/twins\n";
const std::string make_keys =
    "after tor-instance-create valto, make it as the instance's account, which owns the directory it goes in: "
    "runuser -u _tor-valto -- install -d -m 00700 /var/lib/tor-instances/valto/keys, and give each onion service a "
    "HiddenServiceDir /var/lib/tor-instances/valto/keys/NAME line and a HiddenServicePort line in "
    "/etc/tor/instances/valto/torrc";
// Ends in "then " because the cases with a link or a file in the way put make_keys straight after
// it: first the obstacle is moved, then the directory is made. Where nothing is in the way,
// make_keys is expected alone.
const std::string move_keys =
    "move it away as the instance's account, which owns the directory it is in (runuser -u _tor-valto -- mv "
    "/var/lib/tor-instances/valto/keys /var/lib/tor-instances/valto/keys.old), then ";

// The warning of the panel socket's row for these pools, reloading these units.
std::string pools_warning(const std::string& pools, const std::string& units) {
    return "warn  panel socket /run/php/valto-pool.sock: other pools run as accounts that may open it, so their PHP has "
           "the panel's sudo rights: " + pools + "; fix: disable each (rename its file so that the name no longer "
           "ends in .conf) or run it as an account that cannot open the socket, then systemctl reload " + units;
}
const std::string stock_pool = "pool /etc/php/8.2/fpm/pool.d/www.conf www www-data www-data\n";
const std::string as_www_data = "www in /etc/php/8.2/fpm/pool.d/www.conf (as www-data)";

// Three cases hide a program and check that the advice names the package it comes from; the other
// two leave something at the path that cannot be used. Binding a fifo over systemctl changes five
// lines: the tool's own row fails, and the three services and the timer can no longer be asked
// about, which is a warning each. The exit status is 1 because of the tool's row.
INSTANTIATE_TEST_SUITE_P(
    Tools, CheckBroken,
    ::testing::Values(
        BrokenRow{{"useradd_missing"}, "", {"FAIL  tool /usr/sbin/useradd: missing; fix: apt install passwd, or run prepare-host"}, 1,
                  {"/usr/sbin/useradd"}},
        BrokenRow{{"edquota_missing"}, "", {"FAIL  tool /usr/sbin/edquota: missing; fix: apt install quota, or run prepare-host"}, 1,
                  {"/usr/sbin/edquota"}},
        BrokenRow{{"certbot_missing"},
                  "",
                  {"FAIL  tool /usr/bin/certbot: missing; fix: apt install certbot python3-certbot-nginx, or run prepare-host"},
                  1,
                  {"/usr/bin/certbot"}},
        BrokenRow{{"chown_not_executable"},
                  ops_test::not_executable_script("/usr/bin/chown"),
                  {"FAIL  tool /usr/bin/chown: not executable (mode 0644, Permission denied (os error 13)); "
                   "fix: chmod 755 /usr/bin/chown, or reinstall its package"}},
        BrokenRow{{"systemctl_a_directory"},
                  "mkfifo /run/fifo && mount --bind /run/fifo /usr/bin/systemctl\n",
                  {"FAIL  tool /usr/bin/systemctl: not a regular file; fix: apt install systemd",
                   // systemd is asked through it all the same, and it cannot start.
                   "warn  unit nginx" + cannot_run_systemctl, "warn  unit tor@valto" + cannot_run_systemctl,
                   "warn  unit twins" + cannot_run_systemctl, "warn  timer certbot.timer" + cannot_run_systemctl}}),
    ops_test::row_name<BrokenRow>);

// The expected warning for one of the layout's accounts that looks like a person's. The values are
// those check should print, which need not be what the case wrote: an account whose shell field is
// empty is reported with /bin/sh, the shell that login programs use then.
std::string login_account(const std::string& name, const std::string& uid, const std::string& shell,
                          const std::string& home) {
    return "warn  system account " + name + ": a login account (UID " + uid + ", shell " + shell +
           ", home " + home + "), not a system account without a login: whoever logs in as it gets what the layout "
           "gives it; fix: give whoever uses it an account of their own, then usermod --shell /usr/sbin/nologin "
           "--lock " + name;
}

// The members argument is inserted as it stands, so it brings its own leading space and brackets,
// as in " (members: nobody)", or is empty for a group without members.
std::string not_system_group(const std::string& gid, const std::string& gid_min, const std::string& members) {
    return "warn  system group ht: not a system group (GID " + gid + ", not below GID_MIN " + gid_min +
           " of /etc/login.defs), so it may be a group of people rather than the hosting users' alone" + members +
           "; fix: if it is another group than the hosting users', rename it before the first setup-user "
           "(groupmod --new-name NEW ht) and run prepare-host again, which makes a system group ht";
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, CheckBroken,
    ::testing::Values(
        BrokenRow{{"group_ht_missing"}, "groupdel ht\n",
                  {"FAIL  group ht: no such group; fix: groupadd --system ht, or run prepare-host",
                   "ok    system group ht: no such group"}},
        BrokenRow{{"twins_missing"}, "userdel twins\n",
                  {"FAIL  account twins: no such account; fix: " + setup_account + "twins, or run prepare-host",
                   "ok    system account twins: no such account", "ok    homes reachable by twins: no such account"}},
        // chown twins:twins needs the group as well.
        BrokenRow{{"group_twins_missing"}, "sed -i '/^twins:/d' /etc/group /etc/gshadow\n",
                  {"FAIL  account twins: no group twins; fix: groupadd --system twins"}},
        BrokenRow{{"php_valto_missing"}, "userdel php-valto\n",
                  {"FAIL  account php-valto: no such account; fix: " + setup_account + "php-valto, or run prepare-host",
                   "ok    system account php-valto: no such account"}},
        BrokenRow{{"valto_quota_missing"},
                  "userdel valto-quota\n",
                  {"FAIL  account valto-quota: no such account; fix: " + setup_account + "valto-quota, or run prepare-host",
                   "ok    system account valto-quota: no such account",
                   "FAIL  quota limits of valto-quota: no account valto-quota; fix: create it first (see above)"}},
        // prepare-host leaves these as it finds them; check warns with the
        // fix. A login account, whatever its shell is called:
        BrokenRow{{"twins_a_login_account"}, "usermod --uid 4711 --shell /bin/bash --home /home/twins twins\n",
                  {login_account("twins", "4711", "/bin/bash", "/home/twins")}, 0},
        BrokenRow{{"php_valto_with_an_empty_shell"}, "usermod --uid 4712 --shell '' php-valto\n",
                  {login_account("php-valto", "4712", "/bin/sh", "/nonexistent")}, 0},
        BrokenRow{{"valto_quota_with_false"}, "usermod --shell /bin/false valto-quota\n", {}, 0},
        // From GID_MIN of login.defs (1000 when it sets none) up, a group
        // is not a system group; its members are named.
        BrokenRow{{"ht_a_regular_group"}, "groupmod --gid 1500 ht\ngpasswd -a nobody ht > /dev/null\n",
                  {not_system_group("1500", "1000", " (members: nobody)")}, 0},
        BrokenRow{{"ht_below_a_raised_gid_min"},
                  "groupmod --gid 1500 ht\nprintf 'GID_MIN 1000\\n#GID_MIN 9\\nGID_MIN\\t2000\\n' >> /etc/login.defs\n", {}, 0},
        BrokenRow{{"ht_above_a_lowered_gid_min"},
                  "groupmod --gid 777 ht\nsed -i '/^GID_MIN/d' /etc/login.defs\necho 'GID_MIN 100' >> /etc/login.defs\n",
                  {not_system_group("777", "100", "")}, 0}),
    ops_test::row_name<BrokenRow>);

// The owner and mode in each message are those the case has just set: chown twins leaves the
// group, hence twins:root. Mode 1777 fails in spite of its sticky bit, as others can still create
// entries. For tls the whole chain is examined: with tls itself in order but its parent writable
// by group twins, the message and the fix name the parent. Cases that need a parent to start empty
// mount a tmpfs over it instead of deleting what the layout holds.
INSTANTIATE_TEST_SUITE_P(
    Directories, CheckBroken,
    ::testing::Values(
        BrokenRow{{"srv_ht_owned_by_twins"}, "chown twins /srv/ht\n",
                  {"FAIL  directory /srv/ht: insecure directory /srv/ht (owner twins:root, mode 0755): not owned by "
                   "root; fix: chown root:root /srv/ht && chmod go-w /srv/ht"}},
        BrokenRow{{"srv_ht_writable_by_others"}, "chmod 1777 /srv/ht\n",
                  {"FAIL  directory /srv/ht: insecure directory /srv/ht (owner root:root, mode 1777): writable by "
                   "others; fix: chown root:root /srv/ht && chmod go-w /srv/ht"}},
        BrokenRow{{"skeleton_without_ht"}, "rm -r /usr/local/share/valto/skel/ht\n",
                  {"FAIL  skeleton /usr/local/share/valto/skel: holds no ht/ (/usr/local/share/valto/skel/ht: "
                   "missing); fix: install -d -o root -g root -m 755 /usr/local/share/valto/skel/ht, or run prepare-host"}},
        BrokenRow{{"skeleton_ht_a_link"},
                  "rm -r /usr/local/share/valto/skel/ht && ln -s /tmp /usr/local/share/valto/skel/ht\n",
                  {"FAIL  skeleton /usr/local/share/valto/skel: /usr/local/share/valto/skel/ht is not a directory; "
                   "fix: install -d -o root -g root -m 755 /usr/local/share/valto/skel/ht, or run prepare-host"}},
        BrokenRow{{"skeleton_missing"}, "mount -t tmpfs -o mode=755 valto /usr/local/share/valto\n",
                  {"FAIL  skeleton /usr/local/share/valto/skel: missing; fix: install -d -o root -g root -m 755 "
                   "/usr/local/share/valto/skel/ht, or run prepare-host"}},
        BrokenRow{{"tls_owned_by_twins"}, "chown twins /var/local/twins/tls\n",
                  {"FAIL  directory /var/local/twins/tls/: insecure directory /var/local/twins/tls (owner "
                   "twins:root, mode 0755): not owned by root; fix: chown root:root /var/local/twins/tls && chmod "
                   "go-w /var/local/twins/tls"}},
        // The advice is for the directory of the chain that is at fault.
        BrokenRow{{"tls_parent_writable_by_twins"},
                  new_twins + "chgrp twins /var/local/twins\nchmod 775 /var/local/twins\nmkdir -m 755 "
                              "/var/local/twins/tls\n",
                  {"FAIL  directory /var/local/twins/tls/: insecure directory /var/local/twins (owner root:twins, "
                   "mode 0775): writable by group twins, which has members besides root; fix: chown root:root "
                   "/var/local/twins && chmod go-w /var/local/twins"}},
        BrokenRow{{"tls_a_file"}, new_twins + "touch /var/local/twins/tls\n",
                  {"FAIL  directory /var/local/twins/tls/: insecure directory /var/local/twins/tls (owner "
                   "root:root, mode 0644): not a directory; fix: move it away and make /var/local/twins/tls a "
                   "directory: install -d -o root -g root -m 755 /var/local/twins/tls"}},
        BrokenRow{{"tls_missing"}, new_twins,
                  {"FAIL  directory /var/local/twins/tls/: cannot check directory /var/local/twins/tls: No such "
                   "file or directory (os error 2); fix: install -d -o root -g root -m 755 /var/local/twins/tls, or run "
                   "prepare-host"}},
        BrokenRow{{"torrc_missing"}, "rm /etc/tor/instances/valto/torrc\n",
                  {"FAIL  tor instance /etc/tor/instances/valto/torrc: missing; fix: apt install tor && "
                   "tor-instance-create valto, or run prepare-host"}},
        BrokenRow{{"onion_keys_missing"}, "mount -t tmpfs -o mode=755 valto /var/lib/tor-instances/valto\n",
                  {"FAIL  directory /var/lib/tor-instances/valto/keys/: /var/lib/tor-instances/valto/keys: missing; "
                   "fix: " + make_keys + ", or run prepare-host"}},
        // export-tor follows no link there: neither may check.
        // The instance's account owns the directory keys is in: the advice
        // acts there with that account's rights, never as root by name.
        BrokenRow{{"onion_keys_a_link"},
                  "mount -t tmpfs -o mode=755 valto /var/lib/tor-instances/valto\n"
                  "mkdir /var/lib/tor-instances/valto/other\nln -s other /var/lib/tor-instances/valto/keys\n",
                  {"FAIL  directory /var/lib/tor-instances/valto/keys/: /var/lib/tor-instances/valto/keys is a "
                   "symbolic link, which export-tor does not follow; fix: " + move_keys + make_keys}},
        BrokenRow{{"onion_keys_a_file"},
                  "mount -t tmpfs -o mode=755 valto /var/lib/tor-instances/valto\n"
                  "touch /var/lib/tor-instances/valto/keys\n",
                  {"FAIL  directory /var/lib/tor-instances/valto/keys/: /var/lib/tor-instances/valto/keys is not a "
                   "directory; fix: " + move_keys + make_keys}}),
    ops_test::row_name<BrokenRow>);

// twins and nginx (www-data) pass through every directory down to /srv/ht
// by the class of its permissions that applies to them; the fix gives them
// the search permission through that class.
std::string unreachable(const std::string& account, const std::string& directory, const std::string& owner_mode,
                        const std::string& fix) {
    return "FAIL  homes reachable by " + account + ": " + directory + " (owner " + owner_mode + ") does not let " +
           account + " pass through, so it cannot serve the homes; fix: " + fix;
}

INSTANTIATE_TEST_SUITE_P(
    Reachable, CheckBroken,
    ::testing::Values(
        BrokenRow{{"srv_closed_to_others"}, "chmod 750 /srv\n",
                  {unreachable("twins", "/srv", "root:root, mode 0750", "chmod o+x /srv"),
                   unreachable("www-data", "/srv", "root:root, mode 0750", "chmod o+x /srv")}},
        BrokenRow{{"srv_ht_closed_to_others"}, "chmod 751 /srv/ht\nchmod 750 /srv/ht\n",
                  {unreachable("twins", "/srv/ht", "root:root, mode 0750", "chmod o+x /srv/ht"),
                   unreachable("www-data", "/srv/ht", "root:root, mode 0750", "chmod o+x /srv/ht")}},
        // The group's bits, not the others', are www-data's here.
        BrokenRow{{"group_without_search"}, "chgrp www-data /srv/ht\nchmod 705 /srv/ht\n",
                  {unreachable("www-data", "/srv/ht", "root:www-data, mode 0705", "chmod g+x /srv/ht")}},
        BrokenRow{{"an_acl_entry_of_its_own"}, "chmod 750 /srv/ht\nsetfacl -m u:twins:rx /srv/ht\n",
                  {unreachable("www-data", "/srv/ht", "root:root, mode 0750", "chmod o+x /srv/ht")}},
        BrokenRow{{"an_acl_entry_without_search"}, "setfacl -m u:twins:r /srv/ht\n",
                  {unreachable("twins", "/srv/ht", "root:root, mode 0755", "setfacl -m u:twins:rx /srv/ht")}},
        BrokenRow{{"an_acl_mask_without_search"}, "setfacl -m u:twins:rx,m::r /srv/ht\n",
                  {unreachable("twins", "/srv/ht", "root:root, mode 0745", "setfacl -m u:twins:rx /srv/ht")}},
        // A group entry that grants it will do, whatever the other's bits.
        BrokenRow{{"an_acl_group_entry"}, "chmod 750 /srv/ht\nsetfacl -m g:www-data:x /srv/ht\n",
                  {unreachable("twins", "/srv/ht", "root:root, mode 0750", "chmod o+x /srv/ht")}},
        // Links resolved: the directory that /srv/ht really is.
        BrokenRow{{"srv_ht_a_link"},
                  "umount /srv/ht\nmkdir -m 700 /run/hidden\nmkdir -m 755 /run/hidden/ht\nmount -o loop,usrquota "
                  "\"$img\" /run/hidden/ht\nmount -t tmpfs -o mode=755 srv /srv\nln -s /run/hidden/ht /srv/ht\n",
                  {unreachable("twins", "/run/hidden", "root:root, mode 0700", "chmod o+x /run/hidden"),
                   unreachable("www-data", "/run/hidden", "root:root, mode 0700", "chmod o+x /run/hidden"),
                   "ok    user quotas on /srv/ht: limits are kept in /run/hidden/ht/aquota.user, " + not_enforced +
                       " (no quota format support)"}}),
    ops_test::row_name<BrokenRow>);

// Requests make the lock directory; one that is there must be root's alone.
const std::string lock_directory_item = "lock directory /run/valtoadm: ";

// The rule is stricter than for the other directories: /srv/ht passes with mode 0755, but here
// even 0711, which lets others do no more than pass through, is a failure. For the link, the owner
// and mode 0777 in the message are those of the link itself, so check examines it without
// following it to /tmp. rmdir works in these cases because the layout leaves the directory empty.
INSTANTIATE_TEST_SUITE_P(
    LockDirectory, CheckBroken,
    ::testing::Values(
        BrokenRow{{"missing"}, "rmdir /run/valtoadm\n",
                  {"ok    " + lock_directory_item + "missing; the first request that takes a lock makes it"}, 0},
        BrokenRow{{"a_link"}, "rmdir /run/valtoadm\nln -s /tmp /run/valtoadm\n",
                  {"FAIL  " + lock_directory_item + "insecure directory /run/valtoadm (owner root:root, mode 0777): "
                   "a symbolic link; fix: rm /run/valtoadm (the next request makes it again)"}},
        BrokenRow{{"open_to_others"}, "chmod 711 /run/valtoadm\n",
                  {"FAIL  " + lock_directory_item + "insecure directory /run/valtoadm (owner root:root, mode 0711): "
                   "open to group or others; fix: chown root:root /run/valtoadm && chmod 700 /run/valtoadm"}},
        BrokenRow{{"not_roots"}, "chown nobody /run/valtoadm\n",
                  {"FAIL  " + lock_directory_item + "insecure directory /run/valtoadm (owner nobody:root, mode 0700): "
                   "not owned by root; fix: chown root:root /run/valtoadm && chmod 700 /run/valtoadm"}}),
    ops_test::row_name<BrokenRow>);

// ---- locks that are held, or were left -------------------------------------------

// Setup that starts a request of root's, which holds its lock while it waits
// in its tool, and goes on once it is there; its PID goes to holder.pid.
std::string request_inside_its_tool(const std::string& args) {
    return "\"$VALTOADM_UNDER_TEST\" " + args + " > /dev/null 2>&1 &\n"
           "echo $! > \"$STANDIN_DIR/holder.pid\"\n"
           "until [ -e \"$STANDIN_DIR/inside\" ]; do sleep 0.01; done\n";
}

struct HeldRow : ops_test::Named {
    std::string args;  // the request that holds its lock
    std::string tool;  // the stand-in's behaviour file that it waits in
    std::string then;  // bash once it waits there
    std::string kind;  // the rows whose lines are looked at
    std::vector<std::string> lines;  // regular expressions; HOLDER is the request's PID
    int exit_status;
};

class CheckHeld : public Check, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(CheckHeld, NamesTheHolderAndForHowLong) {
    const HeldRow& row = GetParam();
    harness::Request req = request(request_inside_its_tool(row.args) + row.then);
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary()};
    req.standin = {"/usr/bin/certbot"};
    req.behave[row.tool] = "touch " + dir() + "/inside\nsleep 60\n";
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    std::string holder = harness::read_file(dir() + "/holder.pid");
    holder = holder.substr(0, holder.find('\n'));
    std::vector<std::string> found = lines_of_kind(r.out, row.kind);
    ASSERT_EQ(found.size(), row.lines.size()) << r.out;
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_TRUE(std::regex_match(found[i], std::regex(std::regex_replace(row.lines[i], std::regex("HOLDER"), holder))))
            << found[i];
    EXPECT_EQ(r.exit_status, row.exit_status) << r.out;
}

const std::string nginx_held = R"(request lock /run/valtoadm/nginx\.lock: held for )";
const std::string certbot_held = R"(request lock /run/valtoadm/certbot\.lock: held for )";
const std::string by_holder = R"( s by PID HOLDER \(valtoadm\))";
std::string stops(int bound) {
    return ", longer than the " + std::to_string(bound) +
           R"( s that a request waits for it, so every request that needs it stops; fix: see what it is doing )"
           R"(\(ps -o pid,stat,etime,args -p HOLDER\): kill -CONT HOLDER if it is stopped \(state T\), kill HOLDER )"
           R"(if it hangs)";
}
// A second request that waits for the lock has the file open too.
const std::string second_waits = R"sh(
"$VALTOADM_UNDER_TEST" reload-nginx > /dev/null 2>&1 &
waiter=$!
until readlink /proc/$waiter/fd/* 2> /dev/null | grep -q nginx.lock; do sleep 0.01; done
)sh";

INSTANTIATE_TEST_SUITE_P(
    RequestLocks, CheckHeld,
    ::testing::Values(
        // The request alone holds it: its tool does not inherit it.
        HeldRow{{"within_its_bound"}, "reload-nginx", "systemctl.1", "", "request lock",
                {"ok    " + nginx_held + "[01]" + by_holder}, 0},
        HeldRow{{"a_waiter_holds_nothing"}, "reload-nginx", "systemctl.1", second_waits, "request lock",
                {"ok    " + nginx_held + "[01]" + by_holder}, 0},
        // The request sets the time as it takes the lock.
        HeldRow{{"past_its_bound"}, "reload-nginx", "systemctl.1",
                "touch -d '-61 seconds' /run/valtoadm/nginx.lock\n", "request lock",
                {"FAIL  " + nginx_held + "6[1-5]" + by_holder + stops(60)}, 1},
        HeldRow{{"certbot_within_its_longer_bound"}, "le-install x.example", "certbot",
                "touch -d '-61 seconds' /run/valtoadm/certbot.lock\n", "request lock",
                {"ok    " + certbot_held + "6[1-5]" + by_holder}, 0},
        HeldRow{{"certbot_past_its_bound"}, "le-install x.example", "certbot",
                "touch -d '-601 seconds' /run/valtoadm/certbot.lock\n", "request lock",
                {"FAIL  " + certbot_held + "60[1-5]" + by_holder + stops(600)}, 1}),
    ops_test::row_name<HeldRow>);

// What a killed useradd or userdel leaves in /etc, and whether the real
// useradd then stops on it: the tools take over a lock whose PID names no
// process, and stop on one whose PID does, whoever that is now. PID 1 is the
// sandbox's bash, which started before any lock of the setup.
struct AccountLockRow : ops_test::Named {
    std::string setup;
    std::vector<std::string> lines;  // regular expressions
    int exit_status;
    std::string useradd;  // "ran" or "stopped"
};

class CheckAccountLocks : public Check, public ::testing::WithParamInterface<AccountLockRow> {};

TEST_P(CheckAccountLocks, NamesWhatAKilledToolLeft) {
    const AccountLockRow& row = GetParam();
    harness::Request req = request(row.setup);
    req.after = "useradd probe > /dev/null 2>&1 && echo ran || echo stopped";
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    std::vector<std::string> found = lines_of_kind(r.out, "account tool lock");
    ASSERT_EQ(found.size(), row.lines.size()) << r.out;
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_TRUE(std::regex_match(found[i], std::regex(row.lines[i]))) << found[i];
    EXPECT_EQ(r.exit_status, row.exit_status) << r.out;
    EXPECT_EQ(r.after, row.useradd + "\n");
}

std::string no_pid(const std::string& path) {
    return "FAIL  account tool lock " + path + ": holds no process ID, so every account tool stops on it; fix: rm " +
           path;
}

INSTANTIATE_TEST_SUITE_P(
    AccountToolLocks, CheckAccountLocks,
    ::testing::Values(
        // No PID reaches 2^22.
        AccountLockRow{{"pid_of_no_process"},
                       "printf '4194304\\0' > /etc/passwd.lock\n",
                       {R"(FAIL  account tool lock /etc/passwd\.lock: left by PID 4194304, which has ended: the )"
                        R"(account tools stop on it as soon as another process has that PID; fix: rm /etc/passwd\.lock)"},
                       1, "ran"},
        AccountLockRow{{"pid_now_another_process"},
                       "printf '1\\0' > /etc/shadow.lock\ntouch -d '-1 hour' /etc/shadow.lock\n",
                       {R"(FAIL  account tool lock /etc/shadow\.lock: left by PID 1, which has ended; that PID is )"
                        R"(now another process's \(bash\), so every account tool stops on it; fix: rm /etc/shadow\.lock)"},
                       1, "stopped"},
        AccountLockRow{{"empty"}, ": > /etc/group.lock\n", {no_pid("/etc/group\\.lock")}, 1, "stopped"},
        AccountLockRow{{"pid_and_a_line_feed"}, "echo 1 > /etc/gshadow.lock\n", {no_pid("/etc/gshadow\\.lock")}, 1,
                       "stopped"},
        // Written now by a process that was there before.
        AccountLockRow{{"held"},
                       "printf '1\\0' > /etc/subuid.lock\n",
                       {R"(warn  account tool lock /etc/subuid\.lock: held by PID 1 \(bash\) for [01] s: every )"
                        R"(account request fails until it lets go; fix: let it finish \(vipw and vigr hold it while )"
                        R"(their editor runs\))"},
                       0, "stopped"},
        AccountLockRow{{"in_file_order"},
                       "printf '4194304\\0' > /etc/subgid.lock\n: > /etc/passwd.lock\n",
                       {no_pid("/etc/passwd\\.lock"), "FAIL  account tool lock /etc/subgid\\.lock: left by PID .*"}, 1,
                       "stopped"},
        // The new copy and the backup are written afresh each time.
        AccountLockRow{{"the_tools_own_copies"},
                       "cp -p /etc/passwd /etc/passwd+\ncp -p /etc/shadow /etc/shadow+\nchmod 0 /etc/shadow+\n"
                       "cp -p /etc/group /etc/group-\n",
                       {}, 0, "ran"}),
    ops_test::row_name<AccountLockRow>);

// The quota row for an aquota.user that the quota tools cannot read, and
// the prototype's row, which their report is missing for.
std::string broken_quota_file(const std::string& why) {
    return "FAIL  user quotas on /srv/ht: off, and the quota tools cannot read /srv/ht/aquota.user: " + why +
           " (/usr/sbin/repquota failed (exit code: 1): repquota: Cannot open quotafile /srv/ht/quota.user: No such "
           "file or directory), so edquota copies no limits; fix: mv /srv/ht/aquota.user /srv/ht/aquota.user.broken "
           "&& " + quota_fix + ", then set valto-quota's limits again (see below): the new file holds none";
}
const std::string unreadable_quota_file =
    "FAIL  quota limits of valto-quota: /usr/sbin/repquota failed (exit code: 1): repquota: Cannot open quotafile "
    "/srv/ht/quota.user: No such file or directory" + after_quotas;

INSTANTIATE_TEST_SUITE_P(
    Quotas, CheckBroken,
    ::testing::Values(
        BrokenRow{{"srv_ht_without_usrquota"},
                  "umount /srv/ht\nmount -o loop \"$img\" /srv/ht\n",
                  {"FAIL  user quotas on /srv/ht: the filesystem at /srv/ht (/dev/loopN) is mounted without "
                   "usrquota; fix: add usrquota to the options of /srv/ht in /etc/fstab, then mount -o remount "
                   "/srv/ht && " + quota_fix,
                   "FAIL  quota limits of valto-quota: /usr/sbin/repquota failed (exit code: 1): repquota: "
                   "Mountpoint (or device) /srv/ht not found or has no quota enabled." + after_quotas}},
        BrokenRow{{"srv_ht_on_the_sandbox_tmpfs"},
                  "umount /srv/ht\n",
                  {"FAIL  user quotas on /srv/ht: the filesystem at /srv/ht (sandbox-tmpfs) is mounted without "
                   "usrquota; fix: add usrquota to the options of /srv/ht in /etc/fstab, then mount -o remount "
                   "/srv/ht && " + quota_fix,
                   "FAIL  quota limits of valto-quota: /usr/sbin/repquota failed (exit code: 1): repquota: "
                   "Mountpoint (or device) /srv/ht not found or has no quota enabled." + after_quotas}},
        BrokenRow{{"no_quota_file"},
                  "rm /srv/ht/aquota.user\n",
                  {"FAIL  user quotas on /srv/ht: the filesystem at /srv/ht (/dev/loopN) has usrquota but no quota "
                   "file (/srv/ht/aquota.user: missing); fix: " + quota_fix,
                   "FAIL  quota limits of valto-quota: /usr/sbin/repquota failed (exit code: 1): repquota: Cannot "
                   "open quotafile /srv/ht/aquota.user: No such file or directory" + after_quotas}},
        // Another account's limits are not the prototype's.
        BrokenRow{{"prototype_without_limits"},
                  "setquota -u valto-quota 0 0 0 0 /srv/ht\nsetquota -u php-valto 5 6 7 8 /srv/ht\n",
                  {"FAIL  quota limits of valto-quota: no limits on /srv/ht; fix: setquota -u valto-quota "
                   "BLOCK-SOFT BLOCK-HARD INODE-SOFT INODE-HARD /srv/ht (block limits in KiB, 0 for none)"}},
        BrokenRow{{"inode_limit_alone_is_a_limit"}, "setquota -u valto-quota 0 0 0 20 /srv/ht\n", {}, 0},
        // /srv/ht a directory of a quota filesystem mounted higher up.
        BrokenRow{{"quota_filesystem_above_srv_ht"},
                  "umount /srv/ht\nmount -o loop,usrquota \"$img\" /srv\nmkdir -m 755 /srv/ht\n",
                  {"ok    user quotas on /srv/ht: limits are kept in /srv/aquota.user, " + not_enforced +
                   " (no quota format support)"},
                  0},
        // edquota then says "Cannot open quotafile" and exits 0: the limits
        // are neither kept nor enforced, whatever the kernel.
        BrokenRow{{"quota_file_empty"}, ": > /srv/ht/aquota.user\n",
                  {broken_quota_file("its header is not that of a user quota file"), unreadable_quota_file}},
        BrokenRow{{"quota_file_of_zeros"}, "head -c 7168 /dev/zero > /srv/ht/aquota.user\n",
                  {broken_quota_file("its header is not that of a user quota file"), unreadable_quota_file}},
        BrokenRow{{"quota_file_a_directory"}, "rm /srv/ht/aquota.user\nmkdir /srv/ht/aquota.user\n",
                  {broken_quota_file("not a regular file"), unreadable_quota_file}},
        BrokenRow{{"quota_file_broken_where_the_kernel_could_enforce_them"},
                  "printf '0000000000000000 t v2_read_file_info\\t[quota_v2]\\n' > /run/symbols\n"
                  "mount --bind /run/symbols /proc/kallsyms\nprintf 'not quotas' > /srv/ht/aquota.user\n",
                  {broken_quota_file("its header is not that of a user quota file"), unreadable_quota_file}},
        BrokenRow{{"quotas_off_where_the_kernel_could_enforce_them"},
                  "printf '0000000000000000 t v2_read_file_info\\t[quota_v2]\\n' > /run/symbols\n"
                  "mount --bind /run/symbols /proc/kallsyms\n",
                  {"warn  user quotas on /srv/ht: off: the limits in /srv/ht/aquota.user are not enforced; fix: "
                   "quotaon -uv /srv/ht"},
                  0}),
    ops_test::row_name<BrokenRow>);

// One account can fill the filesystem of every home: a tenth of its blocks
// or of its inodes left is a warning. Setup fills the image to the figures.
struct SpaceRow : ops_test::Named {
    std::string setup;
    std::string line;  // a regular expression
};

class CheckSpace : public Check, public ::testing::WithParamInterface<SpaceRow> {};

TEST_P(CheckSpace, WarnsWithATenthLeft) {
    harness::Request req = request(GetParam().setup);
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    std::vector<std::string> line = lines_of_kind(r.out, "free space on");
    ASSERT_EQ(line.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(line[0], std::regex(GetParam().line))) << line[0];
    EXPECT_EQ(r.exit_status, 0) << r.out;
}

// All but `left` of the inodes, or of the blocks (in KiB), that are free to users.
std::string fill_inodes(const std::string& left) {
    return "n=$(($(stat -f -c %d /srv/ht) - " + left + "))\nmkdir /srv/ht/many\n"
           "(cd /srv/ht/many && seq -f f%.0f \"$n\" | xargs touch)\n";
}
std::string fill_blocks(const std::string& left) {
    return "fallocate -l $((($(stat -f -c %a /srv/ht) - " + left + ") * $(stat -f -c %S /srv/ht))) /srv/ht/big\n";
}
const std::string space_fix =
    "; fix: see which homes hold most \\(du -xs /srv/ht/\\*, and du -xs --inodes /srv/ht/\\* for the inodes\\), then "
    "free room there, lower those accounts' limits \\(setquota\\), or grow the filesystem";
const std::string blocks_free = "[0-9]+ of its [0-9]+ blocks free \\([0-9]%\\)";
const std::string inodes_free = "[0-9]+ of its [0-9]+ inodes free \\([0-9]%\\)";

INSTANTIATE_TEST_SUITE_P(
    Space, CheckSpace,
    ::testing::Values(
        // A tenth left to users (root's reserve is not theirs) is enough.
        SpaceRow{{"a_tenth_left"}, fill_blocks("($(stat -f -c %b /srv/ht) + 9) / 10"), "ok    free space on /srv/ht"},
        SpaceRow{{"inodes_nearly_all_taken"}, fill_inodes("100"),
                 "warn  free space on /srv/ht: " + inodes_free + ", less than a tenth" + space_fix},
        SpaceRow{{"blocks_nearly_all_taken"}, fill_blocks("100"),
                 "warn  free space on /srv/ht: " + blocks_free + ", less than a tenth" + space_fix},
        SpaceRow{{"both"}, fill_inodes("10") + fill_blocks("10"),
                 "warn  free space on /srv/ht: " + blocks_free + ", and " + inodes_free + ", less than a tenth" +
                     space_fix}),
    ops_test::row_name<SpaceRow>);

// When systemd cannot be asked, the four rows are warnings and the status stays 0, since nothing
// is known to be wrong. An answer that shows a fault is a failure, and the load state is looked at
// first: a masked unit is also inactive, but is reported as masked. A missing CanReload on a
// running unit is just a warning. The numbers in the keys follow the order of the calls: 1 is
// nginx, 2 tor@valto, 3 twins.
INSTANTIATE_TEST_SUITE_P(
    Units, CheckBroken,
    ::testing::Values(
        BrokenRow{{"systemd_not_running"},
                  "rmdir /run/systemd/system\n",
                  {"warn  unit nginx" + no_systemd, "warn  unit tor@valto" + no_systemd,
                   "warn  unit twins" + no_systemd, "warn  timer certbot.timer" + no_systemd},
                  0},
        BrokenRow{{"systemctl_fails"},
                  "",
                  {"warn  unit nginx: cannot ask systemd: /usr/bin/systemctl failed (exit code: 1): Failed to "
                   "connect to bus: No such file or directory",
                   "warn  unit tor@valto: cannot ask systemd: /usr/bin/systemctl failed (exit code: 1): Failed to "
                   "connect to bus: No such file or directory",
                   "warn  unit twins: cannot ask systemd: /usr/bin/systemctl failed (exit code: 1): Failed to "
                   "connect to bus: No such file or directory",
                   "warn  timer certbot.timer: cannot ask systemd: /usr/bin/systemctl failed (exit code: 1): "
                   "Failed to connect to bus: No such file or directory"},
                  0,
                  {},
                  {{"systemctl", "stderr-text Failed to connect to bus: No such file or directory\\n\nexit 1\n"}}},
        BrokenRow{{"nginx_masked"}, "", {"FAIL  unit nginx: masked; fix: systemctl unmask nginx"}, 1, {},
                  {{"systemctl.1", unit_answer("masked", "inactive", "no")}}},
        BrokenRow{{"nginx_bad_setting"},
                  "",
                  {"FAIL  unit nginx: load state bad-setting; fix: see systemctl status nginx, mend its unit file, "
                   "then systemctl daemon-reload"},
                  1,
                  {},
                  {{"systemctl.1", unit_answer("bad-setting", "inactive", "no")}}},
        BrokenRow{{"tor_instance_unknown"},
                  "",
                  {"FAIL  unit tor@valto: not known to systemd; fix: apt install tor && tor-instance-create valto, or run "
                   "prepare-host"},
                  1,
                  {},
                  {{"systemctl.2", unit_answer("not-found", "inactive", "no")}}},
        BrokenRow{{"tor_instance_failed"},
                  "",
                  {"FAIL  unit tor@valto: not running (failed), so reloading it fails; fix: systemctl enable --now "
                   "tor@valto, or run prepare-host"},
                  1,
                  {},
                  {{"systemctl.2", unit_answer("loaded", "failed", "yes")}}},
        BrokenRow{{"twins_unknown"}, "", {"FAIL  unit twins: not known to systemd; fix: " + twins_unit_fix + ", or run prepare-host"},
                  1,
                  {},
                  {{"systemctl.3", unit_answer("not-found", "inactive", "no")}}},
        BrokenRow{{"twins_without_reload"},
                  "",
                  {"warn  unit twins: cannot be reloaded, so its reload fails; fix: give the unit an "
                   "ExecReload= line"},
                  0,
                  {},
                  {{"systemctl.3", unit_answer("loaded", "active", "no")}}}),
    ops_test::row_name<BrokenRow>);

// The cases also pin down how cli.ini is read: "account = ID", "account: ID" and "server=URL"
// without spaces are all understood, and a comment line is passed over. With two accounts the row
// is ok once cli.ini names one of them, while a name that matches no account fails even though
// another account is there. The last case moves the account to the directory of the older API,
// which is accepted for the default server.
INSTANTIATE_TEST_SUITE_P(
    Certbot, CheckBroken,
    ::testing::Values(
        BrokenRow{{"no_account"}, "rm -r /etc/letsencrypt/accounts\n", {no_le_account}},
        BrokenRow{{"account_without_key"}, "rm " + le_accounts + "/0123abcd/private_key.json\n", {no_le_account}},
        // certbot would ask which one, and the question meets end of file.
        BrokenRow{{"two_accounts"},
                  second_account,
                  {"FAIL  certbot account: 2 accounts for https://acme-v02.api.letsencrypt.org/directory, and "
                   "certbot would ask which one; fix: add \"account = ID\" (one of 0123abcd, 4567ef) to "
                   "/etc/letsencrypt/cli.ini"}},
        BrokenRow{{"two_accounts_one_chosen"},
                  second_account + "printf '# ours\\naccount = 4567ef\\n' > /etc/letsencrypt/cli.ini\n",
                  {},
                  0},
        BrokenRow{{"chosen_account_missing"},
                  "printf 'account: 89ab\\n' > /etc/letsencrypt/cli.ini\n",
                  {"FAIL  certbot account: /etc/letsencrypt/cli.ini names account 89ab, which is not in " +
                   le_accounts + "; fix: certbot register --agree-tos --email ADDRESS, or run prepare-host"}},
        // The account must be one of the server that cli.ini names.
        BrokenRow{{"other_server_without_account"},
                  "printf 'server = https://127.0.0.1:14000/dir\\n' > /etc/letsencrypt/cli.ini\n",
                  {"FAIL  certbot account: none for https://127.0.0.1:14000/dir in "
                   "/etc/letsencrypt/accounts/127.0.0.1:14000/dir; fix: certbot register --agree-tos --email "
                   "ADDRESS, or run prepare-host"}},
        BrokenRow{{"other_server_with_account"},
                  "printf 'server=https://127.0.0.1:14000/dir\\n' > /etc/letsencrypt/cli.ini\n"
                  "mv " + le_accounts + " /run/le\nmkdir -p /etc/letsencrypt/accounts/127.0.0.1:14000\n"
                  "mv /run/le /etc/letsencrypt/accounts/127.0.0.1:14000/dir\n",
                  {},
                  0},
        BrokenRow{{"account_of_the_first_api"},
                  "mkdir -p /etc/letsencrypt/accounts/acme-v01.api.letsencrypt.org\nmv " + le_accounts +
                      " /etc/letsencrypt/accounts/acme-v01.api.letsencrypt.org/directory\n",
                  {},
                  0}),
    ops_test::row_name<BrokenRow>);

// The layout has mounted /proc with hidepid=invisible, so this case just takes the option back.
// Without it, /proc shows each process's command line to all users. The row is a warning, so the
// status stays 0.
INSTANTIATE_TEST_SUITE_P(
    Proc, CheckBroken,
    ::testing::Values(BrokenRow{{"proc_without_hidepid"},
                                "mount -o remount,hidepid=off /proc\n",
                                {"warn  mount /proc: no hidepid: every user can read the password on setup-user's "
                                 "command line; fix: mount -o remount,hidepid=invisible /proc, and give /proc the "
                                 "same option in /etc/fstab, or run prepare-host"},
                                0}),
    ops_test::row_name<BrokenRow>);

// Which other pools may open the panel's socket: the socket's owner, its
// group (as a pool's group or its user's), or every account, as php-fpm sets
// them, or the ACL entries in their place.
INSTANTIATE_TEST_SUITE_P(
    Pools, CheckBroken,
    ::testing::Values(
        // nginx's account reaches the panel through its gate, not this socket.
        BrokenRow{{"stock_pool_as_www_data"}, stock_pool, {}, 0},
        // A renamed file is not read, and an account of its own cannot open it.
        BrokenRow{{"disabled_stock_pool_and_a_pool_of_its_own"},
                  "pool /etc/php/8.2/fpm/pool.d/www.conf.disabled www php-valto php-valto\n"
                  "pool /etc/php/8.2/fpm/pool.d/site.conf site twins\n",
                  {},
                  0},
        BrokenRow{{"user_in_the_sockets_group"},
                  "sed -i s/0600/0660/ $panel_pool\nusermod -a -G php-valto twins\n"
                  "pool /etc/php/8.2/fpm/pool.d/site.conf site twins\n",
                  {pools_warning("site in /etc/php/8.2/fpm/pool.d/site.conf (as twins)", "php8.2-fpm")},
                  0},
        // Without listen.group the socket gets the group of listen.owner.
        BrokenRow{{"pool_group_of_the_sockets_owner"},
                  "sed -i -e s/0600/0660/ -e /^listen.group/d $panel_pool\n"
                  "pool /etc/php/8.2/fpm/pool.d/site.conf site twins php-valto\n",
                  {pools_warning("site in /etc/php/8.2/fpm/pool.d/site.conf (as twins)", "php8.2-fpm")},
                  0},
        BrokenRow{{"socket_open_to_every_account"},
                  "sed -i s/0600/0666/ $panel_pool\npool /etc/php/8.2/fpm/pool.d/site.conf site twins\n",
                  {pools_warning("site in /etc/php/8.2/fpm/pool.d/site.conf (as twins)", "php8.2-fpm")},
                  0},
        // ACL entries take the place of the owner and group.
        BrokenRow{{"socket_acl"},
                  stock_pool + "echo 'listen.acl_users = nobody, twins' >> $panel_pool\n"
                               "pool /etc/php/8.2/fpm/pool.d/site.conf site twins\n",
                  {pools_warning("site in /etc/php/8.2/fpm/pool.d/site.conf (as twins)", "php8.2-fpm")},
                  0},
        // Every version's pools, files in name order, two in a file, each unit once.
        BrokenRow{{"pools_of_two_versions"},
                  "pool /etc/php/8.2/fpm/pool.d/www.conf www php-valto\n"
                  "pool /etc/php/7.4/fpm/pool.d/sites.conf a twins\n"
                  "pool /etc/php/7.4/fpm/pool.d/sites.conf b php-valto\n"
                  "pool /etc/php/7.4/fpm/pool.d/more.conf c php-valto\n",
                  {pools_warning("c in /etc/php/7.4/fpm/pool.d/more.conf (as php-valto), b in "
                                 "/etc/php/7.4/fpm/pool.d/sites.conf (as php-valto), www in "
                                 "/etc/php/8.2/fpm/pool.d/www.conf (as php-valto)",
                                 "php7.4-fpm php8.2-fpm")},
                  0},
        // The panel's pool as php-fpm reads it: a quoted value with $pool, comments.
        BrokenRow{{"panel_pool_written_otherwise"},
                  stock_pool + "printf '; the panel\\n[ valto ]\\nuser = php-valto\\nlisten = \"/run/php/$pool-pool.sock\" ; "
                               "here\\nlisten.owner = www-data ; nginx\\n' > $panel_pool\n",
                  {pools_warning(as_www_data, "php8.2-fpm")},
                  0},
        BrokenRow{{"no_panel_pool"},
                  stock_pool + "rm $panel_pool\n",
                  {"ok    panel socket /run/php/valto-pool.sock: no PHP-FPM pool listens on it"},
                  0}),
    ops_test::row_name<BrokenRow>);

// ---- what requests made, or left half-made ------------------------------------

// An account as setup-user makes it, by the real account tools.
const std::string useradd_dave =
    "useradd dave --create-home --skel /usr/local/share/valto/skel --base-dir /srv/ht --gid ht "
    "--shell /usr/sbin/nologin\n";
const std::string finished_dave = useradd_dave +
                                  "printf 'dave:pw' | chpasswd\n"
                                  "chown root:root /srv/ht/dave && chmod 755 /srv/ht/dave\n"
                                  "setquota -u dave 1000 2000 0 0 /srv/ht\n";
const std::string dave_fixes_home = "chown root:root /srv/ht/dave && chmod 755 /srv/ht/dave";
const std::string dave_set_password = "valtoadm set-password dave (the password on standard input)";
const std::string dave_limits =
    "edquota -p valto-quota dave, unless a remove-user dave was stopped: then valtoadm remove-user dave finishes it";

// A pair as gemini-new-certificate makes it.
std::string pair_for(const std::string& domain) {
    // Path without extension, shared by the two files: for g.example the pair is g.example.key and
    // g.example.crt in the tls directory.
    std::string stem = "/var/local/twins/tls/" + domain;
    // The key is left unencrypted by -nodes, so it can be read without a pass phrase. Owner
    // twins:twins and mode 0400 are what check demands of the pair, so they have to be set here
    // for the whole pair to be ok.
    return "openssl req -subj /CN=" + domain + " -new -newkey ED25519 -days 3650 -nodes -x509 -keyout " + stem +
           ".key -out " + stem + ".crt 2>/dev/null\nchown twins:twins " + stem + ".key " + stem +
           ".crt\nchmod 400 " + stem + ".key " + stem + ".crt\n";
}
// The braces are printed as they stand: one row covers both files of a domain, and the detail
// after the colon says which file is at fault.
const std::string pair_item = "key and certificate /var/local/twins/tls/g.example.{key,crt}";
const std::string pair_fix = "; fix: valtoadm gemini-new-certificate g.example";

// One case of CheckSurvey, for rows that exist because something was found on the host, such as an
// account or a pair. Their names are not in items, so expected_output cannot describe them; a case
// gives the kind of row instead, and the lines of that kind.
struct SurveyRow : ops_test::Named {
    std::string setup;
    // The words in front of the name in such a line, without the space after them, for example
    // "hosting account".
    std::string kind;
    // Whole lines with their status. An empty list says that check must not print a row of this
    // kind at all.
    std::vector<std::string> lines;
    int exit_status = 1;
    std::map<std::string, std::string> behave = {};
};

// Separate from CheckBroken because its parameter has another type and its output is compared in
// another way; the layout, the request and the skip are shared through Check.
class CheckSurvey : public Check, public ::testing::WithParamInterface<SurveyRow> {};

// The setup runs after the complete layout, so the fixed rows are expected to be ok and the case's
// own finding decides the exit status.
TEST_P(CheckSurvey, FindsWhatARequestLeft) {
    harness::Request req = request(GetParam().setup);
    for (const auto& [tool, behaviour] : GetParam().behave) req.behave[tool] = behaviour;
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    // Rows of other kinds are not compared here. In a case that expects status 0 they are still
    // covered in part, as a failure among them would change the status. The whole output is added
    // to the message because the filtered list does not show what was printed instead.
    EXPECT_EQ(lines_of_kind(r.out, GetParam().kind), GetParam().lines) << r.out;
    EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.out;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    HostingAccounts, CheckSurvey,
    ::testing::Values(
        SurveyRow{{"finished"}, finished_dave, "hosting account", {"ok    hosting account dave"}, 0},
        // setup-user killed right after useradd.
        SurveyRow{{"only_useradd_ran"},
                  useradd_dave,
                  "hosting account",
                  {"FAIL  hosting account dave: home /srv/ht/dave is dave:ht 0755, not root:root 0755, password "
                   "locked or empty, no quota limits; fix: " + dave_fixes_home + ", then " + dave_set_password +
                   ", then " + dave_limits}},
        // remove-user stopped after it cleared the limits, and (as here)
        // part-way through the home: the prototype's limits would bring the
        // account back half-removed.
        SurveyRow{{"remove_user_stopped"},
                  finished_dave + "setquota -u dave 0 0 0 0 /srv/ht\nrm -r /srv/ht/dave/ht/*\n",
                  "hosting account",
                  {"FAIL  hosting account dave: no quota limits; fix: " + dave_limits}},
        // twins and nginx read the site through it.
        SurveyRow{{"ht_closed"},
                  finished_dave + "chmod 700 /srv/ht/dave/ht\n",
                  "hosting account",
                  {"FAIL  hosting account dave: /srv/ht/dave/ht is mode 0700, not the skeleton's 0755; fix: chmod 755 "
                   "/srv/ht/dave/ht"}},
        SurveyRow{{"ht_as_the_skeleton_has_it"},
                  "chmod 751 /usr/local/share/valto/skel/ht\n" + finished_dave,
                  "hosting account",
                  {"ok    hosting account dave"}, 0},
        SurveyRow{{"password_emptied"},
                  finished_dave + "passwd -q -d dave\n",
                  "hosting account",
                  {"FAIL  hosting account dave: password locked or empty; fix: " + dave_set_password}},
        SurveyRow{{"ht_not_the_users"},
                  finished_dave + "chown root /srv/ht/dave/ht\n",
                  "hosting account",
                  {"FAIL  hosting account dave: /srv/ht/dave/ht belongs to root; fix: chown -h dave:ht "
                   "/srv/ht/dave/ht"}},
        SurveyRow{{"ht_missing"},
                  finished_dave + "rm -r /srv/ht/dave/ht\n",
                  "hosting account",
                  {"FAIL  hosting account dave: no directory /srv/ht/dave/ht; fix: install -d -o dave -g ht -m 755 "
                   "/srv/ht/dave/ht"}},
        // Of group ht but with a home elsewhere: not one that setup-user made.
        SurveyRow{{"home_elsewhere"},
                  "useradd carol --no-create-home --home-dir /nonexistent --gid ht\n",
                  "hosting account",
                  {},
                  0}),
    ops_test::row_name<SurveyRow>);

// dave is set up beside erin to show that a home with an account is not taken for a leftover. The
// row is a warning, because the directory gets in the way of a later setup-user but breaks nothing
// that exists.
INSTANTIATE_TEST_SUITE_P(
    LeftoverHomes, CheckSurvey,
    ::testing::Values(
        // lost+found and aquota.user could not be a user's name.
        SurveyRow{{"directory_without_account"},
                  "mkdir /srv/ht/erin\n" + finished_dave,
                  "leftover home",
                  {"warn  leftover home /srv/ht/erin: there is no account erin, so setup-user erin stops on it; "
                   "fix: move it out of /srv/ht, or remove it: rm -r --one-file-system /srv/ht/erin"},
                  0}),
    ops_test::row_name<SurveyRow>);

// A remove-user stopped after userdel leaves the rest of the home in a
// tree of its own, whose files still count against the old user id.
INSTANTIATE_TEST_SUITE_P(
    UnfinishedRemovals, CheckSurvey,
    ::testing::Values(
        SurveyRow{{"tree_left"},
                  "install -d -m 700 /srv/ht/.removing /srv/ht/.removing/erin.12\n"
                  "install -d -o 1502 /srv/ht/.removing/erin.12/home\n" + finished_dave,
                  "unfinished removal",
                  {"warn  unfinished removal /srv/ht/.removing/erin.12: the rest of a removed home, owned by user id "
                   "1502, which the next remove-user of any account finishes; until then it counts against that user "
                   "id's quota; fix: valtoadm remove-user of any account, or rm -r --one-file-system "
                   "/srv/ht/.removing/erin.12"},
                  0},
        SurveyRow{{"open_to_others"},
                  "install -d -m 755 /srv/ht/.removing\n" + finished_dave,
                  "unfinished removal",
                  {"FAIL  unfinished removal /srv/ht/.removing: root 0755, not root's alone, so every remove-user "
                   "stops on it; fix: chown root:root /srv/ht/.removing && chmod 700 /srv/ht/.removing"}},
        SurveyRow{{"none"}, "install -d -m 700 /srv/ht/.removing\n" + finished_dave, "unfinished removal", {}, 0}),
    ops_test::row_name<SurveyRow>);

const std::string dave_copy = "/srv/ht/dave/ht/site/.hostname.new";

INSTANTIATE_TEST_SUITE_P(
    UnfinishedCopies, CheckSurvey,
    ::testing::Values(
        // As a killed export-tor leaves it, before its owner and mode.
        SurveyRow{{"left_by_export_tor"},
                  finished_dave + "mkdir /srv/ht/dave/ht/site\ninstall -m 600 /dev/null " + dave_copy + "\n",
                  "unfinished copy",
                  {"warn  unfinished copy " + dave_copy + ": a copy of an onion service's host name that export-tor "
                   "did not finish; fix: valtoadm export-tor dave site, which replaces it, or as the user: runuser -u "
                   "dave -- rm " + dave_copy},
                  0},
        // The user's links lead nowhere, and names that export-tor could
        // not make are not its.
        SurveyRow{{"not_through_links"},
                  finished_dave + "mkdir -p /run/elsewhere /srv/ht/dave/ht/Site\ntouch /run/elsewhere/.hostname.new "
                  "/srv/ht/dave/ht/Site/.hostname.new\nln -s /run/elsewhere /srv/ht/dave/ht/link\n",
                  "unfinished copy",
                  {},
                  0}),
    ops_test::row_name<SurveyRow>);

// Running export-tor again, as the fix says, leaves nothing to report.
TEST_F(Check, AnUnfinishedCopyIsGoneOnceExportTorRunsAgain) {
    harness::Request req = request(finished_dave + "mkdir /srv/ht/dave/ht/site\ninstall -m 600 /dev/null " + dave_copy +
                                   "\ninstall -d -m 700 /var/lib/tor-instances/valto/keys/site\n"
                                   "printf 'abc.onion\\n' > /var/lib/tor-instances/valto/keys/site/hostname\n");
    req.env = {"VALTOADM_UNDER_TEST=" + harness::valtoadm_binary()};
    req.after = "\"$VALTOADM_UNDER_TEST\" export-tor dave site && \"$VALTOADM_UNDER_TEST\" check | "
                "grep 'unfinished copy'; cat /srv/ht/dave/ht/site/hostname";
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    EXPECT_EQ(lines_of_kind(r.out, "unfinished copy").size(), 1u) << r.out;
    EXPECT_EQ(r.after, "abc.onion\n");
}

// The new key is written with cat into the existing file, which keeps its owner twins:twins and
// its mode 0400. Moving the file into place would change both, and the case would then test
// ownership and not the mismatch between key and certificate.
INSTANTIATE_TEST_SUITE_P(
    GeminiPairs, CheckSurvey,
    ::testing::Values(
        SurveyRow{{"whole_pair"}, pair_for("g.example"), "key and certificate", {"ok    " + pair_item}, 0},
        // Killed between openssl's two writes: a new key beside the old certificate.
        SurveyRow{{"key_of_another_run"},
                  pair_for("g.example") +
                      "openssl genpkey -algorithm ED25519 -out /run/new.key\n"
                      "cat /run/new.key > /var/local/twins/tls/g.example.key\n",
                  "key and certificate",
                  {"FAIL  " + pair_item + ": the certificate is not for this key" + pair_fix}},
        SurveyRow{{"certificate_missing"},
                  pair_for("g.example") + "rm /var/local/twins/tls/g.example.crt\n",
                  "key and certificate",
                  {"FAIL  " + pair_item + ": /var/local/twins/tls/g.example.crt: missing" + pair_fix}},
        SurveyRow{{"key_readable_by_all"},
                  pair_for("g.example") + "chmod 644 /var/local/twins/tls/g.example.key\n",
                  "key and certificate",
                  {"FAIL  " + pair_item + ": /var/local/twins/tls/g.example.key is twins:twins 0644, not "
                   "twins:twins 0400" + pair_fix}}),
    ops_test::row_name<SurveyRow>);

// twins owns its key file and may make it an encrypted key. openssl would
// then ask for the pass phrase on the terminal of the admin who runs check,
// whatever its standard input, and wait for an answer.
TEST_F(Check, AnEncryptedKeyAsksForNoPassPhrase) {
    harness::Request req = request(pair_for("g.example") + R"sh(
key=/var/local/twins/tls/g.example.key
openssl pkey -in $key -aes-256-cbc -passout pass:x -out /run/encrypted.key
cat /run/encrypted.key > $key
)sh");
    // A terminal of its own, as at an admin's shell, and a line on it for a
    // prompt to read, so that the run does not wait for one.
    req.binary = "/usr/bin/script";
    req.args = {"-qec", harness::valtoadm_binary() + " check", "/dev/null"};
    req.in = harness::Input::Data;
    req.stdin_data = "\n";
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    EXPECT_EQ(r.out.find("pass phrase"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAIL  " + pair_item + ": /var/local/twins/tls/g.example.key is an encrypted key, which "
                         "twins cannot load (check does not try to decrypt it)" + pair_fix),
              std::string::npos)
        << r.out;
}

// What twins may do to the files it owns, and openssl must never see: a
// sparse file of 20 GiB, an encrypted key (whose PBKDF2 iteration count it
// chooses: 2^31 - 1 keeps openssl busy for hours), a key in DER. Each is
// judged from the bytes read once, before any openssl runs, and openssl is
// given those bytes on its standard input, never the path. The stand-in
// openssl records what it was given.
const std::string plain_key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
const std::string plain_certificate = "-----BEGIN CERTIFICATE-----\nMIIBfTCCAS+gAwIBAgIUB==\n-----END CERTIFICATE-----\n";
const std::string gemini_key = "/var/local/twins/tls/g.example.key", gemini_crt = "/var/local/twins/tls/g.example.crt";

// printf %b's text for these bytes.
std::string printf_text(const std::string& bytes) {
    return std::regex_replace(bytes, std::regex("\n"), "\\n");
}

std::string pair_files(const std::string& key, const std::string& certificate) {
    return "printf %b '" + printf_text(key) + "' > " + gemini_key + "\nprintf %b '" + printf_text(certificate) + "' > " +
           gemini_crt + "\nchown twins:twins " + gemini_key + " " + gemini_crt + "\nchmod 400 " + gemini_key + " " +
           gemini_crt + "\n";
}

// The runs of the stand-in openssl: the stand-in systemctl's come in between.
std::vector<harness::ToolCall> openssl_runs(const harness::Outcome& r) {
    std::vector<harness::ToolCall> runs;
    for (const harness::ToolCall& call : r.calls)
        if (call.name() == "openssl") runs.push_back(call);
    return runs;
}

struct KeyRow : ops_test::Named {
    std::string setup;
    std::string line;  // the pair's line
};

class CheckKeys : public Check, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(CheckKeys, AreJudgedBeforeOpensslSeesThem) {
    harness::Request req = request(GetParam().setup);
    req.standin = {"/usr/bin/openssl"};
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    EXPECT_EQ(lines_of_kind(r.out, "key and certificate"), std::vector<std::string>{GetParam().line}) << r.out;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(openssl_runs(r).size(), 0u) << "openssl ran";
}

const std::string too_large = ", more than the 65536 that a key or certificate may be";

INSTANTIATE_TEST_SUITE_P(
    Keys, CheckKeys,
    ::testing::Values(
        KeyRow{{"sparse_key_of_20_gib"},
               pair_files(plain_key, plain_certificate) + "truncate -s 20G " + gemini_key + "\n",
               "FAIL  " + pair_item + ": " + gemini_key + " is 21474836480 bytes" + too_large + pair_fix},
        KeyRow{{"certificate_one_byte_too_large"},
               pair_files(plain_key, plain_certificate) + "truncate -s 65537 " + gemini_crt + "\n",
               "FAIL  " + pair_item + ": " + gemini_crt + " is 65537 bytes" + too_large + pair_fix},
        KeyRow{{"pkcs8_encrypted"},
               pair_files("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhA\n"
                          "-----END ENCRYPTED PRIVATE KEY-----\n",
                          plain_certificate),
               "FAIL  " + pair_item + ": " + gemini_key +
                   " is an encrypted key, which twins cannot load (check does not try to decrypt it)" + pair_fix},
        // After a key that is not, in the same file.
        KeyRow{{"encrypted_by_its_header"},
               pair_files(plain_key + "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                                      "00\n\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n",
                          plain_certificate),
               "FAIL  " + pair_item + ": " + gemini_key +
                   " is an encrypted key, which twins cannot load (check does not try to decrypt it)" + pair_fix},
        KeyRow{{"der_key"},
               pair_files(plain_key, plain_certificate) + "printf '\\x30\\x2e\\x02\\x01' > " + gemini_key + "\n",
               "FAIL  " + pair_item + ": " + gemini_key + " is not a key in PEM, the one form twins loads" + pair_fix}),
    ops_test::row_name<KeyRow>);

// The plain pair goes to openssl, the very bytes on its standard input.
TEST_F(Check, OpensslGetsTheBytesReadOnItsStandardInput) {
    harness::Request req = request(pair_files(plain_key, plain_certificate));
    req.standin = {"/usr/bin/openssl"};
    harness::Outcome r = run(req);
    SKIP_WITHOUT_LAYOUT();
    EXPECT_EQ(lines_of_kind(r.out, "key and certificate"), std::vector<std::string>{"ok    " + pair_item}) << r.out;
    std::vector<harness::ToolCall> runs = openssl_runs(r);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv(), (Argv{"/usr/bin/openssl", "pkey", "-inform", "PEM", "-passin", "pass:", "-pubout"}));
    EXPECT_EQ(runs[1].argv(), (Argv{"/usr/bin/openssl", "x509", "-inform", "PEM", "-noout", "-pubkey"}));
    EXPECT_EQ(runs[0].stdin_data, plain_key);
    EXPECT_EQ(runs[1].stdin_data, plain_certificate);
    EXPECT_TRUE(runs[0].stdin_eof && runs[1].stdin_eof);
}

// The timer is the fourth unit asked about, hence systemctl.4. The answer holds just the two
// properties of that query: the unit is loaded, so the warning comes from its being disabled. The
// three services keep the healthy answer, and the status stays 0.
INSTANTIATE_TEST_SUITE_P(
    Timer, CheckSurvey,
    ::testing::Values(SurveyRow{{"certbot_timer_disabled"},
                                "",
                                "timer",
                                {"warn  timer certbot.timer: not enabled (disabled), so nothing renews the web "
                                 "certificates; fix: systemctl enable --now certbot.timer"},
                                0,
                                {{"systemctl.4", "stdout-text LoadState=loaded\\nUnitFileState=disabled\\n\n"}}}),
    ops_test::row_name<SurveyRow>);

}  // namespace
