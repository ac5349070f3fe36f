#!/bin/bash
# The package's own tests (debian/tests), run by autopkgtest with the null
# runner on a booted host that dist/prepare-host laid out, against the
# installed package, from the source package the build made: each passes,
# none skips.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
dsc=$(echo "$(dirname "$deb")"/valtoadm_*.dsc)
[ -f "$dsc" ] || { echo "no source package beside $deb" >&2; exit 1; }
box=$(box_name apt)
provision "$box"

case_ "autopkgtest"
rc=0
# The package is the one prepare-host installed (-B: none built or given);
# autopkgtest writes only below /tmp, the box's.
out=$(inbox "$box" env LC_ALL=C.UTF-8 autopkgtest --no-built-binaries \
        --output-dir /tmp/autopkgtest "$dsc" -- null 2>&1) || rc=$?
expect_eq "autopkgtest's status" 0 "$rc" || printf '%s\n' "$out" >&2
summary=$(inbox "$box" cat /tmp/autopkgtest/summary 2>&1)
expect_match "summary" $'check +PASS\npanel +PASS' "$summary"

finish
