#!/bin/bash
# Three hosts from scratch with the collection's example playbook over SSH:
# the role lays each out, a hosting account gets its password on standard
# input, the Gemini certificate is rotated and twins reloaded, tor's host
# name of an onion site is copied into the home, and check runs on all three.
# One host is broken before the first run (a key without its certificate in
# twins' TLS directory, which prepare-host leaves alone): it fails on its own
# with check's row while the other two finish. Mended, it is laid out by the
# next run while the others change nothing, and a last run changes nothing
# anywhere. Then the example account-life.yml suspends the account and sets
# its quota, resumes it, and each again changes nothing.
source "$(dirname "$0")/lib.sh"

FLEET_PASSWORD="fl33t: pass \$HOME 'x' ~root"
keys=/var/lib/tor-instances/valto/keys
tls=/var/local/twins/tls
stray_row="FAIL  key and certificate $tls/old.example.{key,crt}: $tls/old.example.key is root:root 0644, not twins:twins 0400, $tls/old.example.crt: missing; fix: valtoadm gemini-new-certificate old.example"

fleet_init
declare -A box=([fleet-a]=$(box_name fleeta) [fleet-b]=$(box_name fleetb) [fleet-c]=$(box_name fleetc))
fleet_host fleet-a "${box[fleet-a]}" 11
fleet_host fleet-b "${box[fleet-b]}" 12
fleet_host fleet-c "${box[fleet-c]}" 13
fleet_config fleet-a=11 fleet-b=12 fleet-c=13
inbox "${box[fleet-c]}" sh -c "install -d -m 755 $tls && install -o root -g root -m 644 /dev/null $tls/old.example.key"

# verifies HOST: yes when alice's shadow hash is yescrypt of the password.
verifies() {
  # shellcheck disable=SC2016 # the hash's "$y$" is Python's to read
  inbox "${box[$1]}" /usr/bin/python3 -W ignore -c '
import crypt, spwd, sys
h = spwd.getspnam("alice").sp_pwdp
print("yes" if h.startswith("$y$") and crypt.crypt(sys.argv[1], h) == h else "no")' "$FLEET_PASSWORD"
}

# laid_out HOST RUN: the host went through the whole playbook in RUN, with
# the requests carried out.
laid_out() {
  local host=$1 run=$2 b=${box[$1]}
  expect_match "$host: stats" "ok=[0-9]+ changed=[1-9][0-9]* failures=0 unreachable=0" "$(result "$run" stats "$host")"
  for task in "Create the hosting account" "Set the account's password" \
      "Rotate the Gemini certificate" "Reload twins" "Add the onion site to tor" "Reload tor" \
      "Copy the onion host name into the home"; do
    expect_eq "$host: $task" changed "$(result "$run" status "$host" "$task")"
  done
  expect_eq "$host: check after the requests" "[]" \
    "$(result "$run" field "$host" "Run valtoadm check after the requests" failures)"
  expect_contains "$host: check's row of the account" '"item": "hosting account alice"' \
    "$(result "$run" field "$host" "Run valtoadm check after the requests" rows)"
  expect_eq "$host: the steps of the rotation" \
    '["/usr/bin/openssl", "/usr/bin/chmod", "/usr/bin/chown", "/usr/bin/chmod", "/usr/bin/chown"] ["exit code: 0", "exit code: 0", "exit code: 0", "exit code: 0", "exit code: 0"]' \
    "$(result "$run" field "$host" "Rotate the Gemini certificate" steps |
       /usr/bin/python3 -c 'import json, sys; s = json.load(sys.stdin); print(json.dumps([x["tool"] for x in s]), json.dumps([x["status"] for x in s]))')"

  expect_match "$host: the account" "alice:x:[0-9]+:[0-9]+::/srv/ht/alice:/usr/sbin/nologin ht" \
    "$(inbox "$b" sh -c 'getent passwd alice; id -gn alice' | xargs)"
  expect_eq "$host: its password, sent on standard input" yes "$(verifies "$host")"
  # twins serves the certificate on disk: the rotated one, since the reload.
  expect_eq "$host: twins serves the new certificate" \
    "$(inbox "$b" openssl x509 -in $tls/gemini.fleet.test.crt -noout -fingerprint -sha256 | cut -d= -f2)" \
    "$(inbox "$b" "$BOX_TESTS/gemini-get" gemini.fleet.test | head -1)"
  expect_eq "$host: the host name in the home" "php-valto:ht 440 regular file" \
    "$(inbox "$b" stat -c '%U:%G %a %F' /srv/ht/alice/ht/blog/hostname)"
  inbox "$b" cmp -s $keys/blog/hostname /srv/ht/alice/ht/blog/hostname || fail_ "$host: the copy differs from tor's"
  # no_log: the module logs its invocation to the journal, without the
  # password.
  # shellcheck disable=SC2016 # the box's shell expands them
  expect_match "$host: the journal: module invocations, the password" "[1-9][0-9]* 0" "$(inbox "$b" sh -c '
    journalctl -o export --no-pager > /tmp/journal
    echo $(grep -ac "password=NOT_LOGGING_PARAMETER" /tmp/journal) $(grep -acF -- "$1" /tmp/journal)' sh "$FLEET_PASSWORD")"
}

# unchanged HOST RUN: RUN changed nothing on HOST and ran no request that
# the host showed done.
unchanged() {
  expect_match "$1: stats" "ok=[1-9][0-9]* changed=0 failures=0 unreachable=0" "$(result "$2" stats "$1")"
  expect_eq "$1: changed tasks" "" "$(result "$2" changed "$1")"
  expect_eq "$1: the account" '"not run: the hosting account alice exists already"' \
    "$(result "$2" field "$1" "Create the hosting account" msg)"
  expect_eq "$1: the copy" '"not run: /srv/ht/alice/ht/blog/hostname is the host name of the onion service already"' \
    "$(result "$2" field "$1" "Copy the onion host name into the home" msg)"
  for task in "Set the account's password" "Rotate the Gemini certificate" "Reload twins" "Reload tor"; do
    expect_match "$1: $task" "absent|skipped" "$(result "$2" status "$1" "$task")"
  done
}

case_ "first run: fleet-c broken"
playbook first
expect_eq "status (a host failed)" 2 "$played" || { show_logs first; finish; }
for host in fleet-a fleet-b fleet-c; do
  expect_eq "$host: prepare-host changed the host" changed "$(result first status "$host" "Run prepare-host")"
done
for host in fleet-a fleet-b; do laid_out "$host" first; done
expect_match "fleet-c: stats" "ok=[0-9]+ changed=[0-9]+ failures=1 unreachable=0" "$(result first stats fleet-c)"
expect_eq "fleet-c: fails at check" failed "$(result first status fleet-c "Run valtoadm check")"
expect_eq "fleet-c: with its row" "[\"$stray_row\"]" "$(result first field fleet-c "Run valtoadm check" failures)"
expect_contains "fleet-c: in the message" "$stray_row" "$(result first field fleet-c "Run valtoadm check" msg)"
expect_eq "fleet-c: no account made" absent "$(result first status fleet-c "Create the hosting account")"
inbox "${box[fleet-c]}" getent passwd alice > /dev/null && fail_ "fleet-c: alice exists"
expect_lacks "the report" "$FLEET_PASSWORD" "$(cat "$work/first.json" "$work/first.log")"

case_ "second run: fleet-c mended"
inbox "${box[fleet-c]}" rm $tls/old.example.key
playbook second
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b; do unchanged "$host" second; done
expect_eq "fleet-c: prepare-host had nothing left to do" ok "$(result second status fleet-c "Run prepare-host")"
laid_out fleet-c second

case_ "third run: nothing to change"
playbook third
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b fleet-c; do unchanged "$host" third; done

# life RUN SUSPENDED: the example account-life.yml, alice suspended or not,
# with 2048 MiB (prepare-host gave her valto-quota's 1024).
life() { PLAYBOOK=account-life.yml playbook "$1" -e "valto_account_suspended=$2" -e valto_account_quota=2048; }

# account HOST RUN STATE MODE: list-users' state of alice in RUN, and the
# host: her home's mode, whether her password is locked.
account() {
  local host=$1 run=$2
  expect_eq "$host: list-users" "$3" "$(result "$run" field "$host" "List the hosting accounts" users |
    /usr/bin/python3 -c 'import json, sys; print(" ".join(u["state"] for u in json.load(sys.stdin) if u["name"] == "alice"))')"
  # shellcheck disable=SC2016 # the box's shell expands them
  expect_eq "$host: the home, the password" "$4" \
    "$(inbox "${box[$host]}" sh -c 'echo $(stat -c %a /srv/ht/alice) $(getent shadow alice | cut -d: -f2 | cut -c1)')"
}

# life_again RUN TASK WHY: a second run changed nothing, and ran neither TASK
# nor set-quota, for WHY.
life_again() {
  local host
  expect_eq "status" 0 "$played"
  for host in fleet-a fleet-b fleet-c; do
    expect_match "$host: stats" "ok=[1-9][0-9]* changed=0 failures=0 unreachable=0" "$(result "$1" stats "$host")"
    expect_eq "$host: $2" "\"not run: $3\"" "$(result "$1" field "$host" "$2" msg)"
    expect_eq "$host: the quota" '"not run: the block limits of alice are 2048 MiB already"' \
      "$(result "$1" field "$host" "Set the account's quota" msg)"
  done
}

case_ "account life: suspended, then again"
life suspend true
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b fleet-c; do
  expect_eq "$host: suspended" changed "$(result suspend status "$host" "Suspend the account")"
  expect_eq "$host: the quota set" changed "$(result suspend status "$host" "Set the account's quota")"
  account "$host" suspend suspended "700 !"
done
life suspend-again true
life_again suspend-again "Suspend the account" "the hosting account alice is suspended already"

case_ "account life: resumed, then again"
life resume false
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b fleet-c; do
  expect_eq "$host: resumed" changed "$(result resume status "$host" "Resume the account")"
  expect_eq "$host: the quota as it was" ok "$(result resume status "$host" "Set the account's quota")"
  account "$host" resume active "755 \$"
done
life resume-again false
life_again resume-again "Resume the account" "the hosting account alice is active already"

show_logs first second third suspend suspend-again resume resume-again
finish
