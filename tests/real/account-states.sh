#!/bin/bash
# suspend-user, resume-user, set-quota and list-users with the host's real
# usermod, chmod and setquota (and setup-user's tools: run the sandbox with
# --real /usr/sbin/edquota), on /srv/ht on a small ext4 image with usrquota:
# what each leaves in the shadow database, the home and the quota file,
# that check and list-users say the same of it, and that a request killed
# before any of its steps leaves a state that check names and that the same
# request finishes.
# Usage, inside tools/sandbox: account-states.sh VALTOADM
# Exits 77 (skipped) when no loop device can be had for the image.
source "$(dirname "$0")/lib.sh"

quota_image

# shadow USER: the password field's first character and the expiry day.
shadow() { shadow_line "$1" | awk -F: '{ print substr($2, 1, 1), ($8 == "" ? "never" : $8) }'; }
check_line() { "$VALTOADM" check | grep -F "hosting account $1" || true; }
# listed USER: the account's state and problems in list-users' document.
listed() {
  "$VALTOADM" list-users | "$PY" -c '
import json, sys
for user in json.load(sys.stdin)["users"]:
    if user["name"] == sys.argv[1]:
        print(user["state"], *user["problems"], sep="; ")' "$1"
}
suspended="ok    hosting account alice: suspended; if it was being removed: valtoadm remove-user alice"
half="FAIL  hosting account alice: half suspended (password locked, account expired; not: home closed); fix: valtoadm suspend-user alice, or valtoadm resume-user alice"

run setup-user alice 'pass word'
expect_rc 0

case_ "suspend-user"
sleep_as alice
run suspend-user alice
expect_rc 0
expect_eq "stdout" "$QUIET_OK$QUIET_OK" "$out"
expect_eq "stderr" "" "$err"
expect_eq "password locked, account expired" "! 1" "$(shadow alice)"
expect_meta /srv/ht/alice root:root 700 directory
expect_meta /srv/ht/alice/ht alice:ht 755 directory
expect_killed "$sleeper"
expect_eq "check" "$suspended" "$(check_line alice)"
expect_eq "list-users" "suspended" "$(listed alice)"

case_ "suspend-user again changes nothing"
before=$(shadow_line alice; stat -c '%U:%G %a' /srv/ht/alice)
run suspend-user alice
expect_rc 0
expect_eq "the account" "$before" "$(shadow_line alice; stat -c '%U:%G %a' /srv/ht/alice)"

case_ "resume-user"
run resume-user alice
expect_rc 0
expect_eq "stdout" "$QUIET_OK$QUIET_OK" "$out"
expect_eq "password unlocked, no expiry" "\$ never" "$(shadow alice)"
hash_verifies alice 'pass word' || fail_ "the password does not verify"
expect_meta /srv/ht/alice root:root 755 directory
expect_eq "check" "ok    hosting account alice" "$(check_line alice)"
expect_eq "list-users" "active" "$(listed alice)"
run resume-user alice
expect_rc 0
expect_eq "resume-user again" "\$ never" "$(shadow alice)"

case_ "set-quota keeps the inode limits"
expect_eq "limits before" "1000 2000 100 200" "$(limits "$(id -u alice)")"
run set-quota alice 2048
expect_rc 0
expect_eq "stdout" "$QUIET_OK" "$out"
expect_eq "limits after" "2097152 2306868 100 200" "$(limits "$(id -u alice)")"

case_ "resume-user of an account that never had a password"
useradd bob --create-home --skel /usr/local/share/valto/skel --base-dir /srv/ht --gid ht --shell /usr/sbin/nologin
chown root:root /srv/ht/bob
usermod --lock --expiredate 1 bob
run resume-user bob
# usermod refuses with exit status 0 and its reason on standard error.
expect_rc 101
expect_match "usermod's report" "${QUIET_OK}status: exit code: 0
stdout: 
stderr: usermod: unlocking the user's password would result in a passwordless account.*" "$out"
expect_match "stderr" "valtoadm: fatal: assertion failed: output\.status\.success\(\) and output\.stderr\.is_empty\(\)$FATAL_AT"$'\n' "$err"
expect_match "check" "FAIL  hosting account bob: password locked or empty.*fix: .*valtoadm set-password bob .*" \
  "$(check_line bob)"

# Killed as it is about to start its Nth process (its clone): for
# suspend-user usermod, the child that ends the account's processes, chmod;
# for resume-user chmod, usermod.
killed() { # N SUBCOMMAND
  local rc=0
  # In a shell of its own, which says "Killed" into the void, not this one.
  (env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -qq -o /dev/null -e inject=clone:signal=SIGKILL:when="$1" "$VALTOADM" "$2" alice
   status=$?
   exit "$status") > /dev/null 2>&1 < /dev/null || rc=$?
  [ "$rc" -ne 0 ] || fail_ "it was not killed"
}
for n in 1 2 3; do
  case_ "suspend-user killed before its process $n, finished by running it again"
  killed "$n" suspend-user
  if ((n == 1)); then
    expect_eq "check" "ok    hosting account alice" "$(check_line alice)"
  else
    expect_eq "check" "$half" "$(check_line alice)"
    expect_eq "list-users" "incomplete; half suspended (password locked, account expired; not: home closed); fix: valtoadm suspend-user alice, or valtoadm resume-user alice" "$(listed alice)"
  fi
  run suspend-user alice
  expect_rc 0
  expect_eq "check after" "$suspended" "$(check_line alice)"
  run resume-user alice
  expect_rc 0
done
run suspend-user alice
for n in 1 2; do
  case_ "resume-user killed before its process $n, finished by running it again"
  killed "$n" resume-user
  if ((n == 1)); then
    expect_eq "check" "$suspended" "$(check_line alice)"
  else
    expect_eq "check" "$half" "$(check_line alice)"
  fi
  run resume-user alice
  expect_rc 0
  expect_eq "check after" "ok    hosting account alice" "$(check_line alice)"
  run suspend-user alice
done

finish
