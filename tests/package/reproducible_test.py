#!/usr/bin/python3
"""Two builds of the same tree give the same packages, bit for bit: the one
of CTest's package.build, and a second one made here from another, longer
directory, 400 days later (faketime), under another umask, locale, time
zone, host name and kernel release, on one core instead of all."""

import difflib
import email.utils
import os
import platform
import re
import shutil
import unittest

import pkgtest
from pkgtest import BUILD_DIR, SOURCE_DIR, run

DEB_DIR = os.environ.get("VALTOADM_DEB_DIR", "")
BUILD_DEB = os.path.join(SOURCE_DIR, "tests", "package", "build-deb")

# The first build has umask 022, C.UTF-8, UTC, this host's name and kernel,
# all cores (package.build in CMakeLists.txt, and build-deb).
SECOND = {"umask": 0o077, "LC_ALL": "fr_FR.UTF-8", "TZ": "Pacific/Kiritimati",
          "hostname": "another-build-host", "faketime": "+400d", "parallel": "1"}


def second_build(top, out):
    """build-deb into out, with every variation of SECOND; the French
    locale is made for it under top."""
    locales = os.path.join(top, "locales")
    os.makedirs(locales)
    made = run(["localedef", "-i", "fr_FR", "-f", "UTF-8",
                os.path.join(locales, SECOND["LC_ALL"])], text=True)
    if made.returncode != 0:
        raise AssertionError("localedef: " + made.stdout + made.stderr)
    wrapper = ["setarch", platform.machine(), "--uname-2.6",
               "env", "LOCPATH=" + locales, "LC_ALL=" + SECOND["LC_ALL"],
               "LANG=" + SECOND["LC_ALL"], "TZ=" + SECOND["TZ"],
               "DEB_BUILD_OPTIONS=parallel=" + SECOND["parallel"],
               "faketime", "-f", SECOND["faketime"]]
    # The host name is the UTS namespace's own.
    return run(["unshare", "--uts", "--fork", "sh", "-c", 'hostname "$0" && exec "$@"',
                SECOND["hostname"], "bash", BUILD_DEB, SOURCE_DIR, out, *wrapper],
               text=True, timeout=270, umask=SECOND["umask"])


def outputs(directory):
    """The packages of a build: every .deb and the source package."""
    return sorted(f for f in os.listdir(directory)
                  if f.endswith((".deb", ".dsc", ".tar.xz")))


def buildinfo(directory):
    names = [f for f in os.listdir(directory) if f.endswith(".buildinfo")]
    with open(os.path.join(directory, names[0])) as f:
        return f.read()


def build_date(info):
    return email.utils.parsedate_to_datetime(re.search(r"(?m)^Build-Date: (.*)$", info).group(1))


def difference(first, second):
    """Where two .deb files differ: their listings and control fields."""
    lines = []
    for what in (["--contents"], ["--info"]):
        a, b = (run(["dpkg-deb", *what, p], text=True).stdout.splitlines() for p in (first, second))
        lines += difflib.unified_diff(a, b, first, second, lineterm="")
    return "\n".join(lines) or "(the same listings and fields: the bytes of a file differ)"


@unittest.skipUnless(DEB_DIR and BUILD_DIR, "the package is built in the checked build only")
class Reproducible(unittest.TestCase):
    def setUp(self):
        self.top = os.path.join(BUILD_DIR, "deb-reproducible")
        shutil.rmtree(self.top, ignore_errors=True)
        # Another directory, deeper and of another length than the first.
        self.out = os.path.join(self.top, "a", "build", "directory", "elsewhere")

    def test_a_build_elsewhere_later_and_otherwise_gives_the_same_packages(self):
        built = second_build(self.top, self.out)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        # The variations took hold: faketime moved the clock, the locale
        # and the umask were the build's.
        info, first_info = buildinfo(self.out), buildinfo(DEB_DIR)
        self.assertGreaterEqual((build_date(info) - build_date(first_info)).days, 399)
        self.assertRegex(info, r"(?m)^Build-Date: .*\+1400$")
        self.assertIn('LC_ALL="%s"' % SECOND["LC_ALL"], info)
        self.assertIn('LC_ALL="C.UTF-8"', first_info)
        self.assertEqual(os.stat(os.path.join(self.out, "build.log")).st_mode & 0o777, 0o600)

        names = outputs(self.out)
        self.assertEqual(names, outputs(DEB_DIR))
        self.assertEqual(len([n for n in names if n.endswith(".deb")]), 2, names)
        for name in names:
            with self.subTest(name):
                first, second = os.path.join(DEB_DIR, name), os.path.join(self.out, name)
                with open(first, "rb") as a, open(second, "rb") as b:
                    same = a.read() == b.read()
                self.assertTrue(same, "%s differs:\n%s" % (
                    name, difference(first, second) if name.endswith(".deb") else ""))
        # Kept for a look when it failed.
        shutil.rmtree(self.top, ignore_errors=True)


if __name__ == "__main__":
    pkgtest.main()
