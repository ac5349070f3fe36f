#!/bin/bash
# setup-user killed (SIGKILL) before each of its steps in turn, with the real
# account tools and the real edquota on a quota image: what each kill leaves,
# that `valtoadm check` names it with the commands that finish it, and that
# running those commands gives the account that one whole setup-user gives.
# Usage, inside tools/sandbox --real /usr/sbin/edquota: setup-user-killed.sh VALTOADM
# Exits 77 (skipped) when no loop device can be had for the image.
source "$(dirname "$0")/lib.sh"

quota_image

# account USER PASSWORD: what setup-user makes of an account, one item a line,
# without the numbers that differ from one account to the next.
account() {
  local u=$1
  getent passwd "$u" | cut -d: -f1,4-7 | sed "s/^$u:/USER:/; s|/srv/ht/$u:|/srv/ht/USER:|"
  stat -c '%U:%G %a %F' "/srv/ht/$u" "/srv/ht/$u/ht" 2> /dev/null | sed "s/^$u:/USER:/"
  find "/srv/ht/$u" -mindepth 1 -printf '%P %u:%g %m\n' 2> /dev/null | sort | sed "s/ $u:/ USER:/"
  if hash_verifies "$u" "$2"; then echo "password verifies"; else echo "password does not verify"; fi
  echo "limits $(limits "$(id -u "$u")")"
}

# check_line USER: valtoadm check's line for the account, if any.
check_line() { "$VALTOADM" check | grep -F "hosting account $1" || true; }

case_ "one whole setup-user"
run setup-user whole 'pass word'
expect_rc 0
whole=$(account whole 'pass word')
expect_contains "the account" "limits 1000 2000 100 200" "$whole"
expect_eq "check" "ok    hosting account whole" "$(check_line whole)"

fix_home() { echo "chown root:root /srv/ht/$1 && chmod 755 /srv/ht/$1"; }
set_password() { echo "valtoadm set-password $1 (the password on standard input)"; }
copy_quota() { echo "edquota -p valto-quota $1, unless a remove-user $1 was stopped: then valtoadm remove-user $1 finishes it"; }

# Killed as it is about to start its Nth tool (its clone):
# useradd, chpasswd, chown, chmod, edquota.
steps=(useradd chpasswd chown chmod edquota)
for n in 1 2 3 4 5; do
  u=killed
  case_ "killed before ${steps[n - 1]}"
  rc=0
  env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -qq -o /dev/null -e inject=clone:signal=SIGKILL:when=$n "$VALTOADM" setup-user $u 'pass word' \
    > /dev/null 2>&1 < /dev/null || rc=$?
  [ "$rc" -ne 0 ] || fail_ "it was not killed"
  line=$(check_line $u)
  case $n in
    1) expect_eq "nothing made" "" "$(getent passwd $u; [ -e /srv/ht/$u ] && echo /srv/ht/$u)"
       expect_eq "check" "" "$line"
       fixes=("setup-user") ;;
    2) expect_eq "check" "FAIL  hosting account $u: home /srv/ht/$u is $u:ht 0755, not root:root 0755, password locked or empty, no quota limits; fix: $(fix_home $u), then $(set_password $u), then $(copy_quota $u)" "$line"
       fixes=(home password quota) ;;
    3) expect_eq "check" "FAIL  hosting account $u: home /srv/ht/$u is $u:ht 0755, not root:root 0755, no quota limits; fix: $(fix_home $u), then $(copy_quota $u)" "$line"
       fixes=(home quota) ;;
    4|5) expect_eq "check" "FAIL  hosting account $u: no quota limits; fix: $(copy_quota $u)" "$line"
       fixes=(quota) ;;
  esac
  # Following the fix, as an administrator would.
  for fix in "${fixes[@]}"; do
    case $fix in
      setup-user) run setup-user $u 'pass word'; expect_rc 0 ;;
      home) chown root:root /srv/ht/$u && chmod 755 /srv/ht/$u ;;
      password) rc=0; printf 'pass word\n' | "$VALTOADM" set-password $u > /dev/null || rc=$?; expect_rc 0 ;;
      quota) edquota -p valto-quota $u ;;
    esac
  done
  expect_eq "check after the fix" "ok    hosting account $u" "$(check_line $u)"
  expect_eq "the account after the fix" "$whole" "$(account $u 'pass word')"
  # The other way out: remove it and make it again.
  run remove-user $u
  expect_rc 0
  expect_eq "check after remove-user" "" "$(check_line $u)"
  run setup-user $u 'pass word'
  expect_rc 0
  expect_eq "made again" "$whole" "$(account $u 'pass word')"
  run remove-user $u
done

finish
