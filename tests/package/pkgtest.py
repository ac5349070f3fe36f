"""Shared pieces of the packaging tests: paths given by CTest, the expected
install layout, the rendered manual page and a namespace to run things in."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VALTOADM_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("VALTOADM_BUILD_DIR", "")
PROGRAM = os.environ.get("VALTOADM_PROGRAM", "")

PAGE = os.path.join(SOURCE_DIR, "doc", "valtoadm.8")
COMPLETION = os.path.join(SOURCE_DIR, "dist", "valtoadm.bash-completion")
SUDOERS = os.path.join(SOURCE_DIR, "dist", "sudoers.example")
COPYRIGHT = os.path.join(SOURCE_DIR, "debian", "copyright")
CHANGELOG = os.path.join(SOURCE_DIR, "debian", "changelog")
CONTROL = os.path.join(SOURCE_DIR, "debian", "control")
LINTIAN_OVERRIDES = os.path.join(SOURCE_DIR, "debian", "valtoadm.lintian-overrides")
PREPARE_HOST = os.path.join(SOURCE_DIR, "dist", "prepare-host")
LAYOUT = os.path.join(SOURCE_DIR, "dist", "layout.sh")
DEPLOY_HOOK = os.path.join(SOURCE_DIR, "dist", "certbot-deploy-hook")
NGINX_PANEL = os.path.join(SOURCE_DIR, "dist", "nginx-panel")
# The host layout, declared once; debian/valtoadm.sysusers and
# debian/valtoadm.tmpfiles are links to these.
SYSUSERS = os.path.join(SOURCE_DIR, "dist", "layout", "valtoadm.sysusers")
TMPFILES = os.path.join(SOURCE_DIR, "dist", "layout", "valtoadm.tmpfiles")
UNITS = os.path.join(SOURCE_DIR, "dist", "units")
LIBEXEC = os.path.join(SOURCE_DIR, "dist", "libexec")

SUBCOMMANDS = {
    "setup-user": ["username", "password"],
    "set-password": ["username"],
    "remove-user": ["username"],
    "suspend-user": ["username"],
    "resume-user": ["username"],
    "set-quota": ["username", "mebibytes"],
    "list-users": [],
    "reload-nginx": [],
    "reload-tor": [],
    "reload-twins": [],
    "gemini-new-certificate": ["domain"],
    "le-install": ["domain"],
    "export-tor": ["username", "dirname"],
    "check": [],
}

# What an install under the prefix /usr holds: path below the root, mode,
# and the source file whose bytes it must carry (None: checked otherwise).
INSTALLED_FILES = {
    "usr/sbin/valtoadm": (0o755, None),
    "usr/share/man/man8/valtoadm.8.gz": (0o644, PAGE),
    "usr/share/bash-completion/completions/valtoadm": (0o644, COMPLETION),
    "usr/share/doc/valtoadm/sudoers.example": (0o644, SUDOERS),
    "usr/share/doc/valtoadm/examples/prepare-host": (0o755, PREPARE_HOST),
    "usr/share/doc/valtoadm/examples/layout.sh": (0o644, LAYOUT),
    "usr/share/doc/valtoadm/examples/certbot-deploy-hook": (0o755, DEPLOY_HOOK),
    "usr/share/doc/valtoadm/examples/nginx-panel": (0o644, NGINX_PANEL),
    "usr/share/doc/valtoadm/copyright": (0o644, COPYRIGHT),
    "usr/share/doc/valtoadm/changelog.Debian.gz": (0o644, CHANGELOG),
    "usr/share/lintian/overrides/valtoadm": (0o644, LINTIAN_OVERRIDES),
    "usr/lib/sysusers.d/valtoadm.conf": (0o644, SYSUSERS),
    "usr/lib/tmpfiles.d/valtoadm.conf": (0o644, TMPFILES),
    "usr/lib/valtoadm/twins-server": (0o755, os.path.join(LIBEXEC, "twins-server")),
    "usr/lib/valtoadm/fcgi-gate": (0o755, os.path.join(LIBEXEC, "fcgi-gate")),
}
# The units and the drop-ins for nginx and tor@valto, as they are in the tree.
for _dir, _subdirs, _files in os.walk(UNITS):
    for _name in _files:
        _source = os.path.join(_dir, _name)
        INSTALLED_FILES["usr/lib/systemd/system/" + os.path.relpath(_source, UNITS)] = (0o644, _source)
# The Ansible collection, without its tests.
ANSIBLE_COLLECTION = os.path.join(SOURCE_DIR, "dist", "ansible")
for _dir, _subdirs, _files in os.walk(ANSIBLE_COLLECTION):
    _subdirs[:] = [d for d in _subdirs if d not in ("tests", "__pycache__")]
    for _name in _files:
        _source = os.path.join(_dir, _name)
        _path = os.path.relpath(_source, ANSIBLE_COLLECTION)
        INSTALLED_FILES["usr/share/doc/valtoadm/examples/ansible/" + _path] = (0o644, _source)
# The PHP library, without its tests.
PHP_LIBRARY = os.path.join(SOURCE_DIR, "dist", "php")
for _dir, _subdirs, _files in os.walk(PHP_LIBRARY):
    _subdirs[:] = [d for d in _subdirs if d != "tests"]
    for _name in _files:
        if _name == "phpunit.xml.dist":
            continue
        _source = os.path.join(_dir, _name)
        INSTALLED_FILES["usr/share/doc/valtoadm/examples/php/" + os.path.relpath(_source, PHP_LIBRARY)] = \
            (0o644, _source)


def in_package(path):
    """Where the Debian package has an installed file: Debian 12 keeps
    units below /lib/systemd/system (the same directory, /usr being merged)."""
    return re.sub(r"^usr/lib/systemd/", "lib/systemd/", path)


PACKAGE_FILES = {in_package(path): what for path, what in INSTALLED_FILES.items()}


def installed_directories(files=None):
    dirs = set()
    for path in files or INSTALLED_FILES:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    return dirs


def run(args, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    if "input" not in kwargs:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("timeout", 120)
    return subprocess.run(args, **kwargs)


def plain(text):
    """Drops the overstrike (bold, underline) of terminal-formatted output."""
    return re.sub(r".\x08", "", text)


def render_page(path=PAGE, width=80):
    out = run(["mandoc", "-T", "utf8", "-O", "width=%d" % width, path], text=True)
    if out.returncode != 0:
        raise AssertionError("mandoc failed: " + out.stderr)
    return plain(out.stdout)


def sections(rendered):
    """Section name -> body text of a rendered page."""
    result, name, body = {}, None, []
    for line in rendered.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            if name is not None:
                result[name] = "\n".join(body)
            name, body = line.strip(), []
        elif name is not None:
            body.append(line)
    if name is not None:
        result[name] = "\n".join(body)
    return result


def flat(text):
    """Text with every run of white space made one blank, so wrapped lines
    compare as one."""
    return " ".join(text.split())


def namespace(script, *args, **kwargs):
    """Runs a /bin/sh script as root in private mount and PID namespaces: its
    mounts vanish and its processes are killed when it ends."""
    return run(["unshare", "--mount", "--pid", "--fork", "--kill-child",
                "--propagation", "private", "--mount-proc",
                "/bin/sh", "-euc", script, "sh", *args], text=True, **kwargs)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="valtoadm-pkg-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)


def main():
    missing = [n for n, v in (("VALTOADM_SOURCE_DIR", SOURCE_DIR),) if not v]
    if missing:
        sys.exit("set " + ", ".join(missing))
    unittest.main(verbosity=2)
