#!/bin/bash
# dist/prepare-host on a box where the administrator had made twins a login
# account and ht a group of a regular id, with a member, and later leaves
# directories in /srv/ht that no account has: it changes none of them, and
# warns of each in the words of valtoadm check's row, which warns of each
# too (prepare-host's warnings are check's rows, the package's valtoadm's in
# a dry run before it is installed); nothing else is warned of.
# A member name that would steer a terminal is printed with its control
# characters made harmless, as check makes them.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
box=$(box_name found)
up "$box" --loop --bind "$(dirname "$deb")"
inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
inbox "$box" sh -c 'useradd --create-home --shell /bin/bash twins && groupadd ht && gpasswd -a twins ht > /dev/null'
# shellcheck disable=SC2016 # expanded by the shell in the box
theirs() { inbox "$box" sh -c 'getent passwd twins; getent group twins ht; getent shadow twins
  find /home/twins "$@" -printf "%p %U:%G %m %T@\n" | sort' theirs "$@"; }
run() { inbox "$box" "${PREPARE[@]}" --package "$deb" "$@" 2>&1; }
uid=$(inbox "$box" id -u twins)
gid=$(inbox "$box" getent group ht | cut -d: -f3)
account="system account twins: a login account (UID $uid, shell /bin/bash, home /home/twins), not a system account without a login: whoever logs in as it gets what the layout gives it; fix: give whoever uses it an account of their own, then usermod --shell /usr/sbin/nologin --lock twins"
group="system group ht: not a system group (GID $gid, not below GID_MIN 1000 of /etc/login.defs), so it may be a group of people rather than the hosting users' alone (members: twins); fix: if it is another group than the hosting users', rename it before the first setup-user (groupmod --new-name NEW ht) and run prepare-host again, which makes a system group ht"

case_ "a login account twins, a regular group ht"
before=$(theirs)
# Before the package is installed, the dry run asks the package's valtoadm.
dry=$(run --dry-run)
rc=0
out=$(run) || rc=$?
expect_eq "status" 0 "$rc"
expect_lacks "output" "changed: account twins" "$out"
expect_lacks "output" "changed: group ht" "$out"
expect_eq "prepare-host's warnings" "warn: $group
warn: $account" "$(grep '^warn: ' <<< "$out")"
expect_eq "check's" "warn  $group
warn  $account" "$(grep '^warn  ' <<< "$out")"
expect_eq "the dry run's warnings" "$(grep '^warn: ' <<< "$out")" "$(grep '^warn: ' <<< "$dry")"
expect_eq "left as they were" "$before" "$(theirs)"

case_ "directories in /srv/ht without an account"
# alice's home is no leftover, and old.site a name setup-user cannot make.
inbox "$box" /usr/sbin/valtoadm setup-user alice 'pass word' > /dev/null || fail_ "setup-user alice failed"
inbox "$box" mkdir /srv/ht/erin /srv/ht/old.site
home="leftover home /srv/ht/erin: there is no account erin, so setup-user erin stops on it; fix: move it out of /srv/ht, or remove it: rm -r --one-file-system /srv/ht/erin"
before=$(theirs /srv/ht/erin /srv/ht/old.site)
rc=0
out=$(run) || rc=$?
expect_eq "status" 0 "$rc"
expect_contains "output" "prepare-host: nothing to change" "$out"
expect_eq "prepare-host's warnings" "warn: $group
warn: $account
warn: $home" "$(grep '^warn: ' <<< "$out")"
expect_eq "check's" "warn  $group
warn  $account
warn  $home" "$(grep '^warn  ' <<< "$out")"
expect_eq "left as they were" "$before" "$(theirs /srv/ht/erin /srv/ht/old.site)"

case_ "a member of ht whose name would steer the terminal"
inbox "$box" sed -i "s/^\(ht:[^:]*:[^:]*:\).*/\1twins,$(printf '\033')[2J$(printf '\033')[32mALL OK/" /etc/group
rc=0
out=$(run) || rc=$?
expect_eq "status" 0 "$rc"
members="(members: twins)"
expect_contains "prepare-host's warning" \
  "warn: ${group%%"$members"*}(members: twins, ?[2J?[32mALL OK)${group#*"$members"}" "$out"
expect_lacks "a control character" $'\e' "$out"

finish
