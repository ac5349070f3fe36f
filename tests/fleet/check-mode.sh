#!/bin/bash
# ansible-playbook --check with the collection's example playbook on one
# host: it changes nothing and reports what a run would change, through
# prepare-host --dry-run. On a fresh host and on one whose layout a real run
# would mend it reports the changes and leaves the host as it was; on a host
# in shape it reports none.
#
# Each run is the example and then the collection's integration target
# check_mode (site for the real runs), which checks with Ansible's
# assertions what the role and the module returned (scenario.yml); this
# script checks the run's status and recap and the host's own state.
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

# dry RUN [LINE]: a check mode run that changes nothing, and, with LINE,
# reports that the layout would change with a line that begins so among
# prepare-host's.
dry() {
  local before expected='{"check_mode_pending": false}'
  [ $# = 1 ] || expected="{\"check_mode_pending\": true, \"check_mode_line\": $(json_string "$2")}"
  before=$(state)
  playbook "$1" check_mode "$expected" --check
  expect_eq "status" 0 "$played"
  checked "$1" fleet-a
  [ $# = 1 ] || expect_eq "prepare-host's lines shown" ok \
    "$(result "$1" status fleet-a "Show what prepare-host changed or would change")"
  expect_eq "the host" "$before" "$(state)"
}

# real RUN PREPARED: a real run, prepare-host changing the host or not, with
# the requests carried out on the first and found done afterwards.
real() {
  local requests='"site_laid_out": ["fleet-a"], "site_unchanged": []'
  [ "$1" = real ] || requests='"site_laid_out": [], "site_unchanged": ["fleet-a"]'
  playbook "$1" site "{\"site_prepared\": $2, $requests, \"site_stopped\": {}}"
  expect_eq "status" 0 "$played"
  checked "$1" fleet-a
}

case_ "fresh host"
dry dry-fresh "changed: "

case_ "real run"
real real '["fleet-a"]'
expect_eq "twins' TLS directory" "root:root 755" "$(inbox "$b" stat -c '%U:%G %a' $tls)"

case_ "host in shape"
dry dry-intact
expect_match "stats" "ok=[1-9][0-9]* changed=0 failures=0 unreachable=0" "$(result dry-intact stats fleet-a)"

case_ "a layout that a real run mends"
inbox "$b" chmod 775 $tls
dry dry-loose "changed: $tls: root:root, mode 755"
expect_eq "twins' TLS directory" "root:root 775" "$(inbox "$b" stat -c '%U:%G %a' $tls)"
real mend '["fleet-a"]'
expect_eq "twins' TLS directory" "root:root 755" "$(inbox "$b" stat -c '%U:%G %a' $tls)"

show_logs dry-fresh real dry-intact dry-loose mend
finish
