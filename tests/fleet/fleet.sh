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
#
# Each run is the example and then the collection's integration target site
# or account_life (scenario.yml), which checks with Ansible's assertions
# what the module and the role returned; this script breaks and mends the
# hosts, and checks what only the outside can: the run's status and recap,
# and each host's own state, through tools/box run.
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
# the requests carried out (the target site checked their results).
laid_out() {
  local host=$1 run=$2 b=${box[$1]}
  expect_match "$host: stats" "ok=[0-9]+ changed=[1-9][0-9]* failures=0 unreachable=0" "$(result "$run" stats "$host")"
  checked "$run" "$host"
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

# unchanged HOST RUN: RUN changed nothing on HOST (the target site checked
# that the requests found all done).
unchanged() {
  expect_match "$1: stats" "ok=[1-9][0-9]* changed=0 failures=0 unreachable=0" "$(result "$2" stats "$1")"
  expect_eq "$1: changed tasks" "" "$(result "$2" changed "$1")"
  checked "$2" "$1"
}

# site RUN PREPARED LAID_OUT UNCHANGED [STOPPED]: examples/site.yml, checked
# by the target site: the hosts where prepare-host changes something, those
# where the requests are carried out, those where they find all done (JSON
# lists), and the hosts that stop at check with their rows (a JSON object).
site() {
  local stopped=${5:-'{}'}
  playbook "$1" site \
    "{\"site_prepared\": $2, \"site_laid_out\": $3, \"site_unchanged\": $4, \"site_stopped\": $stopped}"
}

case_ "first run: fleet-c broken"
site first '["fleet-a", "fleet-b", "fleet-c"]' '["fleet-a", "fleet-b"]' '[]' \
  "{\"fleet-c\": $(json_string "$stray_row")}"
expect_eq "status (a host failed)" 2 "$played" || { show_logs first; finish; }
for host in fleet-a fleet-b; do laid_out "$host" first; done
expect_match "fleet-c: stats" "ok=[0-9]+ changed=[0-9]+ failures=1 unreachable=0" "$(result first stats fleet-c)"
expect_eq "fleet-c: fails at check" failed "$(result first status fleet-c "Run valtoadm check")"
expect_eq "fleet-c: its row, as the target read it" ok \
  "$(result first status fleet-a "Check the hosts that stopped at valtoadm check")"
inbox "${box[fleet-c]}" getent passwd alice > /dev/null && fail_ "fleet-c: alice exists"
expect_lacks "the report" "$FLEET_PASSWORD" "$(cat "$work/first.json" "$work/first.log")"

case_ "second run: fleet-c mended"
inbox "${box[fleet-c]}" rm $tls/old.example.key
site second '[]' '["fleet-c"]' '["fleet-a", "fleet-b"]'
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b; do unchanged "$host" second; done
laid_out fleet-c second

case_ "third run: nothing to change"
site third '[]' '[]' '["fleet-a", "fleet-b", "fleet-c"]'
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b fleet-c; do unchanged "$host" third; done

# life RUN SUSPENDED AGAIN QUOTA: the example account-life.yml, alice
# suspended or not, with 2048 MiB (prepare-host gave her valto-quota's
# 1024), checked by the target account_life: whether she was so already,
# whether her block limit changes.
life() {
  PLAYBOOK=account-life.yml playbook "$1" account_life \
    "{\"account_life_again\": $3, \"account_life_quota\": $4}" \
    -e "valto_account_suspended=$2" -e valto_account_quota=2048
}

# account HOST MODE: alice's home's mode, whether her password is locked.
account() {
  # shellcheck disable=SC2016 # the box's shell expands them
  expect_eq "$1: the home, the password" "$2" \
    "$(inbox "${box[$1]}" sh -c 'echo $(stat -c %a /srv/ht/alice) $(getent shadow alice | cut -d: -f2 | cut -c1)')"
}

# life_again RUN: a second run changed nothing.
life_again() {
  local host
  expect_eq "status" 0 "$played"
  for host in fleet-a fleet-b fleet-c; do
    expect_match "$host: stats" "ok=[1-9][0-9]* changed=0 failures=0 unreachable=0" "$(result "$1" stats "$host")"
    checked "$1" "$host"
  done
}

case_ "account life: suspended, then again"
life suspend true false true
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b fleet-c; do
  checked suspend "$host"
  account "$host" "700 !"
done
life suspend-again true true false
life_again suspend-again

case_ "account life: resumed, then again"
life resume false false false
expect_eq "status" 0 "$played"
for host in fleet-a fleet-b fleet-c; do
  checked resume "$host"
  account "$host" "755 \$"
done
life resume-again false true false
life_again resume-again

show_logs first second third suspend suspend-again resume resume-again
finish
