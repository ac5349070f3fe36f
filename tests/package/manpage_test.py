#!/usr/bin/python3
"""The manual page: clean for mandoc and man, laid out as a reader expects,
and saying what the program really prints and runs."""

import os
import pwd
import re
import unittest

import pkgtest
from pkgtest import PAGE, PROGRAM, SUBCOMMANDS, flat, run

STANDIN = os.environ.get("VALTOADM_STANDIN", "")
SANDBOX = os.path.join(pkgtest.SOURCE_DIR, "tools", "sandbox")


class Lint(unittest.TestCase):
    def test_mandoc_finds_nothing_to_warn_about(self):
        out = run(["mandoc", "-T", "lint", "-W", "warning", PAGE], text=True)
        self.assertEqual(out.stdout + out.stderr, "")
        self.assertEqual(out.returncode, 0)

    def test_mandoc_style_remarks_are_only_about_the_local_database(self):
        # Whether the pages in SEE ALSO are in this host's mandoc.db is the
        # host's business, not the page's.
        out = run(["mandoc", "-T", "lint", "-W", "style", PAGE], text=True)
        remarks = [l for l in (out.stdout + out.stderr).splitlines()
                   if "mandoc.db" not in l]
        self.assertEqual(remarks, [])

    def test_man_renders_it_without_warnings(self):
        out = run(["man", "--warnings", "-l", PAGE], text=True,
                  env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr, "")
        self.assertIn("SECURITY CONSIDERATIONS", pkgtest.plain(out.stdout))


def item_tag(line):
    """The subcommand whose item in DESCRIPTION starts at this line, if any:
    the tag reads as in the synopsis."""
    for name, args in SUBCOMMANDS.items():
        tag = "     " + " ".join([name] + args)
        # A tag shorter than the indent shares its line with the item's text.
        if line == tag or line.startswith(tag + "   "):
            return name
    return None


class Layout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = pkgtest.render_page()
        cls.sections = pkgtest.sections(cls.text)

    def test_sections_a_reader_looks_for(self):
        wanted = ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "ENVIRONMENT", "FILES",
                  "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS", "SEE ALSO",
                  "SECURITY CONSIDERATIONS"]
        self.assertEqual([s for s in self.sections if s in wanted], wanted)

    def test_header_names_the_page_in_section_8(self):
        self.assertTrue(self.text.splitlines()[0].startswith("VALTOADM(8)"))

    def test_footer_names_the_system_for_man_too(self):
        # With an empty .Os, groff's mdoc fills in "BSD".
        out = run(["man", "-l", PAGE], text=True,
                  env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        footer = pkgtest.plain(out.stdout).rstrip("\n").splitlines()[-1].split()
        self.assertEqual((footer[0], footer[-1]), ("Debian", "Debian"), footer)

    def test_synopsis_has_one_line_per_subcommand_with_its_arguments(self):
        lines = [l.strip() for l in self.sections["SYNOPSIS"].splitlines() if l.strip()]
        expected = [" ".join(["valtoadm", name] + args) for name, args in SUBCOMMANDS.items()]
        self.assertEqual(lines, expected)

    def test_every_subcommand_is_described(self):
        described = [item_tag(l) for l in self.sections["DESCRIPTION"].splitlines()]
        self.assertEqual([d for d in described if d], list(SUBCOMMANDS))

    def test_every_exit_status_is_listed(self):
        statuses = re.findall(r"^     (\d+) ", self.sections["EXIT STATUS"], re.M)
        self.assertEqual(statuses, ["0", "1", "101"])

    def test_lines_fit_a_terminal(self):
        long_lines = [l for l in self.text.splitlines() if len(l) > 80]
        self.assertEqual(long_lines, [])


# Requests that end before any tool runs, with the text the page documents for
# them. In a documented form, the words of PLACEHOLDERS stand for what the
# program fills in.
# The name of a home that has no account here.
LEFTOVER = "leftover"
PLACEHOLDERS = {"N": r"\d+", "K": r"\d+", "text": r".+", "D": r"/\S*", "U": r"\S+",
                "G": r"\S+", "M": r"[0-7]{4}", "reason": r".+", "username": r"[a-z]+",
                "error": r".+ \(os error \d+\)", "item": r".+", "problem": r".+", "remedy": r".+"}
ENDS_EARLY = [
    # (case, arguments, real uid, exit status, documented form)
    ("no subcommand", [], 0, 0, "You must specify a subcommand."),
    ("unknown subcommand", ["Reload-nginx"], 0, 0, "This subcommand doesn't exists."),
    ("not root", ["reload-nginx"], 65534, 0, "Must be run as root."),
    ("no passwd entry", ["reload-nginx"], 54321, 0, "The current user does not exist."),
    ("long username", ["setup-user", "a" * 32, "pw"], 0, 0,
     "The username must be shorter than 32 characters."),
    ("long password", ["setup-user", "abc", "p" * 1024], 0, 0,
     "The password must be shorter than 1024 characters."),
    ("upper-case username", ["setup-user", "Abc", "pw"], 0, 0,
     "The username must be composed only of lowercase letters."),
    ("password with line feed", ["setup-user", "abc", "p\nw"], 0, 0,
     "The password must not contain a line feed."),
    ("username of a group", ["setup-user", "ht", "pw"], 0, 0,
     "The username is the name of a group."),
    ("domain with slash", ["gemini-new-certificate", "a/b"], 0, 0,
     "The domain must not contain a slash."),
    ("gemini domain not a host name", ["gemini-new-certificate", "a..b"], 0, 0,
     "The domain must be a valid host name."),
    ("le-install option for a domain", ["le-install", "--staging"], 0, 0,
     "The domain must be a valid host name."),
    ("export-tor username", ["export-tor", "ab1", "blog"], 0, 0,
     "The username must be composed only of lowercase letters."),
    ("export-tor dirname", ["export-tor", "abc", "Blog"], 0, 0,
     "The dirname must be composed only of lowercase letters."),
    ("missing argument", ["le-install"], 0, 101, "missing argument N: K arguments present"),
    ("argument not UTF-8", ["reload-nginx", b"ab\xff"], 0, 101,
     "argument N is not valid UTF-8: text"),
    ("password not UTF-8", ["setup-user", "abc", b"secret\xff"], 0, 101,
     "argument N is not valid UTF-8: first bad byte at offset K"),
    ("word of a split password not UTF-8", ["setup-user", "abc", "sec", b"ret\xff"], 0, 101,
     "argument N is not valid UTF-8: first bad byte at offset K"),
    ("TLS directory writable by others", ["gemini-new-certificate", "g.example"], 0, 101,
     "insecure directory D (owner U:G, mode M): reason"),
    ("home without its account", ["setup-user", LEFTOVER, "pw"], 0, 101,
     "/srv/ht/username already exists but there is no account username; "
     "remove or move it first"),
    ("layout part missing", ["export-tor", "abc", "blog"], 0, 101, "item: problem; fix: remedy"),
    ("set-password username", ["set-password", "Abc"], 0, 0,
     "The username must be composed only of lowercase letters."),
    ("set-password NUL", ["set-password", "abc"], 0, 0,
     "The password must not contain a NUL byte.", "p\0w\n"),
    ("set-password second line", ["set-password", "abc"], 0, 0,
     "The password must be a single line.", "pw\nmore\n"),
    ("set-password long password", ["set-password", "abc"], 0, 0,
     "The password must be at most 511 bytes long.", "p" * 512),
    ("set-password no account", ["set-password", LEFTOVER], 0, 0, "The user does not exist.",
     "pw\n"),
    ("remove-user no account", ["remove-user", LEFTOVER], 0, 0, "The user does not exist."),
    ("remove-user root", ["remove-user", "root"], 0, 0, "The user is not a hosting account."),
]

# Tools hidden, /srv and /var/local private: a request that failed to stop
# early finds nothing of the host to change. /srv/ht holds a home without an
# account, and the Gemini server's directory is open to all.
WITHOUT_TOOLS = r"""
uid=$1 program=$2 leftover=$3
shift 3
mount -t tmpfs none /run
mount -t tmpfs none /srv
mkdir -p "/srv/ht/$leftover"
# What setup-user needs of the layout, so that it gets as far as the home;
# export-tor finds no account php-valto.
mount -t tmpfs none /mnt
cp -a /etc/. /mnt/
mount --bind /mnt /etc
groupadd --system ht
useradd --system --no-create-home valto-quota
mount -t tmpfs none /usr/local
mkdir -p /usr/local/share/valto/skel/ht
mount -t tmpfs -o mode=755 none /var/local
mkdir -m 777 /var/local/twins
mount -t tmpfs none /usr/sbin
if [ "$uid" != 0 ]; then
    exec /usr/bin/setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$program" "$@"
fi
mount -t tmpfs none /usr/bin
exec "$program" "$@"
"""


def form_pattern(form):
    words = "|".join(PLACEHOLDERS)
    return "^" + re.sub(r"\b(%s)\b" % words, lambda m: PLACEHOLDERS[m.group(1)],
                        re.escape(form)) + "$"


@unittest.skipUnless(PROGRAM, "VALTOADM_PROGRAM not set")
class Diagnostics(unittest.TestCase):
    """Every message the program gives for a request that ends before any tool
    runs is listed in DIAGNOSTICS, and the page's description of refusals and
    fatal stops holds for it."""

    @classmethod
    def setUpClass(cls):
        cls.listed = flat(pkgtest.sections(pkgtest.render_page())["DIAGNOSTICS"])

    def test_messages_of_early_ends_are_documented(self):
        for case, args, uid, status, form, *given in ENDS_EARLY:
            with self.subTest(case):
                with self.assertRaises(KeyError, msg="there is an account " + LEFTOVER):
                    pwd.getpwnam(LEFTOVER)
                if uid and uid != 65534:
                    with self.assertRaises(KeyError, msg="uid %d has an account" % uid):
                        pwd.getpwuid(uid)
                stdin = {"input": given[0]} if given else {}
                out = pkgtest.namespace(WITHOUT_TOOLS, str(uid), PROGRAM, LEFTOVER, *args, **stdin)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertEqual(out.stdout, "")
                lines = out.stderr.split("\n")
                self.assertEqual(len(lines), 2, out.stderr)
                self.assertEqual(lines[1], "")
                if status == 0:
                    self.assertTrue(lines[0].startswith("error: "), lines[0])
                    message = lines[0][len("error: "):]
                else:
                    report = re.match(r"^valtoadm: fatal: (.*) \[src/[\w/]+\.cpp:\d+:\d+\]$",
                                      lines[0])
                    self.assertIsNotNone(report, lines[0])
                    message = report.group(1)
                self.assertRegex(message, form_pattern(form))
                self.assertTrue(form in self.listed, "not in DIAGNOSTICS: " + form)


def parse_standin_log(path):
    """The stand-in's records: a list of dicts, key -> list of byte values."""
    with open(path, "rb") as f:
        data = f.read()
    records, pos = [], 0
    while pos < len(data):
        assert data.startswith(b"record\n", pos), data[pos:pos + 40]
        pos += len(b"record\n")
        record = {}
        while not data.startswith(b"end\n", pos):
            eol = data.index(b"\n", pos)
            key, length = data[pos:eol].split(b" ")
            start = eol + 1
            value = data[start:start + int(length)]
            record.setdefault(key.decode(), []).append(value)
            pos = start + int(length) + 1
        pos += len(b"end\n")
        records.append(record)
    return records


def documented_commands(description):
    """Subcommand -> the tool command lines its item shows, in order, with
    continuation lines joined."""
    items, name = {}, None
    for line in description.splitlines():
        if item_tag(line):
            name = item_tag(line)
            items[name] = []
        elif name and re.match(r"^\s+/usr/", line):
            items[name].append(line.strip())
        elif name and items[name] and items[name][-1].endswith("\\"):
            items[name][-1] = items[name][-1][:-1] + " " + line.strip()
    return {k: [flat(c) for c in v] for k, v in items.items()}


# Run with the words the page uses as placeholders, so that the page's command
# lines are the very ones expected.
TOOL_RUN = r"""
dir=$1 program=$2
mkdir -p /var/lib/tor-instances/valto/keys/dirname
printf 'abcdef.onion\n' > /var/lib/tor-instances/valto/keys/dirname/hostname
run() {
    name=$1
    shift
    mkdir -p "$dir/$name"
    STANDIN_DIR=$dir/$name "$program" "$@" > "$dir/$name/out" 2> "$dir/$name/err"
    echo $? > "$dir/$name/status"
}
run setup-user setup-user username password
# The stand-in useradd made no home: export-tor's destination is made here,
# after setup-user, which stops on a home that has no account.
mkdir -p /srv/ht/username/ht/dirname
run reload-nginx reload-nginx
run reload-tor reload-tor
run reload-twins reload-twins
# openssl's stand-in writes the two files, which the request looks at.
mkdir -p "$dir/gemini-new-certificate/behave"
printf 'write-after -keyout 6b\nwrite-after -out 63\n' > "$dir/gemini-new-certificate/behave/openssl"
run gemini-new-certificate gemini-new-certificate domain
run le-install le-install domain
run export-tor export-tor username dirname
stat -c '%U:%G %a' /srv/ht/username/ht/dirname/hostname > "$dir/export-tor/copy"
# The account that the stand-in useradd did not make, a hosting account.
echo "username:x:1500:$(getent group ht | cut -d: -f3)::/srv/ht/username:/usr/sbin/nologin" >> /etc/passwd
printf 'password\n' | run set-password set-password username
run suspend-user suspend-user username
run resume-user resume-user username
run set-quota set-quota username 1024
run list-users list-users
run remove-user remove-user username
[ ! -e /srv/ht/username ] && echo gone > "$dir/remove-user/home"
"""

STANDIN_TOOLS = ["/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/bin/chown",
                 "/usr/bin/chmod", "/usr/sbin/edquota", "/usr/bin/systemctl",
                 "/usr/bin/openssl", "/usr/bin/certbot", "/usr/sbin/setquota",
                 "/usr/sbin/userdel", "/usr/sbin/usermod"]


@unittest.skipUnless(PROGRAM and STANDIN, "VALTOADM_PROGRAM or VALTOADM_STANDIN not set")
class ToolCommandLines(pkgtest.TempDirTest):
    """The command lines the page shows for each subcommand are those the
    program runs, in the same order."""

    def test_page_shows_the_tools_each_subcommand_runs(self):
        sandbox = [SANDBOX, "--standin-program", STANDIN, "--keep-tmp", self.tmp]
        for tool in STANDIN_TOOLS:
            sandbox += ["--standin", tool]
        out = run(sandbox + ["--", "/bin/sh", "-euc", TOOL_RUN, "sh", self.tmp, PROGRAM],
                  text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        documented = documented_commands(pkgtest.sections(pkgtest.render_page())["DESCRIPTION"])
        # check only queries, and what it finds depends on the host.
        for name in [n for n in SUBCOMMANDS if n != "check"]:
            with self.subTest(name):
                here = os.path.join(self.tmp, name)
                with open(os.path.join(here, "status")) as f:
                    with open(os.path.join(here, "err")) as e:
                        self.assertEqual(f.read().strip(), "0", e.read())
                log = os.path.join(here, "log")
                records = parse_standin_log(log) if os.path.exists(log) else []
                # The page writes an empty argument as ''.
                ran = [b" ".join(r["path"] + [a or b"''" for a in r.get("arg", [])]).decode() for r in records]
                # The page describes the password tool in words: no
                # arguments, the line on its standard input.
                chpasswd = {"setup-user": 1, "set-password": 0}.get(name)
                if chpasswd is not None:
                    self.assertEqual(ran[chpasswd], "/usr/sbin/chpasswd")
                    self.assertEqual(records[chpasswd]["stdin"], [b"username:password"])
                    del ran[chpasswd]
                self.assertEqual(ran, documented[name])
        with open(os.path.join(self.tmp, "export-tor", "copy")) as f:
            self.assertEqual(f.read().strip(), "php-valto:ht 440")
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "remove-user", "home")),
                        "remove-user left the home")


if __name__ == "__main__":
    pkgtest.main()
