#!/bin/bash
# tools/sandbox applies the layout's declaration with systemd-tmpfiles only
# where every path it names is on a mount of the sandbox's own, or refuses
# (status 125): a declaration that names a path elsewhere would have it act
# on the host. A copy of the sandbox with such a declaration refuses, and
# the host keeps none of it; the declaration's own top directories it
# mounts itself, and there it lays out what the declaration puts in them.
# Usage: sandbox-declaration.sh STANDIN
set -u
tree=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/support/assert.sh
source "$tree/tests/support/assert.sh"
standin=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir -p "$copy/tools" "$copy/dist"
cp "$tree/tools/sandbox" "$copy/tools/"
cp -r "$tree/dist/layout.sh" "$tree/dist/layout" "$copy/dist/"
declaration=$copy/dist/layout/valtoadm.tmpfiles
sandbox() { "$copy/tools/sandbox" --standin-program "$standin" -- "$@"; }

case_ "a path on the host's own file system"
probe=/usr/local/lib/valtoadm-sandbox-probe-$$
for line in "L $probe - - - - /srv/ht" "d /srv/ht/probe 0755 root root -
f $probe 0644 root root -"; do
  cp "$tree/dist/layout/valtoadm.tmpfiles" "$declaration"
  printf '%s\n' "$line" >> "$declaration"
  rc=0
  err=$(sandbox true 2>&1) || rc=$?
  expect_eq "status" 125 "$rc"
  expect_eq "why" "sandbox: $probe of $declaration is not on a mount of the sandbox's own" "$err"
  if [ -e "$probe" ] || [ -L "$probe" ]; then fail_ "$probe is on the host"; rm -f "$probe"; fi
done

case_ "a new directory at the top of the layout"
probe=/var/local/valtoadm-sandbox-probe-$$
cp "$tree/dist/layout/valtoadm.tmpfiles" "$declaration"
printf 'd %s 0750 root root -\nd %s/inner 0700 root root -\n' "$probe" "$probe" >> "$declaration"
rc=0
out=$(sandbox sh -c "stat -c '%n %U:%G %a' $probe $probe/inner; findmnt -n -o SOURCE $probe" 2>&1) || rc=$?
expect_eq "status" 0 "$rc"
expect_eq "laid out on a tmpfs of its own" "$probe root:root 750
$probe/inner root:root 700
sandbox-tmpfs" "$out"
[ ! -e "$probe" ] || fail_ "$probe is on the host"

finish
