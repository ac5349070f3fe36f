#!/bin/bash
# tools/box itself: a booted systemd that is PID 1 of namespaces of its own,
# on a root whose writes stay in memory; commands that run in it; guards that
# refuse to start systemd when the root or the namespaces are not the box's
# own; two boxes at once; and nothing of any box left on the host afterwards.
#
# The test runs in a mount namespace of its own with a tmpfs on /tmp
# (own-tmp, which keeps a checkout there reachable), which the boxes it
# boots inherit as their launcher's /tmp: the marker that shows the boxes'
# systemd-tmpfiles left that /tmp alone lives there, so it goes with the
# test however the test ends, and the host's /tmp is never written.
if [ "${BOX_SELF_TEST_OWN_TMP-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "skipped: this machine cannot boot a box: it must be run as root" >&2; exit 77; }
  here=$(cd "$(dirname "$0")" && pwd)
  # Without --fork: the test keeps its PID, which names its boxes.
  exec unshare --mount --propagation private -- "$here/own-tmp" "$here/../.." -- \
    /usr/bin/env BOX_SELF_TEST_OWN_TMP=1 /bin/bash "$here/${0##*/}" "$@"
fi
source "$(dirname "$0")/lib.sh"

cg2=$(findmnt -n -o TARGET -t cgroup2 | head -1)
a=$(box_name a)
b=$(box_name b)
g=$(box_name g)
# The image each box loop-mounts; named after this test run, since another
# run's boxes may hold theirs at the same time.
img=/root/self-test-$$.img
traces() {
  # Mounts of the host's mount namespace and of this test's; cgroups and
  # loop devices of this test's boxes (other tests run boxes of their own
  # meanwhile).
  cut -d' ' -f3- /proc/1/mountinfo
  echo
  cut -d' ' -f3- /proc/self/mountinfo
  [ -z "$cg2" ] || find "$cg2" -maxdepth 1 -type d \( -name "valtoadm-box.$a" -o \
    -name "valtoadm-box.$b" -o -name "valtoadm-box.$g" \)
  losetup -l -n -O BACK-FILE | grep -x "$img"
}
# systemd_of NAME: the host PID of the systemd that is box NAME's PID 1.
systemd_of() {
  local p
  while read -r p; do
    [ "$(cat "/proc/$p/comm")" = systemd ] && echo "$p"
  done 2>/dev/null < "$cg2/valtoadm-box.$1/init.scope/cgroup.procs"
}
before=$(traces)
marker=$(mktemp /tmp/box-self-test.XXXXXX)
echo "still here" > "$marker"

up "$a" --loop
pid1=$(systemd_of "$a")

case_ "systemd runs as the box's PID 1"
expect_eq "state" running "$(inbox "$a" systemctl is-system-running)"
expect_eq "PID 1" systemd "$(inbox "$a" cat /proc/1/comm)"
expect_eq "host name" "$a" "$(inbox "$a" hostname)"
expect_match "PID of systemd on the host" '[0-9]+' "$pid1"
for ns in cgroup ipc mnt net pid uts; do
  [ "$(readlink /proc/$$/ns/$ns)" != "$(readlink "/proc/$pid1/ns/$ns" 2>&1)" ] ||
    fail_ "the box shares the $ns namespace with the host"
done
expect_eq "the box sees only its loopback" "lo" "$(inbox "$a" ls /sys/class/net)"

case_ "no capability that reaches the host's kernel"
# Bit and name: modules, raw I/O, the clock, the kernel log, audit rules and
# log, MAC policy, accounting, wake alarms and suspend, locked memory, a kernel
# to boot (kexec_load), BPF, perf events, checkpoint/restore.
forbidden="14:ipc_lock 16:sys_module 17:sys_rawio 20:sys_pacct 22:sys_boot 25:sys_time
  30:audit_control 32:mac_override 33:mac_admin 34:syslog 35:wake_alarm 36:block_suspend
  37:audit_read 38:perfmon 39:bpf 40:checkpoint_restore"
inbox "$a" systemd-run -q --unit=capprobe sleep 600
bounding_of() { # LABEL STATUS-FILE-CONTENT
  local bnd cap
  bnd=$(sed -n 's/^CapBnd:\t//p' <<< "$2")
  expect_match "$1: a bounding set" '[0-9a-f]{16}' "$bnd" || return
  for cap in $forbidden; do
    (( (0x$bnd >> ${cap%%:*}) & 1 )) && fail_ "$1 keeps cap_${cap#*:} ($bnd)"
  done
  # What systemd and the tests need is kept: mounts, device nodes.
  (( (0x$bnd >> 21) & (0x$bnd >> 27) & 1 )) || fail_ "$1 lacks cap_sys_admin or cap_mknod ($bnd)"
}
bounding_of "systemd" "$(cat "/proc/$pid1/status")"
bounding_of "a command run in the box" "$(inbox "$a" cat /proc/self/status)"
# shellcheck disable=SC2016 # expanded in the box
bounding_of "a service of the box" \
  "$(inbox "$a" sh -c 'cat /proc/$(systemctl show -p MainPID --value capprobe)/status')"
inbox "$a" systemctl stop capprobe

case_ "the host's kernel settings are read-only in the box"
# Every mount below /proc and /sys but the box's own cgroup tree is read-only
# (/proc/sys, /proc/irq, /proc/bus, /proc/sysrq-trigger, ... and sysfs).
expect_eq "writable mounts below /proc and /sys" "/proc
/sys/fs/cgroup" "$(inbox "$a" sh -c 'findmnt -R -l -n -o TARGET,OPTIONS /proc; findmnt -R -l -n -o TARGET,OPTIONS /sys' |
    awk '$2 !~ /^ro(,|$)/ { print $1 }' | sort)"
# And no file there that the kernel lets root write (a write bit in its mode)
# is writable, whatever mounts systemd added: only the processes' own
# entries, the box's own network namespace and pressure triggers (they go
# with the open file) are left out.
expect_eq "writable files below /proc and /sys" "" "$(inbox "$a" sh -c '
  find /proc -mindepth 1 -maxdepth 1 ! -name "[0-9]*" ! -name self ! -name thread-self \
    ! -name net ! -name pressure -exec sh -c "find \"\$@\" -perm /222 -writable ! -type d ! -type l" sh {} + 2>/dev/null
  find /sys -path /sys/fs/cgroup -prune -o -perm /222 -writable ! -type d ! -type l -print 2>/dev/null')"
expect_eq "/proc/irq is there to check" yes "$(inbox "$a" sh -c 'test -f /proc/irq/default_smp_affinity && echo yes')"
# Writing a setting's own value back changes nothing even if the write went
# through, and it must not.
for f in /proc/sys/kernel/panic /proc/irq/default_smp_affinity; do
  # shellcheck disable=SC2016 # expanded in the box
  inbox "$a" sh -c 'cat "$1" > "$1"' sh "$f" 2>/dev/null && fail_ "$f is writable in the box"
done

case_ "writes stay in the box"
inbox "$a" sh -c 'echo box > /etc/valtoadm-box-probe; echo box > /var/tmp/valtoadm-box-probe'
if [ -e /etc/valtoadm-box-probe ] || [ -e /var/tmp/valtoadm-box-probe ]; then
  fail_ "a file written in the box appeared on the host"
fi
expect_eq "the launcher's /tmp after boot (systemd-tmpfiles ran in the box)" "still here" "$(cat "$marker")"
inbox "$a" test ! -e "$marker" || fail_ "the box's /tmp is its launcher's"
inbox "$a" sh -c "touch '$BOX_TOOLS/box-probe'" 2>/dev/null && fail_ "the checkout is writable in the box"
inbox "$a" test -f "$BOX_TOOLS/box" || fail_ "the checkout is not in the box"
expect_eq "mounts that are the host's disk" "ro" \
  "$(inbox "$a" findmnt -n -o OPTIONS --source "$(findmnt -n -o SOURCE /)" | cut -d, -f1 | sort -u)"

case_ "run passes streams and the exit status"
expect_eq "stdin to stdout" "through" "$(echo through | inbox "$a" cat)"
rc=0; inbox "$a" sh -c 'echo oops >&2; exit 7' 2> /dev/null || rc=$?
expect_eq "exit status" 7 "$rc"
expect_eq "clean environment" "HOME LANG LOGNAME PATH USER" \
  "$(FOO=bar "$BOX" run "$a" env | cut -d= -f1 | grep -vx TERM | sort | xargs)"

case_ "two boxes at once, each with its own port 80"
up "$b" --loop
for box in "$a" "$b"; do
  inbox "$box" systemd-run -q --unit=web -p WorkingDirectory=/etc python3 -m http.server -b 127.0.0.1 80
done
for box in "$a" "$b"; do
  got=$(inbox "$box" python3 -c '
import time, urllib.request
deadline = time.monotonic() + 60
while True:
    try:
        print(urllib.request.urlopen("http://127.0.0.1/hostname", timeout=60).read().decode().strip()); break
    except OSError:
        if time.monotonic() > deadline: raise
        time.sleep(0.05)')
  expect_eq "box $box answers for itself" "$box" "$got"
done

case_ "a loop-mounted image goes with the box"
# Both boxes hold one, so whichever goes down first sees the other's among
# the machine's loop devices: it must wait for its own only.
for box in "$a" "$b"; do
  # shellcheck disable=SC2016 # expanded in the box
  inbox "$box" sh -c 'truncate -s 8M "$1" && mkfs.ext4 -q "$1" &&
    mkdir /srv/img && mount -o loop "$1" /srv/img' sh "$img" || fail_ "cannot mount an image in $box"
done
expect_eq "a loop device for each box" 2 "$(losetup -l -n -O BACK-FILE | grep -cx "$img")"

case_ "the reaper takes down the box of a killed test run, and only that"
# A test run that CTest kills on its timeout while its box is up: the box,
# in a session of its own, outlives it.
bash -c 'source "$1/lib.sh"; up "$(box_name k)"; exec sleep 600' sh "$BOX_TESTS" > /dev/null 2>&1 &
owner=$!
k=vt-k-$owner
boxes+=("$k")
deadline=$((SECONDS + 60))
while [ -e "/proc/$owner" ] && [ "$(cat "/proc/$owner/comm" 2>/dev/null)" != sleep ] &&
  ((SECONDS < deadline)); do sleep 0.1; done
k_pid1=$(systemd_of "$k")
expect_match "the killed run's box was up" '[0-9]+' "$k_pid1"
# Held open, so that the kernel cannot give its number to the namespace of
# a box that another test boots meanwhile.
exec {k_ns}< "/proc/$k_pid1/ns/pid"
kill -9 "$owner"; wait "$owner" 2>/dev/null
rc=0; reaped=$("$BOX_TESTS/reap" 2>&1) || rc=$?
expect_eq "status" 0 "$rc"
expect_contains "what it took down" "taking down box $k" "$reaped"
expect_lacks "the boxes of this live test run" "box vt-a-" "$reaped"
[ ! -d "$cg2/valtoadm-box.$k" ] || fail_ "the cgroup of $k is left"
expect_eq "processes left in $k's PID namespace" "" \
  "$(for p in /proc/[0-9]*; do [[ $p/ns/pid -ef /proc/self/fd/$k_ns ]] && echo "${p#/proc/}"; done)"
exec {k_ns}<&-
boxes=("$a" "$b")
expect_eq "this test's boxes kept" "$a $b" "$("$BOX" list | grep -x -e "$a" -e "$b" | sort | xargs)"
expect_eq "and still running" running "$(inbox "$a" systemctl is-system-running)"

case_ "down leaves nothing"
exec {box_ns}< "/proc/$pid1/ns/pid"
"$BOX" down "$a" || fail_ "down $a failed"
losetup -l -n -O BACK-FILE | grep -qx "$img" || fail_ "$b's loop device went with $a"
"$BOX" down "$b" || fail_ "down $b failed"
boxes=()
left=$(for p in /proc/[0-9]*; do [[ $p/ns/pid -ef /proc/self/fd/$box_ns ]] && echo "${p#/proc/}"; done)
expect_eq "processes left in the box's PID namespace" "" "$left"
exec {box_ns}<&-
expect_eq "host mounts, cgroups and loop devices" "$before" "$(traces)"
rc=0; "$BOX" run "$a" true 2> /dev/null || rc=$?
expect_eq "run on a box that is down" 1 "$rc"

case_ "guards refuse to start systemd"
# Each boot has a fault in a tool that the box's first steps run: a wrapper
# bound over it in a mount namespace of that boot alone, so that tools/box
# and tools/box-init run as they ship. Each guard must then refuse:
#   netns     unshare makes no network namespace: the box shares the host's;
#   overlay   mount makes a tmpfs where the overlay goes: the proof fails;
#   proc-irq  mount leaves /proc/irq writable: the last look sees it.
# /tmp is this test's own tmpfs, so the wrappers can name fixed paths there.
mkdir /tmp/faults
: > /tmp/faults/real-unshare
: > /tmp/faults/real-mount
cat > /tmp/faults/netns <<'EOF'
#!/bin/bash
args=()
for a in "$@"; do [[ $a == --net ]] || args+=("$a"); done
exec /tmp/faults/real-unshare "${args[@]}"
EOF
cat > /tmp/faults/overlay <<'EOF'
#!/bin/bash
[[ $1 == -t && $2 == overlay ]] && set -- -t tmpfs valtoadm-box-broken "${!#}"
exec /tmp/faults/real-mount "$@"
EOF
cat > /tmp/faults/proc-irq <<'EOF'
#!/bin/bash
[[ ${!#} == */proc/irq ]] && exit 0
exec /tmp/faults/real-mount "$@"
EOF
chmod 755 /tmp/faults/*
# up_with_fault FAULT NAME: tools/box up NAME with that fault.
up_with_fault() {
  local tool=mount
  [ "$1" != netns ] || tool=unshare
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private -- /bin/sh -c '
    mount --bind "/usr/bin/$1" "/tmp/faults/real-$1" && mount --bind "/tmp/faults/$2" "/usr/bin/$1" &&
    exec "$3" up "$4"' sh "$tool" "$1" "$BOX" "$2"
}
while IFS=: read -r fault refusal; do
  rc=0
  msg=$(up_with_fault "$fault" "$g" 2>&1 < /dev/null) || rc=$?
  expect_eq "$fault: status" 1 "$rc"
  expect_contains "$fault: message" "box: refusing to start systemd: $refusal" "$msg"
  expect_eq "$fault: proof files left on the host" "" "$(compgen -G '/.valtoadm-box-proof.*')"
done <<'EOF'
netns:the net namespace is the launcher's
overlay:a file written into the new root did not land in the tmpfs upper layer
proc-irq:/proc/irq is writable
EOF
expect_eq "after the refused boots" "$before" "$(traces)"

finish
