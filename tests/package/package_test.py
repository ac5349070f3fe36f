#!/usr/bin/python3
"""What `cmake --install` and the Debian package put on a host: the files,
their modes and bytes, the package's fields, a package that lintian accepts,
and a hardened program that runs."""

import glob
import gzip
import os
import re
import shutil
import stat
import unittest

import pkgtest
from pkgtest import (BUILD_DIR, CONTROL, INSTALLED_FILES, LINTIAN_OVERRIDES, PACKAGE_FILES, PROGRAM,
                     SOURCE_DIR, installed_directories, run)

VERSION = os.environ.get("VALTOADM_VERSION", "")
# Set for builds without sanitizers: the ones that are packaged and hardened.
BUILD_DEB = os.environ.get("VALTOADM_BUILD_DEB") == "1"
# Where CTest's package.build put the packages.
DEB_DIR = os.environ.get("VALTOADM_DEB_DIR", "")

# The tools each subcommand runs, and where the package has to get them from.
REQUIRED_TOOLS = ["/usr/bin/systemctl", "/usr/sbin/useradd", "/usr/sbin/chpasswd",
                  "/usr/sbin/userdel", "/usr/sbin/edquota", "/usr/sbin/setquota",
                  "/usr/bin/chown", "/usr/bin/chmod", "/usr/bin/openssl"]
RECOMMENDED_TOOLS = ["/usr/bin/certbot"]


def owner_of(path):
    """The installed Debian package that holds a tool, or None. With merged
    /usr a file may be registered under /bin or /sbin."""
    for candidate in (path, re.sub(r"^/usr", "", path)):
        out = run(["dpkg-query", "-S", candidate], text=True)
        if out.returncode == 0:
            return out.stdout.split(":")[0]
    return None


def is_essential(package):
    out = run(["dpkg-query", "-W", "-f=${Essential}", package], text=True)
    return out.stdout.strip() == "yes"


def package_names(field):
    """Names in a Depends-like field, without versions; alternatives count."""
    names = set()
    for part in field.split(","):
        for alternative in part.split("|"):
            alternative = alternative.strip()
            if alternative:
                names.add(alternative.split()[0])
    return names


def hardening_missing(test, program):
    """The parts of Debian's hardening that readelf cannot find in a program."""
    out = run(["readelf", "-W", "--file-header", "--program-headers", "--dynamic",
               "--dyn-syms", program], text=True)
    test.assertEqual(out.returncode, 0, out.stderr)
    text = out.stdout
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)$", text, re.M)
    flags_1 = flags_1.group(1).split() if flags_1 else []
    stack = re.search(r"^\s*GNU_STACK(?:\s+0x[0-9a-f]+){5}\s+([RWE ]+?)\s+0x", text, re.M)
    present = {
        "PIE": bool(re.search(r"^\s*Type:\s+DYN\b", text, re.M)) and "PIE" in flags_1,
        "BIND_NOW": bool(re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b", text)) and "NOW" in flags_1,
        "RELRO": bool(re.search(r"^\s*GNU_RELRO\s", text, re.M)),
        "non-executable stack": bool(stack) and "E" not in stack.group(1),
        "stack protector": bool(re.search(r"\s__stack_chk_fail@", text)),
        # Fortified calls go to the C library's checking variants; the C++
        # run-time is linked in statically and brings none of its own.
        "fortified calls": bool(re.search(r"\s__\w+_chk@", text)),
    }
    return sorted(name for name, found in present.items() if not found)


ALL_HARDENING = sorted(["PIE", "BIND_NOW", "RELRO", "non-executable stack",
                        "stack protector", "fortified calls"])

# What a program built without any of it looks like to the check above.
UNHARDENED = r"""
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
    char buffer[16];
    strcpy(buffer, argv[0]);
    sprintf(buffer + 1, "%d", argc);
    return buffer[0] == 'x';
}
"""


def refuses_without_subcommand(test, program):
    out = run([program], text=True)
    test.assertEqual((out.returncode, out.stdout, out.stderr),
                     (0, "", "error: You must specify a subcommand.\n"))


class TreeChecks:
    def assert_installed_tree(self, root, files=INSTALLED_FILES):
        """root holds exactly the installed files and their directories, with
        the right modes, and each file carries its source's bytes."""
        found = {}
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                st = os.lstat(full)
                found[os.path.relpath(full, root)] = (stat.S_IFMT(st.st_mode),
                                                      stat.S_IMODE(st.st_mode))
        expected = {d: (stat.S_IFDIR, 0o755) for d in installed_directories(files)}
        expected.update({f: (stat.S_IFREG, mode) for f, (mode, _) in files.items()})
        self.assertEqual(found, expected)
        for path, (_, source) in files.items():
            if source is None:
                continue
            with self.subTest(path):
                with open(os.path.join(root, path), "rb") as f:
                    data = f.read()
                if path.endswith(".gz"):
                    # -n: no name and no time stamp, so builds are reproducible.
                    self.assertEqual(data[4:8], b"\0\0\0\0")
                    self.assertFalse(data[3] & 0x08, "gzip header holds a file name")
                    data = gzip.decompress(data)
                with open(source, "rb") as f:
                    self.assertEqual(data, f.read())


@unittest.skipUnless(BUILD_DIR, "VALTOADM_BUILD_DIR not set")
class Install(pkgtest.TempDirTest, TreeChecks):
    def test_cmake_install_lays_out_the_files(self):
        root = os.path.join(self.tmp, "root")
        out = run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], text=True,
                  env=dict(os.environ, DESTDIR=root))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assert_installed_tree(root)
        refuses_without_subcommand(self, os.path.join(root, "usr/sbin/valtoadm"))


class Declaration(pkgtest.TempDirTest):
    """The host layout's tmpfiles.d file, applied as at boot and by the
    package, into a root of its own (never the host's: it would act there)."""

    def tmpfiles(self, root):
        out = run(["systemd-tmpfiles", "--root=" + root, "--create", pkgtest.TMPFILES], text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def states(self, root):
        """Each path the file names: its type, owner, mode and link target."""
        found = {}
        with open(pkgtest.TMPFILES) as f:
            for line in f:
                if not line.strip() or line.startswith("#"):
                    continue
                path = line.split()[1]
                st = os.lstat(root + path)
                found[path] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                               os.readlink(root + path) if stat.S_ISLNK(st.st_mode) else None)
        return found

    def test_every_directory_is_made_roots_alone_and_a_loose_one_mended(self):
        # Root's alone, up to the TLS directory and the locks: another
        # account that could write one could swap in a link there.
        root = os.path.join(self.tmp, "root")
        os.makedirs(root + "/var/local")
        # Debian's /var/local is group staff's, set-group-ID: what is made
        # in it is root's group still, and not set-group-ID.
        os.chown(root + "/var/local", 0, 50)
        os.chmod(root + "/var/local", 0o2775)
        self.tmpfiles(root)
        made = self.states(root)
        for path, (kind, uid, gid, mode, _) in made.items():
            with self.subTest(path):
                self.assertEqual((uid, gid), (0, 0))
                if kind == stat.S_IFDIR:
                    self.assertEqual(mode & 0o7022, 0, oct(mode))
        self.assertEqual(made["/run/valtoadm"][3], 0o700)
        self.assertEqual(made["/var/local/twins/capsule/users"][4], "/srv/ht")
        for path, (kind, *_) in made.items():
            if kind == stat.S_IFDIR:
                os.chown(root + path, 65534, 65534)
                os.chmod(root + path, 0o2777)
        self.tmpfiles(root)
        self.assertEqual(self.states(root), made)


@unittest.skipUnless(PROGRAM and BUILD_DEB, "sanitizer builds are not hardened")
class Hardening(pkgtest.TempDirTest):
    def test_check_finds_each_part_missing_in_a_program_built_without_them(self):
        source = os.path.join(self.tmp, "plain.c")
        with open(source, "w") as f:
            f.write(UNHARDENED)
        program = os.path.join(self.tmp, "plain")
        out = run(["gcc", "-O2", "-U_FORTIFY_SOURCE", "-fno-stack-protector", "-no-pie",
                   "-Wl,-z,norelro", "-Wl,-z,lazy", "-Wl,-z,execstack",
                   "-o", program, source], text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(hardening_missing(self, program), ALL_HARDENING)

    def test_built_program_has_all_of_it(self):
        self.assertEqual(hardening_missing(self, PROGRAM), [])


def control_field(path, name):
    """A field of the first paragraph of a control file (debian/control's
    source paragraph, a .changes, a .dsc)."""
    with open(path) as f:
        text = re.sub(r"(?m)^#.*\n", "", f.read())
    found = re.search(r"(?m)^%s:[ \t]*(.*(?:\n[ \t].*)*)" % re.escape(name), text.split("\n\n")[0])
    return found and found.group(1).strip()


def build_id(test, elf):
    out = run(["readelf", "-n", elf], text=True)
    test.assertEqual(out.returncode, 0, out.stderr)
    found = re.search(r"Build ID: ([0-9a-f]+)", out.stdout)
    test.assertTrue(found, out.stdout)
    return found.group(1)


@unittest.skipUnless(DEB_DIR and BUILD_DEB, "the package is built in the checked build only")
class DebianPackage(pkgtest.TempDirTest, TreeChecks):
    """What dpkg-buildpackage made of this tree (CTest's package.build)."""

    def setUp(self):
        super().setUp()
        self.arch = run(["dpkg", "--print-architecture"], text=True).stdout.strip()
        self.changes = os.path.join(DEB_DIR, "valtoadm_%s-1_%s.changes" % (VERSION, self.arch))
        self.deb = os.path.join(DEB_DIR, "valtoadm_%s-1_%s.deb" % (VERSION, self.arch))
        self.dbgsym = os.path.join(DEB_DIR, "valtoadm-dbgsym_%s-1_%s.deb" % (VERSION, self.arch))

    def field(self, name, deb=None):
        out = run(["dpkg-deb", "--field", deb or self.deb, name], text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def test_changes_lists_source_and_both_binary_packages(self):
        self.assertTrue(os.path.isfile(self.changes), "no %s: debian/changelog and "
                        "project(VERSION) must name the same version" % self.changes)
        files = control_field(self.changes, "Files")
        names = sorted(line.split()[-1] for line in files.splitlines())
        self.assertEqual(names, sorted([
            "valtoadm_%s-1.dsc" % VERSION, "valtoadm_%s.orig.tar.xz" % VERSION,
            "valtoadm_%s-1.debian.tar.xz" % VERSION, os.path.basename(self.deb),
            os.path.basename(self.dbgsym), "valtoadm_%s-1_%s.buildinfo" % (VERSION, self.arch)]))
        for name in names:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(DEB_DIR, name)))

    def test_fields(self):
        for name, value in [("Package", "valtoadm"), ("Version", VERSION + "-1"),
                            ("Architecture", self.arch), ("Section", "admin"),
                            ("Priority", "optional")]:
            with self.subTest(name):
                self.assertEqual(self.field(name), value)
        maintainer = self.field("Maintainer")
        self.assertRegex(maintainer, r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertEqual(maintainer, control_field(CONTROL, "Maintainer"))
        summary, *body = self.field("Description").split("\n")
        self.assertTrue(0 < len(summary) <= 80, summary)
        self.assertTrue(body and all(l.startswith(" ") and len(l) <= 80 for l in body), body)

    def test_depends_on_the_packages_of_the_tools_it_runs(self):
        depends = package_names(self.field("Depends"))
        self.assertLessEqual({"systemd", "passwd", "openssl", "quota"}, depends)
        # The C library comes from dpkg-shlibdeps; the C++ run-time is linked in.
        self.assertIn("libc6", depends)
        self.assertNotIn("libstdc++6", depends)
        for tool in REQUIRED_TOOLS:
            with self.subTest(tool):
                owner = owner_of(tool)
                if owner is None:
                    self.skipTest("%s is not installed here" % tool)
                if is_essential(owner):
                    # Always there (coreutils); Debian wants it left unnamed.
                    self.assertNotIn(owner, depends)
                else:
                    self.assertIn(owner, depends)

    def test_recommends_what_le_install_and_the_panels_gate_need_and_suggests_sudo(self):
        recommends = package_names(self.field("Recommends"))
        self.assertEqual(recommends, {"certbot", "python3-certbot-nginx", "python3"})
        self.assertFalse(recommends & package_names(self.field("Depends")))
        self.assertEqual(self.field("Suggests"), "sudo")
        for tool in RECOMMENDED_TOOLS:
            with self.subTest(tool):
                owner = owner_of(tool)
                if owner is None:
                    self.skipTest("%s is not installed here" % tool)
                self.assertIn(owner, recommends)

    def test_contents_list_files_modes_and_owners(self):
        out = run(["dpkg-deb", "--contents", self.deb], text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        found = {}
        for line in out.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            found[path[2:].rstrip("/")] = mode
        # The archive lists its own root, "./", too.
        expected = {d: "drwxr-xr-x" for d in installed_directories(PACKAGE_FILES) | {""}}
        expected.update({f: stat.filemode(stat.S_IFREG | m) for f, (m, _) in PACKAGE_FILES.items()})
        self.assertEqual(found, expected)

    def test_extracted_package_holds_the_files_and_a_stripped_hardened_program_that_runs(self):
        root = os.path.join(self.tmp, "root")
        out = run(["dpkg-deb", "-x", self.deb, root], text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        os.chmod(root, 0o755)
        self.assert_installed_tree(root, PACKAGE_FILES)
        program = os.path.join(root, "usr/sbin/valtoadm")
        refuses_without_subcommand(self, program)
        self.assertIn(", stripped", run(["file", "-b", program], text=True).stdout)
        self.assertEqual(hardening_missing(self, program), [])

    def test_debug_symbols_package_holds_the_programs_debug_information(self):
        root = os.path.join(self.tmp, "root")
        for deb in (self.deb, self.dbgsym):
            out = run(["dpkg-deb", "-x", deb, root], text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.field("Depends", self.dbgsym), "valtoadm (= %s-1)" % VERSION)
        wanted = build_id(self, os.path.join(root, "usr/sbin/valtoadm"))
        debug = os.path.join(root, "usr/lib/debug/.build-id", wanted[:2], wanted[2:] + ".debug")
        self.assertTrue(os.path.isfile(debug), sorted(os.listdir(os.path.join(root, "usr/lib/debug/.build-id"))))
        self.assertEqual(build_id(self, debug), wanted)
        out = run(["readelf", "--debug-dump=info", debug], text=True)
        self.assertRegex(out.stdout, r"DW_AT_name\s*:.*\bmain\.cpp")

    def test_lintian_pedantic_prints_nothing_on_the_changes(self):
        # As an unprivileged account, since lintian warns that root runs it;
        # on copies, which that account can read wherever the build is, and
        # from their directory (lintian stops in one it cannot enter, such
        # as a build below a directory of mode 700).
        tmp = os.path.join(self.tmp, "lintian")
        os.makedirs(tmp)
        os.chmod(self.tmp, 0o755)
        files = [l.split()[-1] for l in control_field(self.changes, "Files").splitlines()]
        for name in files + [os.path.basename(self.changes)]:
            shutil.copy(os.path.join(DEB_DIR, name), tmp)
        run(["chown", "-R", "nobody:nogroup", tmp], check=True)
        out = run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                   "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + tmp, "TMPDIR=" + tmp,
                   "lintian", "--pedantic", os.path.join(tmp, os.path.basename(self.changes))],
                  text=True, timeout=240, cwd=tmp)
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))

    def test_every_lintian_override_says_why(self):
        paths = glob.glob(os.path.join(SOURCE_DIR, "debian", "*lintian-overrides"))
        paths += glob.glob(os.path.join(SOURCE_DIR, "debian", "source", "lintian-overrides"))
        self.assertIn(LINTIAN_OVERRIDES, paths)
        for path in paths:
            with self.subTest(path), open(path) as f:
                comment = False
                for line in f:
                    if line.startswith("#"):
                        comment = True
                    elif line.strip():
                        self.assertTrue(comment, "no comment above: " + line)
                        comment = False

    def test_dpkg_installs_and_removes_it_in_a_throwaway_root(self):
        root = os.path.join(self.tmp, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for d in ("info", "updates"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        os.makedirs(os.path.join(root, "etc"))
        # dpkg writes its log to the host's /var/log whatever the root. The
        # root has no shell to run the maintainer scripts in: they run here,
        # told of the root (DPKG_ROOT), and postinst lays out the accounts
        # and directories with this systemd-sysusers and systemd-tmpfiles;
        # a /run of their own shows them no systemd to reload.
        script = r"""
root=$1 deb=$2
mount -t tmpfs none /var/log
mount -t tmpfs none /run
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >/dev/null 2>&1 ||
  { echo install failed; exit 1; }
dpkg-query --root="$root" -W -f='${Status}\n' valtoadm
"$root/usr/sbin/valtoadm" 2>&1 || true
cut -d: -f1 "$root/etc/passwd" | paste -sd' '
cut -d: -f1 "$root/etc/group" | paste -sd' '
dpkg --root="$root" --force-script-chrootless -r valtoadm >/dev/null 2>&1 ||
  { echo remove failed; exit 1; }
find "$root" -mindepth 1 -path "$root/var/lib" -prune -o -printf '%P %u:%g\n' | sort
"""
        out = pkgtest.namespace(script, root, self.deb)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[:2], ["install ok installed", "error: You must specify a subcommand."])
        # The accounts and groups of the declaration, each account with a
        # group of its own.
        with open(pkgtest.SYSUSERS) as f:
            entries = [line.split()[:2] for line in f if line[:2] in ("u ", "g ")]
        accounts = [name for kind, name in entries if kind == "u"]
        self.assertEqual(lines[2].split(), accounts)
        self.assertEqual(sorted(lines[3].split()), sorted(name for _, name in entries))
        # Removing the package leaves what it laid out: accounts and
        # directories are the host's (the lock directory until /run goes at
        # boot).
        with open(pkgtest.TMPFILES) as f:
            declared = {line.split()[1].lstrip("/") for line in f if line.strip() and not line.startswith("#")}
        expected = set()
        for path in declared | {"etc/passwd", "etc/group", "etc/shadow", "etc/gshadow", "etc/.pwd.lock"}:
            while path:
                expected.add(path)
                path = os.path.dirname(path)
        self.assertEqual({line.split()[0] for line in lines[4:]}, expected)
        self.assertEqual({line.split()[1] for line in lines[4:]}, {"root:root"})


if __name__ == "__main__":
    pkgtest.main()
