#!/bin/bash
# dist/prepare-host on a fresh box whose ACME server is not up yet: every
# step but certbot's account is done and the services run; the end names
# that step with the command to run later, and the status is 3, run after
# run, until the server is there. The command it names then makes the
# account; so does prepare-host run again. An account certbot has is found
# without asking the server.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
box=$(box_name offl)
up "$box" --loop --bind "$(dirname "$deb")"
run() { inbox "$box" "${PREPARE[@]}" --package "$deb" 2>&1; }
register="certbot register --non-interactive --agree-tos --no-eff-email --email admin@box.test"
pending="pending: certbot's account for admin@box.test (from the ACME server https://127.0.0.1:14000/dir); run later: $register
prepare-host: not finished: run the command above once the network is there, or run prepare-host again"

case_ "the ACME server down"
rc=0
out=$(run) || rc=$?
expect_eq "status" 3 "$rc"
expect_contains "certbot's failure, when it comes" \
  "warn: certbot's account for admin@box.test: $register failed; going on without it (see the end). It said:" "$out"
expect_contains "certbot's words" "
  ValueError: Requesting 127.0.0.1/dir: Connection refused
" "$out"
expect_eq "the end" "$pending" "$(tail -2 <<< "$out")"
expect_lacks "output" "changed: certbot account" "$out"
# Every other step done: the services run, and check fails on nothing else.
expect_contains "services" "changed: twins started" "$out"
expect_eq "active" "active active active active" \
  "$(inbox "$box" systemctl is-active nginx php8.2-fpm tor@valto twins | xargs)"
expect_eq "check's failures" \
  "FAIL  certbot account: none for https://127.0.0.1:14000/dir in /etc/letsencrypt/accounts/127.0.0.1:14000/dir; fix: certbot register --agree-tos --email ADDRESS, or run prepare-host" \
  "$(grep '^FAIL' <<< "$out")"

case_ "run again, the server still down"
before=$(host_state "$box")
rc=0
out=$(run) || rc=$?
expect_eq "status" 3 "$rc"
expect_lacks "output" "changed:" "$out"
expect_contains "output" "prepare-host: nothing to change" "$out"
expect_eq "the end" "$pending" "$(tail -2 <<< "$out")"
expect_eq "state" "$before" "$(host_state "$box")"

case_ "the command it names, the server up"
inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
command=$(tail -2 <<< "$out" | sed -n 's/^pending: .*; run later: //p')
said=$(inbox "$box" bash -c "$command" 2>&1) || fail_ "$command failed: $said"
expect_contains "certbot's account" "Email contact: admin@box.test" "$(inbox "$box" certbot show_account 2>&1)"
rc=0
out=$(run) || rc=$?
expect_eq "status" 0 "$rc"
expect_contains "output" "prepare-host: nothing to change" "$out"
expect_lacks "output" "pending:" "$out"

case_ "prepare-host again, the server up"
inbox "$box" rm -r /etc/letsencrypt/accounts
rc=0
out=$(run) || rc=$?
expect_eq "status" 0 "$rc"
expect_eq "changes" "changed: certbot account for admin@box.test" "$(grep '^changed:' <<< "$out")"
expect_lacks "check" "FAIL" "$out"
expect_lacks "output" "pending:" "$out"

case_ "an account certbot has, the server down"
inbox "$box" systemctl stop acme
rc=0
out=$(run) || rc=$?
expect_eq "status" 0 "$rc"
expect_contains "output" "prepare-host: nothing to change" "$out"
expect_lacks "output" "certbot register" "$out"

finish
