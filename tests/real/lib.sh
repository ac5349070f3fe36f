# shellcheck shell=bash
# Shared by the real-tool test scripts; sourced, not run.
#
# A script runs inside tools/sandbox with the valtoadm binary under test as
# its first argument, and checks what it did (tests/support/assert.sh).

set -u

# These scripts add and delete accounts and mount over /srv/ht: never on the
# host itself.
if ! mountpoint -q /etc || ! mountpoint -q /srv/ht; then
  echo "$0: run this inside tools/sandbox; /etc and /srv/ht are not private here" >&2
  exit 2
fi

VALTOADM=${1:?usage: $0 VALTOADM}
REAL_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2034 # for the scripts
PY=/usr/bin/python3
# shellcheck source=../support/assert.sh
source "$REAL_DIR/../support/assert.sh"

# run ARG...: runs valtoadm, keeping $out, $err (exactly, trailing line feeds
# included) and $rc.
run() {
  local dir
  dir=$(mktemp -d /run/real-test.XXXXXX)
  rc=0
  local -a cmd=("$VALTOADM" "$@")
  # LeakSanitizer cannot run under ptrace; the rest of a sanitized build can.
  [ -z "$VALTOADM_TRACE_" ] ||
    cmd=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -qq -f -b execve -s 65536 -e trace=execve -e signal=none -o "$VALTOADM_TRACE_" "${cmd[@]}")
  "${cmd[@]}" > "$dir/out" 2> "$dir/err" < "$RUN_INPUT_" || rc=$?
  out=$(cat "$dir/out"; printf x); out=${out%x}
  err=$(cat "$dir/err"; printf x); err=${err%x}
  rm -rf "$dir"
}

# run_fed INPUT ARG...: like run, with INPUT (exactly, e.g. $'pw\n') on
# valtoadm's standard input instead of /dev/null.
run_fed() {
  RUN_INPUT_=$(mktemp /run/real-input.XXXXXX)
  printf '%s' "$1" > "$RUN_INPUT_"
  shift
  run "$@"
  rm -f "$RUN_INPUT_"
  RUN_INPUT_=/dev/null
}
RUN_INPUT_=/dev/null

# run_traced ARG...: like run, and sets $execs to the programs that valtoadm
# started itself, one line each: `"PATH", ["ARGV0", ...]`, in order. Each
# tool is let go at its exec, so daemons that it starts (certbot's nginx) do
# not keep the trace open.
run_traced() {
  local trace
  trace=$(mktemp /run/real-trace.XXXXXX)
  VALTOADM_TRACE_=$trace
  run "$@"
  # shellcheck disable=SC2034 # for the scripts
  execs=$(sed -nE 's/^[0-9]+ +execve\((.*\]), 0x[0-9a-f]+ \/\* [0-9]+ vars? \*\/ <detached \.\.\.>$/\1/p' "$trace")
  rm -f "$trace"
  VALTOADM_TRACE_=
}
VALTOADM_TRACE_=

expect_rc() { # EXPECTED
  [ "$rc" = "$1" ] && return 0
  fail_ "exit status $rc, expected $1"
  printf '  stdout:\n%s\n  stderr:\n%s\n' "$out" "$err" >&2
  return 1
}

# expect_meta PATH OWNER:GROUP MODE [TYPE]: owner, octal mode and file type
# (stat's %F, "regular file" unless given).
expect_meta() {
  local want="$2 $3 ${4:-regular file}" got
  got=$(stat -c '%U:%G %a %F' -- "$1" 2>&1) || { fail_ "$1: $got"; return 1; }
  expect_eq "owner, mode and type of $1" "$want" "$got"
}

# report VAR STATUS STDOUT STDERR: sets VAR to the result report of one
# tool run, as valtoadm prints it (kept out of $(...), which would eat the
# final line feeds).
report() {
  printf -v "$1" 'status: %s\nstdout: %s\nstderr: %s\n' "$2" "$3" "$4"
}
OK='exit code: 0'
report QUIET_OK "$OK" '' ''   # a tool that succeeded and said nothing

# ERE for any text within one line.
# shellcheck disable=SC2034 # for the scripts
LINE="[^"$'\n'"]*"

# A fatal stop's line on standard error; MESSAGE is an ERE.
FATAL_AT=' \[src/[a-z_/]+\.cpp:[0-9]+:[0-9]+\]'
# shellcheck disable=SC2034 # for the scripts
TOOL_FAILED='valtoadm: fatal: assertion failed: output\.status\.success\(\)'"$FATAL_AT"

# hash_verifies USER PASSWORD: the stored hash is yescrypt and verifies.
# shellcheck disable=SC2016 # the hash's "$y$" is Python's to read
hash_verifies() {
  printf '%s' "$2" | "$PY" -W ignore::DeprecationWarning -c '
import crypt, sys
pw = sys.stdin.buffer.read().decode()
for line in open("/etc/shadow"):
    f = line.rstrip("\n").split(":")
    if f[0] == sys.argv[1]:
        sys.exit(0 if f[1].startswith("$y$") and crypt.crypt(pw, f[1]) == f[1] else 1)
sys.exit(2)' "$1"
}

shadow_line() { grep "^$1:" /etc/shadow; }

# quota_image: puts /srv/ht on a small ext4 image mounted with usrquota, with
# valto-quota's limits 1000 2000 100 200; the kernel here keeps no usage
# (quota stays off), but the limits live in the quota file, which the quota
# tools edit directly. Exits 77 (skipped) when no loop device can be had.
quota_image() {
  local img
  img=$(mktemp /run/quota-img.XXXXXX)
  truncate -s 16M "$img"
  mkfs.ext4 -q -F "$img" > /dev/null
  if ! mount -o loop,usrquota "$img" /srv/ht 2> /run/quota-mount.err; then
    echo "skipped: cannot loop-mount an ext4 image with usrquota: $(cat /run/quota-mount.err)" >&2
    [ "$failures" -eq 0 ] || finish
    exit 77
  fi
  trap 'umount /srv/ht 2>/dev/null' EXIT
  quotacheck -cu /srv/ht
  setquota -u valto-quota 1000 2000 100 200 /srv/ht
}

# limits UID: soft and hard block and inode limits on /srv/ht, by user id
# (the account may be gone); nothing when there is no entry for it.
limits() {
  repquota -u -v -n -O csv /srv/ht | "$PY" -c '
import csv, sys
for row in csv.DictReader(sys.stdin):
    if row["User"] == "#" + sys.argv[1]:
        print(row["BlockSoftLimit"], row["BlockHardLimit"], row["FileSoftLimit"], row["FileHardLimit"])' "$1"
}

# no_quota_filesystem: true when no file system here has quotas, as the
# cases before quota_image need; otherwise it says so.
no_quota_filesystem() {
  if grep -Eq '[ ,](usr|grp)?j?quota[ ,=]' /proc/mounts; then
    echo "a quota-enabled filesystem is mounted here; this case needs none" >&2
    return 1
  fi
}

# sleep_as USER: starts a long sleep as USER (group ht), in the background
# of the caller's shell, and sets $sleeper to its PID once it runs as USER.
sleep_as() {
  setpriv --reuid="$1" --regid=ht --clear-groups sleep 600 &
  sleeper=$!
  until [ "$(stat -c %u "/proc/$sleeper" 2>/dev/null)" = "$(id -u "$1")" ]; do sleep 0.01; done
}

# expect_killed PID: the process of sleep_as ended by SIGKILL within five
# seconds. One still running then is ended here, so that the test fails
# instead of waiting for it.
expect_killed() {
  local status=0 _
  for _ in $(seq 500); do
    if [ ! -e "/proc/$1" ] || grep -q '^State:.Z' "/proc/$1/status" 2>/dev/null; then break; fi
    sleep 0.01
  done
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || status=$?
  expect_eq "the user's process" 137 "$status"
}
