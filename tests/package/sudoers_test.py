#!/usr/bin/python3
"""The example sudoers drop-in: visudo accepts it, and real sudo, run by the
panel's account, lets through exactly the nine subcommands with arguments of
the expected shapes and nothing else, with none of the panel's environment,
keeps setup-user passwords out of its log, and set-password's standard input
out of its I/O log."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

import pkgtest
from pkgtest import SUDOERS, run

PANEL = "www-data"
PROGRAM = "/usr/sbin/valtoadm"

# (case, sudo's own options, arguments for valtoadm or a whole other command,
#  outcome). Arguments starting with "/" replace the program. Outcomes: ROOT,
# the program runs as root with exactly these arguments; DENIED, sudo refuses
# and runs nothing; PANEL, it runs with no privilege, as the panel's account.
ROOT, DENIED, PANEL_ITSELF = "root", "denied", "panel"
CASES = [
    ("reload-nginx", [], ["reload-nginx"], ROOT),
    ("reload-tor", [], ["reload-tor"], ROOT),
    ("reload-twins", [], ["reload-twins"], ROOT),
    ("setup-user", [], ["setup-user", "alice", "pass word:x"], ROOT),
    ("setup-user empty password", [], ["setup-user", "alice", ""], ROOT),
    ("gemini-new-certificate", [], ["gemini-new-certificate", "gemini.example.org"], ROOT),
    ("le-install", [], ["le-install", "www.example.org"], ROOT),
    ("export-tor", [], ["export-tor", "alice", "blog"], ROOT),
    ("set-password", [], ["set-password", "alice"], ROOT),
    ("remove-user", [], ["remove-user", "alice"], ROOT),
    ("suspend-user", [], ["suspend-user", "alice"], ROOT),
    ("resume-user", [], ["resume-user", "alice"], ROOT),
    ("set-quota", [], ["set-quota", "alice", "1024"], ROOT),
    ("set-quota of seven digits", [], ["set-quota", "alice", "1048576"], ROOT),
    ("list-users", [], ["list-users"], ROOT),
    ("check", [], ["check"], ROOT),

    ("reload with an argument", [], ["reload-nginx", "now"], DENIED),
    ("no subcommand", [], [], DENIED),
    ("unknown subcommand", [], ["--help"], DENIED),
    ("setup-user without password", [], ["setup-user", "alice"], DENIED),
    ("setup-user upper-case name", [], ["setup-user", "Alice", "pw"], DENIED),
    ("setup-user name of 32 letters", [], ["setup-user", "a" * 32, "pw"], DENIED),
    ("gemini domain with slash", [], ["gemini-new-certificate", "a/b"], DENIED),
    ("le-install option for a domain", [], ["le-install", "--standalone"], DENIED),
    ("le-install empty domain", [], ["le-install", ""], DENIED),
    ("export-tor third argument", [], ["export-tor", "alice", "blog", "x"], DENIED),
    ("export-tor upper-case dirname", [], ["export-tor", "alice", "Blog"], DENIED),
    ("set-password with a password argument", [], ["set-password", "alice", "secret"], DENIED),
    ("set-password upper-case name", [], ["set-password", "Alice"], DENIED),
    ("set-password without a name", [], ["set-password"], DENIED),
    ("remove-user name of 32 letters", [], ["remove-user", "a" * 32], DENIED),
    ("remove-user two names", [], ["remove-user", "alice", "bob"], DENIED),
    ("remove-user option", [], ["remove-user", "-f"], DENIED),
    ("suspend-user two names", [], ["suspend-user", "alice", "bob"], DENIED),
    ("resume-user upper-case name", [], ["resume-user", "Alice"], DENIED),
    ("set-quota leading zero", [], ["set-quota", "alice", "0100"], DENIED),
    ("set-quota sign", [], ["set-quota", "alice", "-1"], DENIED),
    ("set-quota of eight digits", [], ["set-quota", "alice", "10485760"], DENIED),
    ("set-quota without the quota", [], ["set-quota", "alice"], DENIED),
    ("list-users with an argument", [], ["list-users", "alice"], DENIED),
    ("check with an argument", [], ["check", "--all"], DENIED),
    ("another program", [], ["/bin/sh", "-c", "id"], DENIED),
    ("same name elsewhere", [], ["/usr/bin/env", PROGRAM, "reload-nginx"], DENIED),
    ("another target user", ["-u", "nobody"], ["reload-nginx"], DENIED),
    # A group of the panel's own, without -u, makes sudo run the command as
    # the panel itself: nothing gained, and valtoadm refuses a caller that is
    # not root.
    ("a group of its own", ["-g", PANEL], ["reload-nginx"], PANEL_ITSELF),
    ("keep the environment", ["-E"], ["reload-nginx"], DENIED),
    ("set a variable", ["LD_PRELOAD=/tmp/x.so"], ["reload-nginx"], DENIED),
    ("choose the directory", ["-D", "/tmp"], ["reload-nginx"], DENIED),
    ("keep descriptors", ["-C", "10"], ["reload-nginx"], DENIED),
    ("edit a file", ["-e"], ["/etc/shadow"], DENIED),
    ("login shell", ["-i"], [], DENIED),
    ("shell", ["-s"], [], DENIED),
]

# The panel's environment: every variable that sudo's default env_keep and
# env_check would let through, with values that pass env_check's test (no "/"
# or "%") wherever the name is one of its, and a SUDO_PS1.
CALLER_ENV = {name: "caller-" + name.lower() for name in (
    "DISPLAY", "XAUTHORITY", "XAUTHORIZATION", "KRB5CCNAME", "PS1", "PS2", "LS_COLORS",
    "HOSTNAME", "COLORS", "XDG_CURRENT_DESKTOP", "LANGUAGE", "LINGUAS", "LC_ALL",
    "LC_MESSAGES", "TERM", "COLORTERM", "SUDO_PS1", "VALTOADM_PANEL_OWN")}
CALLER_ENV.update(PATH="/usr/bin:/bin:/caller-bin", LANG="caller_XX.UTF-8", TZ="CALLER0",
                  HOME="/caller-home", SHELL="/caller-shell", USER="caller", LOGNAME="caller",
                  MAIL="/caller-mail", SUDO_COMMAND="caller-sudo-command", SUDO_USER="caller")
# What sudo itself puts into the command's environment.
SUDO_SETS = ["HOME", "LOGNAME", "MAIL", "PATH", "SHELL", "SUDO_COMMAND", "SUDO_GID",
             "SUDO_UID", "SUDO_USER", "TERM", "USER"]
# Standard input for some cases; the others get /dev/null. The site logs
# every command's input: reload-nginx's shows that it would be recorded.
INPUT = {"set-password": b"N0t-in-any-log\n", "reload-nginx": b"recorded input\n"}

SETUP = r"""
work=$1 example=$2 panel=$3 self=$4
# No syslog socket and private time stamps: sudo leaves nothing on the host.
mount -t tmpfs none /run
mount -t tmpfs none "$work/mnt"
mkdir "$work/mnt/up" "$work/mnt/work"
cat > "$work/mnt/up/valtoadm" <<EOF
#!/bin/sh
printf '%s\0' "\$(id -u)" "\$@" > "$work/out/ran"
cat /proc/\$\$/environ > "$work/out/env"
cat > "$work/out/stdin"
EOF
chmod 755 "$work/mnt/up/valtoadm"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$work/mnt/up,workdir=$work/mnt/work" /usr/sbin
mkdir -m 777 "$work/out"
install -m 440 "$example" "$work/valtoadm"
cat > "$work/sudoers" <<EOF
Defaults !fqdn, !syslog, !pam_session, !pam_setcred, logfile=$work/sudo.log
Defaults log_input, !compress_io, iolog_dir=$work/io
root ALL=(ALL:ALL) ALL
@include $work/valtoadm
EOF
chmod 440 "$work/sudoers"
mount --bind "$work/sudoers" /etc/sudoers
exec /usr/bin/python3 "$self" --inside "$work" "$panel"
"""


def inside(work, panel):
    """Runs every case as the panel's account; writes what happened."""
    results = []
    for case, options, args, _ in CASES:
        # sudo's -e, -i and -s take no program; "/..." names another one.
        other = options in (["-e"], ["-i"], ["-s"]) or (args and args[0].startswith("/"))
        command = args if other else [PROGRAM] + args
        ran, stdin = os.path.join(work, "out", "ran"), os.path.join(work, "out", "stdin")
        for left in (ran, stdin, os.path.join(work, "out", "env")):
            if os.path.exists(left):
                os.remove(left)
        given = {"input": INPUT[case]} if case in INPUT else {"stdin": subprocess.DEVNULL}
        out = subprocess.run(
            ["/usr/bin/setpriv", "--reuid=" + panel, "--regid=" + panel, "--clear-groups",
             "--", "/usr/bin/sudo", "-n"] + options + command,
            capture_output=True, timeout=60, env=CALLER_ENV, **given)
        got = env = read = None
        if os.path.exists(ran):
            with open(ran, "rb") as f:
                got = [a.decode() for a in f.read().split(b"\0")[:-1]]
            with open(os.path.join(work, "out", "env"), "rb") as f:
                env = [e.decode() for e in f.read().split(b"\0")[:-1]]
            with open(stdin, "rb") as f:
                read = f.read().decode()
        results.append({"status": out.returncode, "stderr": out.stderr.decode(errors="replace"),
                        "uid": got and int(got[0]), "ran": got and got[1:], "env": env, "stdin": read})
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump(results, f)


class Syntax(unittest.TestCase):
    def test_visudo_accepts_it_in_strict_mode(self):
        out = run(["visudo", "-c", "-s", "-f", SUDOERS], text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("parsed OK", out.stdout)

    def test_the_panel_account_is_named_in_the_user_alias_line_alone(self):
        # prepare-host puts the panel's account into that line only: a
        # comment naming the shipped account would be wrong once it has.
        with open(SUDOERS) as f:
            lines = f.read().splitlines()
        alias = [l for l in lines if l.startswith("User_Alias VALTOADM_PANEL = ")]
        self.assertEqual(len(alias), 1, alias)
        account = alias[0].split(" = ", 1)[1]
        self.assertEqual(account, PANEL)
        self.assertEqual([l for l in lines if account in l], alias)


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="valtoadm-sudo-")
        os.chmod(cls.work, 0o755)
        os.mkdir(os.path.join(cls.work, "mnt"))
        # SETUP runs this file again, inside, to try the cases.
        cls.setup = pkgtest.namespace(SETUP, cls.work, SUDOERS, PANEL,
                                      os.path.abspath(__file__), cwd="/")
        path = os.path.join(cls.work, "results.json")
        cls.results, cls.log = None, ""
        if os.path.exists(path):
            with open(path) as f:
                cls.results = json.load(f)
        log = os.path.join(cls.work, "sudo.log")
        if os.path.exists(log):
            with open(log) as f:
                cls.log = f.read()
        cls.iolog = b""
        for top, _, files in os.walk(os.path.join(cls.work, "io")):
            for name in files:
                with open(os.path.join(top, name), "rb") as f:
                    cls.iolog += f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.results, self.setup.stderr)

    def test_panel_runs_exactly_the_allowed_requests(self):
        for (case, options, args, outcome), result in zip(CASES, self.results):
            with self.subTest(case):
                if outcome == ROOT:
                    self.assertEqual(result["status"], 0, result["stderr"])
                    self.assertEqual(result["uid"], 0)
                    self.assertEqual(result["ran"], args)
                elif outcome == PANEL_ITSELF:
                    self.assertEqual(result["status"], 0, result["stderr"])
                    self.assertEqual(result["uid"], pwd.getpwnam(PANEL).pw_uid)
                else:
                    self.assertEqual(result["status"], 1, result["stderr"])
                    self.assertIsNone(result["ran"])
                    self.assertIn("sudo:", result["stderr"])

    def test_no_variable_of_the_panel_reaches_the_program(self):
        for (case, _, _, outcome), result in zip(CASES, self.results):
            if outcome != ROOT:
                continue
            with self.subTest(case):
                env = dict(e.split("=", 1) for e in result["env"])
                # No sudoers line keeps sudo from making PS1 of SUDO_PS1;
                # only an interactive shell reads it.
                if env.get("PS1") == CALLER_ENV["SUDO_PS1"]:
                    del env["PS1"]
                self.assertEqual(sorted(env), SUDO_SETS)
                self.assertEqual({k: v for k, v in env.items() if "caller" in v}, {})
                self.assertEqual(env["TERM"], "unknown")

    def test_setup_user_passwords_stay_out_of_the_log(self):
        log = pkgtest.flat(self.log)
        for logged in ("reload-nginx", "export-tor alice blog", "le-install www.example.org"):
            self.assertIn("COMMAND=%s %s" % (PROGRAM, logged), log)
        self.assertNotIn("pass word:x", log)
        self.assertNotIn("setup-user", log)

    def test_set_password_input_reaches_the_program_and_no_log(self):
        results = {case: result for (case, _, _, _), result in zip(CASES, self.results)}
        self.assertEqual(results["set-password"]["stdin"], INPUT["set-password"].decode())
        self.assertIn("COMMAND=%s set-password alice" % PROGRAM, pkgtest.flat(self.log))
        # The site's I/O log works, and leaves set-password out.
        self.assertIn(INPUT["reload-nginx"], self.iolog)
        self.assertFalse(INPUT["set-password"].strip() in self.iolog,
                         "set-password's standard input is in sudo's I/O log")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(sys.argv[2], sys.argv[3])
    else:
        pkgtest.main()
