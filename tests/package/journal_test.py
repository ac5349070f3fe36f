#!/usr/bin/python3
"""A setup-user through sudo with the example sudoers drop-in leaves no byte of
the password in a real journal. journald stores with every message the whole
command line of the process that sent it; on stock Debian, sudo's PAM session
makes pam_unix send two messages from sudo's own process, whose command line
holds the password. The journald here runs alone (no systemd) inside the
test's namespaces, with its sockets, its storage and /dev private."""

import os
import secrets
import shutil
import struct
import subprocess
import tempfile
import unittest

import pkgtest
from pkgtest import PROGRAM, SUDOERS, run

STANDIN = os.environ.get("VALTOADM_STANDIN", "")
SANDBOX = os.path.join(pkgtest.SOURCE_DIR, "tools", "sandbox")
JOURNALD = "/lib/systemd/systemd-journald"

PANEL = "valtopanel"
SHIPPED_PANEL_LINE = "User_Alias VALTOADM_PANEL = www-data"
# The line that keeps PAM's session messages, and so sudo's command line, out
# of the journal; the control run goes without it.
FIX_LINE = "Defaults!VALTOADM_SETUP_USER !pam_session"

# /etc/sudoers as Debian 12's sudo package ships it.
STOCK_SUDOERS = """\
Defaults	env_reset
Defaults	mail_badpass
Defaults	secure_path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
Defaults	use_pty
root	ALL=(ALL:ALL) ALL
%sudo	ALL=(ALL:ALL) ALL
@includedir /etc/sudoers.d
"""

# Places on the host that a journald let loose would write to.
HOST_JOURNAL_PLACES = ["/var/log/journal", "/run/log/journal", "/run/systemd/journal"]

# Runs inside tools/sandbox (private /etc, /var/log, /run, PID namespace),
# with a bounding set that keeps journald from the host's audit records and
# kernel log, and sudo from sending audit records to the host's kernel.
INSIDE = r"""
host_mnt=$1 work=$2 program=$3 standin=$4
fail() { echo "inside: $*" >&2; exit 3; }
# The file system type at the top of the mounts on DIR.
top_fstype() { findmnt -n -o FSTYPE --mountpoint "$1" | tail -n 1; }

[ "$(readlink /proc/self/ns/mnt)" != "$host_mnt" ] || fail "not in a mount namespace of its own"
[ "$(top_fstype /run)" = tmpfs ] || fail "/run is not private"
[ "$(top_fstype /etc)" = tmpfs ] || fail "/etc is not private"

# A /dev of its own: /dev/log for journald's socket and no /dev/kmsg, with
# device nodes made here rather than the host's devtmpfs touched.
mount -t tmpfs -o mode=755,nosuid journal-test-dev /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
ln -s /proc/self/fd /dev/fd
ln -s /run/systemd/journal/dev-log /dev/log
mkdir -p /var/log/journal
mount -t tmpfs -o mode=2755 journal-test-storage /var/log/journal
for dir in /dev /var/log/journal; do
    [ "$(top_fstype $dir)" = tmpfs ] || fail "$dir is not private"
done

# Uncompressed, so that the raw files can be searched too; nothing forwarded.
mkdir -p /etc/systemd/journald.conf.d
cat > /etc/systemd/journald.conf.d/test.conf <<EOF
[Journal]
Storage=persistent
Compress=no
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
EOF
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-journald > "$work/journald.log" 2>&1 &
journald=$!
for i in $(seq 200); do
    [ -S /run/systemd/journal/dev-log ] && [ -S /run/systemd/journal/io.systemd.journal ] && break
    kill -0 $journald 2>/dev/null || fail "journald ended: $(cat "$work/journald.log")"
    sleep 0.05
done
[ -S /run/systemd/journal/dev-log ] || fail "journald made no syslog socket"

# valtoadm at the path the rules name.
mkdir /run/journal-test /run/journal-test/up /run/journal-test/work
mount -t overlay journal-test-sbin \
    -o lowerdir=/usr/sbin,upperdir=/run/journal-test/up,workdir=/run/journal-test/work /usr/sbin
: > /usr/sbin/valtoadm
mount --bind "$program" /usr/sbin/valtoadm
# The overlay hides the sandbox's stand-in for edquota, which has no quota
# file system to work on here.
mount --bind "$standin" /usr/sbin/edquota

useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$PANEL"
id -u "$PANEL" > "$work/panel-uid"
cp "$work/stock-sudoers" /etc/sudoers
chmod 440 /etc/sudoers

# request N: setup-user as the panel, with the rules in rules-N, the name in
# name-N and the password in password-N.
request() {
    install -m 440 "$work/rules-$1" /etc/sudoers.d/valtoadm
    visudo -c > "$work/visudo-$1" 2>&1 || fail "visudo: $(cat "$work/visudo-$1")"
    status=0
    setpriv --reuid="$PANEL" --regid="$PANEL" --clear-groups -- \
        env -i PATH=/usr/bin:/bin /usr/bin/sudo -n /usr/sbin/valtoadm setup-user \
        "$(cat "$work/name-$1")" "$(cat "$work/password-$1")" \
        < /dev/null > "$work/out-$1" 2> "$work/err-$1" || status=$?
    echo $status > "$work/status-$1"
    getent passwd "$(cat "$work/name-$1")" > "$work/account-$1" || true
}
request 1
request 2

journalctl --sync
journalctl --flush
journalctl -o export > "$work/export"
kill $journald
wait $journald || true
for n in 1 2; do
    grep -r -a -F -l -f "$work/password-$n" /run/log /var/log > "$work/raw-$n" || true
done
"""


def export_entries(data):
    """The entries of `journalctl -o export`: a list of dicts, field -> bytes."""
    entries, entry, pos = [], {}, 0
    while pos < len(data):
        eol = data.index(b"\n", pos)
        line = data[pos:eol]
        if not line:
            entries.append(entry)
            entry, pos = {}, eol + 1
        elif b"=" in line:
            key, value = line.split(b"=", 1)
            entry[key.decode()] = value
            pos = eol + 1
        else:
            # A field with binary data: its name, a 64-bit length, the data.
            (size,) = struct.unpack("<Q", data[eol + 1:eol + 9])
            entry[line.decode()] = data[eol + 9:eol + 9 + size]
            pos = eol + 9 + size + 1
    if entry:
        entries.append(entry)
    return entries


def pwd_uid(work):
    """The panel account's uid, as the run inside wrote it down."""
    with open(os.path.join(work, "panel-uid")) as f:
        return int(f.read())


def host_journal_state():
    state = {}
    for place in HOST_JOURNAL_PLACES:
        if not os.path.lexists(place):
            state[place] = None
            continue
        files = {}
        for dirpath, dirnames, filenames in os.walk(place):
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                st = os.lstat(full)
                files[full] = (st.st_size, st.st_mtime_ns)
        state[place] = files
    return state


@unittest.skipUnless(PROGRAM and STANDIN, "VALTOADM_PROGRAM or VALTOADM_STANDIN not set")
@unittest.skipUnless(os.access(JOURNALD, os.X_OK), JOURNALD + " is not installed")
class SetupUserThroughSudo(unittest.TestCase):
    """Two setup-user requests as the panel, each in the same real journal:
    the first with the shipped rules, the second with the same rules without
    the line that turns the PAM session off. The second must leak, or the
    search for the first password proves nothing."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="valtoadm-journal-")
        os.chmod(cls.work, 0o755)
        cls.passwords = {n: "canary-%d-%s" % (n, secrets.token_hex(12)) for n in (1, 2)}
        cls.names = {1: "alice", 2: "bob"}
        with open(SUDOERS) as f:
            lines = f.read().splitlines(keepends=True)
        shipped = [l.replace(SHIPPED_PANEL_LINE, "User_Alias VALTOADM_PANEL = " + PANEL)
                   for l in lines]
        old = [l for l in shipped if l.rstrip("\n") != FIX_LINE]
        cls.edits = (sum(l != s for l, s in zip(lines, shipped)), len(shipped) - len(old))
        for name, text in [("rules-1", "".join(shipped)), ("rules-2", "".join(old)),
                           ("stock-sudoers", STOCK_SUDOERS)]:
            with open(os.path.join(cls.work, name), "w") as f:
                f.write(text)
        for n in (1, 2):
            for what, value in (("name", cls.names[n]), ("password", cls.passwords[n])):
                with open(os.path.join(cls.work, "%s-%d" % (what, n)), "w") as f:
                    f.write(value)
        cls.host_before = host_journal_state()
        cls.setup = run([SANDBOX, "--standin-program", STANDIN, "--keep-tmp", cls.work, "--",
                         "setpriv", "--bounding-set", "-audit_control,-audit_read,-audit_write,-syslog",
                         "--", "/bin/sh", "-euc", INSIDE, "sh",
                         os.readlink("/proc/self/ns/mnt"), cls.work, PROGRAM, STANDIN],
                        text=True, env=dict(os.environ, PANEL=PANEL, LC_ALL="C.UTF-8"),
                        timeout=180)
        cls.host_after = host_journal_state()

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("VALTOADM_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.edits, (1, 1), "the example's panel line or fix line moved")
        self.assertEqual(self.setup.returncode, 0, self.setup.stdout + self.setup.stderr)
        with open(os.path.join(self.work, "export"), "rb") as f:
            self.export = f.read()
        self.entries = export_entries(self.export)

    def read(self, name):
        with open(os.path.join(self.work, name)) as f:
            return f.read()

    def assert_request_carried_out(self, n):
        self.assertEqual(self.read("status-%d" % n).strip(), "0",
                         self.read("out-%d" % n) + self.read("err-%d" % n))
        self.assertTrue(self.read("account-%d" % n).startswith(self.names[n] + ":"))
        # journald heard the request: useradd's own record of the account.
        messages = [e.get("MESSAGE", b"") for e in self.entries]
        self.assertIn(("new user: name=%s," % self.names[n]).encode(),
                      b"\n".join(messages), self.read("journald.log"))

    def test_shipped_rules_keep_the_password_out_of_the_journal(self):
        self.assert_request_carried_out(1)
        password = self.passwords[1].encode()
        self.assertNotIn(password, self.export)
        self.assertEqual(self.read("raw-1"), "")

    def test_valtoadm_records_who_asked_and_how_it_ended(self):
        self.assert_request_carried_out(1)
        ours = [e for e in self.entries if e.get("SYSLOG_IDENTIFIER") == b"valtoadm"
                and e.get("VALTOADM_USER") == self.names[1].encode()]
        self.assertEqual([e.get("VALTOADM_OUTCOME") for e in ours], [b"started", b"done"])
        for entry in ours:
            self.assertEqual(entry.get("VALTOADM_REQUEST"), b"setup-user")
            self.assertEqual(entry.get("VALTOADM_CALLER"), PANEL.encode())
            self.assertEqual(entry.get("VALTOADM_CALLER_UID"), str(pwd_uid(self.work)).encode())
            # journald adds the sender's command line: the password is gone
            # from it before the first record is sent.
            self.assertNotIn(self.passwords[1].encode(), b"".join(entry.values()))
        self.assertEqual(ours[1].get("MESSAGE"), b"setup-user alice by " + PANEL.encode() + b": done")

    def test_without_pam_session_the_same_request_leaks_it(self):
        self.assert_request_carried_out(2)
        password = self.passwords[2].encode()
        self.assertIn(password, self.export)
        self.assertTrue(any(p.endswith(".journal") for p in self.read("raw-2").split()),
                        self.read("raw-2"))
        leaking = [e for e in self.entries if any(password in v for v in e.values())]
        self.assertTrue(leaking)
        for entry in leaking:
            with self.subTest(entry.get("MESSAGE")):
                self.assertIn(password, entry.get("_CMDLINE", b""))
                self.assertIn(b"(sudo:session)", entry.get("MESSAGE", b""))
        self.assertIn(b"session opened",
                      b"\n".join(e.get("MESSAGE", b"") for e in leaking))

    def test_the_hosts_journal_is_untouched(self):
        self.assertEqual(self.host_after, self.host_before)


if __name__ == "__main__":
    pkgtest.main()
