#!/bin/bash
# set-password and remove-user with the host's real chpasswd, chmod, setquota
# and userdel (and setup-user's real tools, edquota included: run the sandbox
# with --real /usr/sbin/edquota). First on a machine without any
# quota-enabled filesystem, then with /srv/ht on a small ext4 image mounted
# with usrquota, where the quota is really copied and really cleared; last,
# what an account leaves outside its home, which the next account of its
# user id must not get, and the groups userdel must not take along.
# Usage, inside tools/sandbox: account-life.sh VALTOADM
# Exits 77 (skipped) when no loop device can be had for the image.
source "$(dirname "$0")/lib.sh"

SENT="sent username:password to chpasswd
chpasswd responded with:
"

# --- No quota-enabled filesystem: setquota fails, nothing is removed -------
case_ "remove-user without quota filesystems"
if no_quota_filesystem; then
  # edquota says it found no quota file system and exits 0: the account is
  # made, and setup-user stops on that message.
  run setup-user bob 'pass word'
  expect_rc 101
  run remove-user bob
  expect_rc 101
  expect_match "usermod's, chmod's and setquota's reports" "${QUIET_OK}${QUIET_OK}status: exit code: [1-9][0-9]*
stdout: 
stderr: setquota: .*" "$out"
  expect_match "stderr" "$TOOL_FAILED"$'\n' "$err"
  getent passwd bob > /dev/null || fail_ "bob's account is gone"
  # Closed to others before the limits would have gone; otherwise whole.
  expect_meta /srv/ht/bob root:root 700 directory
  expect_meta /srv/ht/bob/ht bob:ht 755 directory
fi

# --- /srv/ht on a filesystem with user quotas --------------------------------
quota_image

# --- set-password --------------------------------------------------------------
case_ "set-password"
run setup-user alice 'first password'
expect_rc 0
run_fed $'second p\xc3\xa4ssword:\n' set-password alice
expect_rc 0
expect_eq "stdout" "$SENT" "$out"
expect_eq "stderr" "" "$err"
hash_verifies alice $'second p\xc3\xa4ssword:' || fail_ "the new password does not verify"
hash_verifies alice 'first password' && fail_ "the old password still verifies"

case_ "set-password: the longest password chpasswd takes, and one byte more"
longest=$(head -c 511 /dev/zero | tr '\0' p)
run_fed "$longest" set-password alice
expect_rc 0
hash_verifies alice "$longest" || fail_ "the 511-byte password does not verify"
before=$(shadow_line alice)
run_fed "${longest}p"$'\n' set-password alice
expect_rc 0
expect_eq "stderr" "error: The password must be at most 511 bytes long."$'\n' "$err"
expect_eq "shadow line" "$before" "$(shadow_line alice)"

case_ "set-password finishes a setup-user that stopped at the password"
run setup-user erin ''
expect_rc 101
expect_eq "password field (locked)" "!" "$(shadow_line erin | cut -d: -f2)"
run_fed $'erin\'s password\n' set-password erin
expect_rc 0
expect_eq "stdout" "$SENT" "$out"
hash_verifies erin "erin's password" || fail_ "erin's password does not verify"

case_ "set-password when chpasswd refuses"
before=$(shadow_line erin)
run_fed $'\n' set-password erin
expect_rc 101
expect_eq "stdout" "$SENT" "$out"
expect_contains "chpasswd's words" "chpasswd: (line 1, user erin) password not changed" "$err"
expect_match "fatal stop, last on stderr" \
  ".*"$'\n'"valtoadm: fatal: chpasswd did not succeed: exit code: 1${FATAL_AT}"$'\n' "$err"
expect_eq "shadow line" "$before" "$(shadow_line erin)"

case_ "set-password of accounts that are not hosting accounts"
for name in root twins; do
  before=$(shadow_line "$name")
  run_fed $'pw\n' set-password "$name"
  expect_rc 0
  expect_eq "$name: stderr" "error: The user is not a hosting account."$'\n' "$err"
  expect_eq "$name: shadow line" "$before" "$(shadow_line "$name")"
done

# --- remove-user ----------------------------------------------------------------
case_ "remove-user"
uid=$(id -u alice)
expect_eq "alice's limits before" "1000 2000 100 200" "$(limits "$uid")"
grep -q '^alice:' /etc/subuid || fail_ "useradd gave alice no subordinate ids"
# What alice may have left: links to root's files, a FIFO, a deep tree; and
# root's onion service host name copy.
setpriv --reuid=alice --regid=ht --clear-groups sh -euc '
cd /srv/ht/alice/ht
ln -s /etc etc-link
ln -s /etc/shadow shadow-link
mkfifo fifo
mkdir -p a/b/c/d && ln -s /etc/passwd a/b/c/d/passwd-link'
install -d -o alice -g ht /srv/ht/alice/ht/blog
install -o php-valto -g ht -m 440 /dev/null /srv/ht/alice/ht/blog/hostname
etc_before=$(stat -c '%U:%G %a %F' /etc /etc/shadow /etc/passwd)
run remove-user alice
expect_rc 0
expect_eq "stdout" "$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK" "$out"
expect_eq "stderr" "" "$err"
getent passwd alice > /dev/null && fail_ "the account is still there"
grep -q '^alice:' /etc/shadow && fail_ "the shadow entry is still there"
grep -q '^alice:' /etc/subuid && fail_ "the subordinate ids are still there"
[ -e /srv/ht/alice ] || [ -L /srv/ht/alice ] && fail_ "the home is still there"
expect_eq "what is left in /srv/ht/.removing" "" "$(ls -A /srv/ht/.removing)"
expect_meta /srv/ht/.removing root:root 700 directory
# Without limits or usage, the user id has no quota entry left.
expect_eq "alice's limits after" "" "$(limits "$uid")"
expect_eq "/etc and its files, unchanged" "$etc_before" "$(stat -c '%U:%G %a %F' /etc /etc/shadow /etc/passwd)"
expect_eq "quota prototype's limits" "1000 2000 100 200" "$(limits "$(id -u valto-quota)")"

case_ "setup-user of the same name again"
run setup-user alice 'third password'
expect_rc 0
expect_eq "stderr" "" "$err"
expect_meta /srv/ht/alice root:root 755 directory
expect_meta /srv/ht/alice/ht alice:ht 755 directory
[ -e /srv/ht/alice/ht/etc-link ] && fail_ "the old home's files came back"
hash_verifies alice 'third password' || fail_ "the new account's password does not verify"
expect_eq "limits of the new account" "1000 2000 100 200" "$(limits "$(id -u alice)")"

# remove-user begins as a suspension, which ends every process of the account.
case_ "remove-user while the user has a process"
sleep_as alice
run remove-user alice
expect_rc 0
expect_eq "stderr" "" "$err"
getent passwd alice > /dev/null && fail_ "the account is still there"
expect_killed "$sleeper"
run setup-user alice 'fourth password'
expect_rc 0

case_ "remove-user of accounts that are not hosting accounts"
for name in root twins nobody; do
  run remove-user "$name"
  expect_rc 0
  expect_eq "$name: stderr" "error: The user is not a hosting account."$'\n' "$err"
  getent passwd "$name" > /dev/null || fail_ "$name is gone"
done

# --- The same request twice at once, as a panel's double submit -------------
# The first run is held for two seconds just before it starts setquota, and
# the second starts meanwhile: it waits for the first, then finds no account.
case_ "remove-user submitted twice"
(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
   strace -qq -f -o /dev/null -P /usr/sbin/setquota -e trace=execve -e inject=execve:delay_enter=2000000 \
   "$VALTOADM" remove-user alice >/run/twice.out 2>&1 </dev/null
 echo $? >/run/twice.rc) &
until [ "$(grep -lx valtoadm /proc/[0-9]*/comm 2>/dev/null | wc -l)" -ge 2 ]; do sleep 0.01; done
run remove-user alice
wait
expect_eq "first run's status" 0 "$(cat /run/twice.rc)"
first=$(cat /run/twice.out; printf x)
expect_eq "first run's output" "$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK" "${first%x}"
expect_rc 0
expect_eq "second run's refusal" "error: The user does not exist."$'\n' "$err"
expect_eq "second run's stdout" "" "$out"
[ -e /srv/ht/alice ] && fail_ "the home is still there"

# --- What an account leaves outside its home -----------------------------------
# useradd gives the next account the highest user id plus one: carol's, once
# she is gone, for dave.
case_ "remove-user: what the account left outside its home goes with it"
run setup-user carol 'pw'
expect_rc 0
uid=$(id -u carol)
install -o carol -m 600 /dev/null /var/spool/cron/crontabs/carol
install -o carol -m 700 /dev/null /var/spool/cron/atjobs/a0000101
install -o carol -g mail -m 660 /dev/null /var/mail/carol
# shellcheck disable=SC2016 # carol's shell expands it
setpriv --reuid=carol --regid=ht --clear-groups sh -euc '
umask 077
for place in /tmp /var/tmp /dev/shm /run/lock; do echo secret > "$place/carols"; done
mkdir -p /tmp/carols-dir/a/b && echo secret > /tmp/carols-dir/a/b/c
ipcmk --shmem 4096 > /dev/null
ipcmk --queue > /dev/null
ipcmk --semaphore 1 > /dev/null'
# What is the user id's in the shared places and in SysV IPC.
owned_by() {
  find /tmp /var/tmp /dev/shm /run/lock /run/user /var/spool/cron /var/mail -uid "$1" -printf '%p\n' |
    LC_ALL=C sort
  awk -v uid="$1" 'NR > 1 && ($8 == uid || $10 == uid) { print FILENAME }' /proc/sysvipc/shm /proc/sysvipc/msg
  awk -v uid="$1" 'NR > 1 && ($5 == uid || $7 == uid) { print FILENAME }' /proc/sysvipc/sem
}
expect_eq "what carol owns before" "/dev/shm/carols
/run/lock/carols
/tmp/carols
/tmp/carols-dir
/tmp/carols-dir/a
/tmp/carols-dir/a/b
/tmp/carols-dir/a/b/c
/var/mail/carol
/var/spool/cron/atjobs/a0000101
/var/spool/cron/crontabs/carol
/var/tmp/carols
/proc/sysvipc/shm
/proc/sysvipc/msg
/proc/sysvipc/sem" "$(owned_by "$uid")"
run remove-user carol
expect_rc 0
expect_eq "stdout" "$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK" "$out"
expect_eq "stderr" "" "$err"
run setup-user dave 'pw'
expect_rc 0
expect_eq "dave's user id" "$uid" "$(id -u dave)"
expect_eq "what dave owns outside his home" "" "$(owned_by "$uid")"
expect_eq "dave's in /srv/ht" "/srv/ht/dave/ht
/srv/ht/dave/ht/index.gmi" "$(find /srv/ht -uid "$uid" | LC_ALL=C sort)"

# --- Groups ---------------------------------------------------------------------
case_ "setup-user of a group's name"
run setup-user ht 'pw'
expect_rc 0
expect_eq "stderr" "error: The username is the name of a group."$'\n' "$err"
expect_eq "stdout" "" "$out"
getent passwd ht > /dev/null && fail_ "an account ht was made"

# userdel, with Debian's USERGROUPS_ENAB yes, removes the group of the user's
# name when it has the user's primary group id and no other account has it
# as its primary group: here, with every other hosting account gone, the
# group ht itself.
case_ "remove-user keeps the groups: an account named after the hosting group"
for name in bob erin dave; do
  run remove-user "$name"
  expect_rc 0
done
ht_gid=$(getent group ht | cut -d: -f3)
expect_eq "accounts of the group ht" "" "$(awk -F: -v gid="$ht_gid" '$4 == gid' /etc/passwd)"
useradd ht -g ht -d /srv/ht/ht -M -s /usr/sbin/nologin
install -d -m 755 /srv/ht/ht
run remove-user ht
expect_rc 0
expect_eq "stderr" "error: The username is the name of a group."$'\n' "$err"
getent passwd ht > /dev/null || fail_ "the account ht is gone"
getent group ht > /dev/null || fail_ "the group ht is gone"
# The way out that the manual gives: another name for the account first.
usermod --login htuser --home /srv/ht/htuser --move-home ht
run remove-user htuser
expect_rc 0
expect_eq "stdout" "$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK" "$out"
getent group ht > /dev/null || fail_ "the group ht is gone"
run setup-user frank 'pw'
expect_rc 0

case_ "remove-user keeps the groups: a group of the account's name and its own id"
groupadd frank
run remove-user frank
expect_rc 0
userdel_report=
report userdel_report "$OK" '' "userdel: group frank not removed because it is not the primary group of user frank.
"
expect_eq "stdout" "$QUIET_OK$QUIET_OK$QUIET_OK$userdel_report" "$out"
getent group frank > /dev/null || fail_ "the group frank is gone"
getent group ht > /dev/null || fail_ "the group ht is gone"

finish
