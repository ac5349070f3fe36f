#!/bin/bash
# The sandbox that the e2e, ops, faults and real suites run in is the host
# that dist/prepare-host makes: on a box it laid out and in tools/sandbox,
# the paths of the layout's declaration, the tor instance's directory and
# keys and the first pages have the same types, owners, modes and link
# targets, the declaration's accounts and groups and the tor instance's
# account are the same but for their ids (tests/box/layout-record), and
# valtoadm check's rows on that layout read the same, all ok (but for the
# lock directory, which the sandbox leaves to the requests, as a host whose
# boot has not made it). It stands for the list of rows that the ops suite
# once held the sandbox to.
source "$(dirname "$0")/lib.sh"

program=${VALTOADM_PROGRAM:-$BOX_TOOLS/../build/default/valtoadm}
[ -x "$program" ] || { echo "no valtoadm at $program (set VALTOADM_PROGRAM)" >&2; exit 1; }
box=$(box_name sbx)
provision "$box"
sandbox() { "$BOX_TOOLS/sandbox" -- "$@"; }
# layout_rows: check's rows of the group, the accounts and the directories.
layout_rows() {
  grep -E '^(ok|warn|FAIL) +(group|account|system group|system account|directory|homes reachable by|skeleton|tor instance) '
}

case_ "the layout"
in_box=$(inbox "$box" "$BOX_TESTS/layout-record" 2>&1)
in_sandbox=$(sandbox "$BOX_TESTS/layout-record" 2>&1)
expect_contains "what the box has" "'/var/lib/tor-instances/valto/keys' directory _tor-valto:_tor-valto 700" "$in_box"
expect_eq "the sandbox's" "$in_box" "$in_sandbox"

case_ "check's rows on it"
in_box=$(inbox "$box" /usr/sbin/valtoadm check | layout_rows)
in_sandbox=$(sandbox "$program" check | layout_rows)
expect_contains "what the box has" "ok    account twins" "$in_box"
expect_eq "the box's rows, all ok" "" "$(grep -v '^ok ' <<< "$in_box")"
expect_eq "the sandbox's" "$in_box" "$in_sandbox"

finish
