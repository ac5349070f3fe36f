#!/bin/bash
# setup-user with the host's real edquota as well (run the sandbox with
# --real /usr/sbin/edquota): first on a machine without any quota-enabled
# filesystem, then with /srv/ht on a small ext4 image mounted with usrquota,
# where edquota really copies valto-quota's limits and really fails once
# that account is gone. edquota reports every failure seen on its standard
# error and exits 0 all the same: such a setup-user is not carried out.
# Usage, inside tools/sandbox: setup-user-quota.sh VALTOADM
# Exits 77 (skipped) when no loop device can be had for the image.
source "$(dirname "$0")/lib.sh"

until_edquota="${QUIET_OK}sent username:password to chpasswd
chpasswd responded with:
${QUIET_OK}${QUIET_OK}"

QUOTA_FAILED='valtoadm: fatal: assertion failed: output\.status\.success\(\) and output\.stderr\.is_empty\(\)'"$FATAL_AT"

# --- No quota-enabled filesystem: edquota says so and still exits 0 ---------
case_ "setup-user without quota filesystems"
if no_quota_filesystem; then
  run setup-user bob 'pass word'
  expect_rc 101
  report want "$OK" '' $'No filesystems with quota detected.\n'
  expect_eq "stdout" "$until_edquota$want" "$out"
  expect_match "stderr" "$QUOTA_FAILED"$'\n' "$err"
fi

# --- /srv/ht on a filesystem with user quotas --------------------------------
quota_image

case_ "setup-user copies the quota"
expect_eq "prototype's limits" "1000 2000 100 200" "$(limits "$(id -u valto-quota)")"
run setup-user alice 'pass word'
expect_rc 0
expect_eq "stdout" "$until_edquota$QUIET_OK" "$out"
expect_eq "stderr" "" "$err"
expect_eq "alice's limits" "1000 2000 100 200" "$(limits "$(id -u alice)")"
expect_meta /srv/ht/alice root:root 755 directory

# A quota file that edquota cannot open is a message and exit status 0 too.
case_ "setup-user when the quota file is gone"
mv /srv/ht/aquota.user /run/aquota.user.kept
run setup-user dave 'pass word'
expect_rc 101
report want "$OK" '' $'edquota: Cannot open quotafile /srv/ht/aquota.user: No such file or directory\nNo filesystems with quota detected.\n'
expect_eq "stdout" "$until_edquota$want" "$out"
expect_match "stderr" "$QUOTA_FAILED"$'\n' "$err"
mv /run/aquota.user.kept /srv/ht/aquota.user

# Without it edquota would fail after useradd had made the account: the
# request stops before its first step instead.
case_ "setup-user when the quota prototype is missing"
userdel valto-quota
run setup-user carol 'pass word'
expect_rc 101
expect_eq "stdout" "" "$out"
expect_match "stderr" "valtoadm: fatal: account valto-quota: no such account; fix: useradd .* valto-quota, or run prepare-host \\[src/[a-z_/]+\\.cpp:[0-9]+:[0-9]+\\]"$'\n' "$err"
getent passwd carol > /dev/null && fail_ "carol's account was made"
[ -e /srv/ht/carol ] && fail_ "carol's home was made"

finish
