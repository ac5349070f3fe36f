#!/bin/bash
# setup-user through the panel on a live host: the account, its password,
# its home and quota, and no trace of the password in the real journal; the
# environment a tool gets through the shipped sudo rules, with none of the
# panel's variables and no word of a split password, and what /proc shows of
# valtoadm meanwhile.
# Then what the panel cannot do: an argument valtoadm refuses, and requests
# that the sudo rules deny before anything runs.
source "$(dirname "$0")/lib.sh"

box=$(box_name accounts)
provision "$box"
panel_up "$box"

# A password no log line would carry by chance.
password="Tr0ub4dor&3-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

case_ "setup-user"
panel "$box" setup-user alice "$password"
expect_eq "the page runs as" php-valto "$p_user"
expect_eq "status" 0 "$p_status"
expect_eq "stderr" "" "$p_stderr"
expect_contains "useradd's report" "$OK_REPORT" "$p_stdout"
expect_contains "password hand-off" "sent username:password to chpasswd" "$p_stdout"
expect_lacks "stdout" "$password" "$p_stdout"
IFS=: read -r name _ uid _ _ home shell <<< "$(inbox "$box" getent passwd alice)"
expect_eq "account" "alice /srv/ht/alice /usr/sbin/nologin" "$name $home $shell"
expect_match "uid" '[0-9]+' "$uid"
expect_eq "primary group" ht "$(inbox "$box" id -gn alice)"
# shellcheck disable=SC2016 # Python's text, not the shell's
expect_eq "password verifies against the shadow hash" yes "$(inbox "$box" /usr/bin/python3 -W ignore -c '
import crypt, spwd, sys
h = spwd.getspnam("alice").sp_pwdp
print("yes" if h.startswith("$y$") and crypt.crypt(sys.argv[1], h) == h else "no: " + h[:4])' "$password")"
expect_eq "home and the skeleton's files" "/srv/ht/alice root:root 755
/srv/ht/alice/ht alice:ht 755
/srv/ht/alice/ht/index.gmi alice:ht 644" \
  "$(inbox "$box" find /srv/ht/alice -printf '%p %u:%g %m\n' | sort)"
expect_eq "quota limits are valto-quota's" \
  "$(inbox "$box" repquota -u -v -O csv /srv/ht | awk -F, '$1 == "valto-quota" { print $5, $6, $9, $10 }')" \
  "$(inbox "$box" repquota -u -v -O csv /srv/ht | awk -F, '$1 == "alice" { print $5, $6, $9, $10 }')"

case_ "the panel's environment and a split password stay out of the tools"
# The panel passes the password as two words; the first is the password.
word1="Sec-${password:12}" word2="ret-tail-${password:12}"
caller_env=()
for name in DISPLAY XAUTHORITY KRB5CCNAME PS1 PS2 LS_COLORS HOSTNAME LANGUAGE LC_ALL \
  LC_MESSAGES TERM COLORTERM VALTOADM_PANEL_OWN; do
  caller_env+=(--env "$name=caller-$name")
done
caller_env+=(--env PATH=/caller/bin:/usr/bin:/bin --env LANG=caller_XX.UTF-8 --env TZ=CALLER0)
# shellcheck disable=SC2016 # the box's shell expands it
inbox "$box" sh -c 'mv /usr/sbin/edquota /usr/sbin/edquota.real && install -m 755 "$1" /usr/sbin/edquota' \
  sh "$BOX_TESTS/panel/env-probe" || fail_ "cannot put the probe in place of edquota"
panel "$box" "${caller_env[@]}" setup-user dave "$word1" "$word2"
inbox "$box" mv /usr/sbin/edquota.real /usr/sbin/edquota
expect_eq "status" 0 "$p_status"
expect_eq "stderr" "" "$p_stderr"
tool_env=$(inbox "$box" sh -c 'tr "\0" "\n" < /run/valtoadm-probe/tool.environ')
expect_eq "the variables the tool gets" \
  "HOME LOGNAME MAIL PATH SHELL SUDO_COMMAND SUDO_GID SUDO_UID SUDO_USER TERM USER" \
  "$(printf '%s\n' "$tool_env" | cut -d= -f1 | sort | xargs)"
expect_lacks "a value of the panel's" "caller" "$tool_env"
expect_contains "SUDO_COMMAND without the password" \
  $'\nSUDO_COMMAND=/usr/sbin/valtoadm setup-user dave \n' $'\n'"$tool_env"$'\n'
for what in tool.environ parent.environ parent.cmdline; do
  for word in "$word1" "$word2"; do
    inbox "$box" grep -aqF -- "$word" "/run/valtoadm-probe/$what" &&
      fail_ "$what holds a word of the password"
  done
done

case_ "valtoadm records who did what"
# set-password's password comes on standard input, and is searched for below too.
second="N3w-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
panel "$box" --stdin "$second"$'\n' set-password alice
expect_eq "status" 0 "$p_status"
inbox "$box" journalctl --sync
expect_eq "alice's history" "setup-user alice by php-valto: started
setup-user alice by php-valto: done
set-password alice by php-valto: started
set-password alice by php-valto: done" \
  "$(inbox "$box" journalctl -b --no-pager -o cat SYSLOG_IDENTIFIER=valtoadm VALTOADM_USER=alice)"
expect_eq "the caller's user id" "$(inbox "$box" id -u php-valto)" \
  "$(inbox "$box" journalctl -b --no-pager -o cat --output-fields=VALTOADM_CALLER_UID -n 1 \
       SYSLOG_IDENTIFIER=valtoadm VALTOADM_REQUEST=set-password | tail -n 1)"

case_ "the password is nowhere in the journal"
inbox "$box" journalctl --sync
journal=$(inbox "$box" sh -c 'journalctl -b -o export --no-pager; cat /run/log/journal/*/* /var/log/journal/*/* 2>/dev/null' | wc -c)
[ "$journal" -gt 10000 ] || fail_ "the journal holds almost nothing ($journal bytes): nothing to search"
expect_contains "the journal saw the account made" "new user: name=alice" \
  "$(inbox "$box" journalctl -b --no-pager -o cat)"
for form in "$password" "$(printf '%s' "$password" | base64)" "${password:0:12}" "$word1" "$word2" "$second"; do
  # shellcheck disable=SC2016 # the box's shell expands it
  inbox "$box" sh -c 'journalctl -b -o export --no-pager | grep -aqF -- "$1" ||
    grep -raqF -- "$1" /run/log/journal /var/log/journal /var/log' sh "$form" &&
    fail_ "the journal or /var/log holds the password (as '$form')"
done

case_ "a refused argument"
panel "$box" setup-user bob "$(printf 'x%.0s' $(seq 1024))"
expect_eq "status" 0 "$p_status"
expect_eq "stderr" "error: The password must be shorter than 1024 characters."$'\n' "$p_stderr"
expect_eq "stdout" "" "$p_stdout"
inbox "$box" getent passwd bob > /dev/null && fail_ "bob was made"

case_ "requests the sudo rules deny"
expect_sudo_denies "$box" <<'LIST'
upper-case user name|setup-user Carol secret
user name with a digit|export-tor alice2 blog
path in a domain|gemini-new-certificate ../../etc/passwd
extra argument|reload-nginx now
subcommand outside the rules|frobnicate
LIST
inbox "$box" getent passwd Carol > /dev/null && fail_ "Carol was made"
expect_lacks "no account tool ran for Carol" "Carol" "$(inbox "$box" journalctl -b --no-pager -o cat -t useradd)"

finish
