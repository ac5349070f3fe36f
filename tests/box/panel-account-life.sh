#!/bin/bash
# An account's life through the panel on a live host: setup-user, a new
# password with set-password (sent on standard input, in no log), then
# remove-user (account, home and quota gone, setup-user of the name works
# again); and what remove-user and set-password refuse or sudo denies.
# shellcheck disable=SC2154 # panel() sets the p_ variables
source "$(dirname "$0")/lib.sh"

box=$(box_name life)
provision "$box"
panel_up "$box"

# Passwords no log line would carry by chance.
random() { od -An -N6 -tx1 /dev/urandom | tr -d ' \n'; }
first="Tr0ub4dor&3-$(random)"
second="n3w:pass word-$(random)"

SENT="sent username:password to chpasswd
chpasswd responded with:
"

# verifies USER PASSWORD: yes when the shadow hash is yescrypt and verifies.
verifies() {
  # shellcheck disable=SC2016 # the hash's "$y$" is Python's to read
  inbox "$box" /usr/bin/python3 -W ignore -c '
import crypt, spwd, sys
h = spwd.getspnam(sys.argv[1]).sp_pwdp
print("yes" if h.startswith("$y$") and crypt.crypt(sys.argv[2], h) == h else "no")' "$1" "$2"
}

# limits UID: valto-quota's kind of limits on /srv/ht for a user id; nothing
# when it has no quota entry.
limits() {
  inbox "$box" repquota -u -v -n -O csv /srv/ht | awk -F, -v id="#$1" '$1 == id { print $5, $6, $9, $10 }'
}

case_ "setup-user, then set-password"
panel "$box" setup-user alice "$first"
expect_eq "setup-user's status" 0 "$p_status"
panel "$box" --stdin "$second"$'\n' set-password alice
expect_eq "the page runs as" php-valto "$p_user"
expect_eq "status" 0 "$p_status"
expect_eq "stdout" "$SENT" "$p_stdout"
expect_eq "stderr" "" "$p_stderr"
expect_eq "the new password verifies" yes "$(verifies alice "$second")"
expect_eq "the old one does not" no "$(verifies alice "$first")"

case_ "the new password is nowhere in the journal"
inbox "$box" journalctl --sync
expect_contains "sudo logged the request, without a password" \
  "COMMAND=/usr/sbin/valtoadm set-password alice" "$(inbox "$box" journalctl -b --no-pager -o cat)"
# shellcheck disable=SC2016 # $1 is the inner shell's
for form in "$second" "$(printf '%s' "$second" | base64)" "${second:0:12}"; do
  inbox "$box" sh -c 'journalctl -b -o export --no-pager | grep -aqF -- "$1" ||
    grep -raqF -- "$1" /run/log/journal /var/log/journal /var/log' sh "$form" &&
    fail_ "the journal or /var/log holds the password (as '$form')"
done

# remove-user begins as a suspension: the account's processes are ended.
case_ "remove-user"
sleeper=$(inbox "$box" sh -c 'setpriv --reuid=alice --regid=ht --clear-groups sleep 600 >/dev/null 2>&1 & echo $!')
uid=$(inbox "$box" id -u alice)
expect_eq "limits before" "$(limits "$(inbox "$box" id -u valto-quota)")" "$(limits "$uid")"
inbox "$box" sh -euc 'cd /srv/ht/alice/ht
  setpriv --reuid=alice --regid=ht --clear-groups sh -euc "ln -s /etc etc; ln -s /etc/shadow shadow; mkdir -p blog a/b/c"
  install -o php-valto -g ht -m 440 /dev/null blog/hostname'
etc_before=$(inbox "$box" stat -c '%U:%G %a %F' /etc /etc/shadow)
panel "$box" remove-user alice
expect_eq "status" 0 "$p_status"
expect_eq "stdout" "$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK" "$p_stdout"
inbox "$box" kill -0 "$sleeper" 2>/dev/null && fail_ "the user's process still runs"
expect_eq "stderr" "" "$p_stderr"
inbox "$box" getent passwd alice > /dev/null && fail_ "the account is still there"
inbox "$box" test -e /srv/ht/alice && fail_ "the home is still there"
expect_eq "what is left of removed homes" "" "$(inbox "$box" ls -A /srv/ht/.removing)"
expect_eq "the quota is gone" "" "$(limits "$uid")"
expect_eq "/etc and /etc/shadow, unchanged" "$etc_before" "$(inbox "$box" stat -c '%U:%G %a %F' /etc /etc/shadow)"

case_ "setup-user of the same name again"
panel "$box" setup-user alice "$first"
expect_eq "status" 0 "$p_status"
expect_eq "stderr" "" "$p_stderr"
expect_eq "home and the skeleton's files" "/srv/ht/alice root:root 755
/srv/ht/alice/ht alice:ht 755
/srv/ht/alice/ht/index.gmi alice:ht 644" \
  "$(inbox "$box" find /srv/ht/alice -printf '%p %u:%g %m\n' | sort)"
expect_eq "the password verifies" yes "$(verifies alice "$first")"
expect_eq "quota limits are valto-quota's" "$(limits "$(inbox "$box" id -u valto-quota)")" \
  "$(limits "$(inbox "$box" id -u alice)")"

case_ "accounts that are not hosting accounts"
while IFS='|' read -r name refusal; do
  panel "$box" remove-user "$name"
  expect_eq "remove-user $name: status" 0 "$p_status"
  expect_eq "remove-user $name: refusal" "error: $refusal"$'\n' "$p_stderr"
  expect_eq "remove-user $name: stdout" "" "$p_stdout"
  panel "$box" --stdin "pw" set-password "$name"
  expect_eq "set-password $name: refusal" "error: $refusal"$'\n' "$p_stderr"
done <<'LIST'
root|The user is not a hosting account.
twins|The user is not a hosting account.
nobody|The user is not a hosting account.
nosuchuser|The user does not exist.
LIST
for name in root twins nobody; do
  inbox "$box" getent passwd "$name" > /dev/null || fail_ "$name is gone"
done

case_ "requests the sudo rules deny"
expect_sudo_denies "$box" <<'LIST'
a password on the command line|set-password alice secret
upper-case user name|remove-user Alice
a service account's name|remove-user php-valto
two names|remove-user alice bob
LIST
inbox "$box" getent passwd alice > /dev/null || fail_ "alice is gone"

finish
