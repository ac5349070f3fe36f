#!/bin/bash
# ansible-playbook --check with the collection's example playbook on one
# host: it changes nothing and reports what a run would change, through
# prepare-host --dry-run. On a fresh host and on one whose layout a real run
# would mend it reports the changes and leaves the host as it was; on a host
# in shape it reports none.
source "$(dirname "$0")/lib.sh"

if ! "$FLEET_TESTS/../../dist/prepare-host" --help | grep -q -- '--dry-run'; then
  echo "skipped: dist/prepare-host has no --dry-run, which the role's check mode runs" >&2
  exit 77
fi

FLEET_PASSWORD="check mode pass"
tls=/var/local/twins/tls
fleet_init
b=$(box_name fleetdry)
fleet_host fleet-a "$b" 11
fleet_config fleet-a=11

# state: what a run would change on the host, and the role's staging
# directory, which it removes.
state() {
  # shellcheck disable=SC2016 # the box's shell expands them
  inbox "$b" sh -c '
    dpkg-query -W -f="\${Status}\n" valtoadm 2>&1; getent group ht twins; getent passwd twins alice
    stat -c "%n %U:%G %a" /srv/ht /srv/ht/alice /var/local/twins/tls /etc/sudoers.d/valtoadm \
      /etc/tor/instances/valto/torrc /etc/ansible/facts.d 2>&1
    systemctl is-active nginx php8.2-fpm tor@valto twins; findmnt -n /srv/ht
    find /tmp -maxdepth 1 -name "*.valtoadm"'
}

# dry RUN: a check mode run that changes nothing and reports that the
# layout would change, with the line WANT among prepare-host's.
dry() {
  local before
  before=$(state)
  playbook "$1" --check
  expect_eq "status" 0 "$played"
  expect_eq "prepare-host's dry run" changed "$(result "$1" status fleet-a "Run prepare-host")"
  expect_contains "its lines" "\"$2" "$(result "$1" field fleet-a "Show what prepare-host changed or would change" msg)"
  expect_eq "check waits for the layout" skipped "$(result "$1" status fleet-a "Run valtoadm check")"
  expect_eq "the requests wait for it" absent "$(result "$1" status fleet-a "Create the hosting account")"
  expect_eq "the host" "$before" "$(state)"
}

case_ "fresh host"
dry dry-fresh "changed: "

case_ "real run"
playbook real
expect_eq "status" 0 "$played"
expect_eq "twins' TLS directory" "root:root 755" "$(inbox "$b" stat -c '%U:%G %a' $tls)"

case_ "host in shape"
before=$(state)
playbook dry-intact --check
expect_eq "status" 0 "$played"
expect_match "stats" "ok=[1-9][0-9]* changed=0 failures=0 unreachable=0" "$(result dry-intact stats fleet-a)"
expect_eq "check ran" ok "$(result dry-intact status fleet-a "Run valtoadm check")"
expect_eq "the host" "$before" "$(state)"

case_ "a layout that a real run mends"
inbox "$b" chmod 775 $tls
dry dry-loose "changed: $tls: root:root, mode 755"
expect_eq "twins' TLS directory" "root:root 775" "$(inbox "$b" stat -c '%U:%G %a' $tls)"
playbook mend
expect_eq "status" 0 "$played"
expect_eq "mended by the real run" changed "$(result mend status fleet-a "Run prepare-host")"
expect_eq "twins' TLS directory" "root:root 755" "$(inbox "$b" stat -c '%U:%G %a' $tls)"

show_logs dry-fresh real dry-intact dry-loose mend
finish
