#!/bin/bash
# `valtoadm check` on a host that dist/prepare-host has just laid out: every
# line says ok.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
box=$(box_name check)
up "$box" --loop --bind "$(dirname "$deb")"
inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
rc=0
prepared=$(inbox "$box" "${PREPARE[@]}" --package "$deb" 2>&1) || rc=$?
expect_eq "prepare-host's status (that of valtoadm check)" 0 "$rc"

case_ "valtoadm check after prepare-host"
rc=0
out=$(inbox "$box" /usr/sbin/valtoadm check 2>&1) || rc=$?
expect_eq "status" 0 "$rc"
[ -n "$out" ] || fail_ "valtoadm check printed nothing"
while IFS= read -r line; do
  [[ $line == ok* ]] || fail_ "not ok: $line"
done <<< "$out"
expect_contains "prepare-host ran it" "$out" "$prepared"

finish
