# shellcheck shell=bash
# Shared by the fleet tests; sourced, not run.
#
# A fleet is a few boxes (tools/box, through tests/box/lib.sh) driven by
# ansible-playbook over SSH. The test makes a network namespace of its own
# with a bridge and joins each box to it by a veth pair, one end moved into
# the box's namespace: addresses exist only in those namespaces, nothing is
# added to the host's interfaces and no traffic goes anywhere else. Each box
# runs sshd under its own systemd with a host key made for the run, and
# lets in root with a client key made for the run. ansible-playbook runs in
# the test's network namespace, in mount and PID namespaces of its own (a
# tmpfs /tmp, its SSH control sockets there; everything it started ends with
# it), with HOME, its configuration and the collection in the test's work
# directory. Everything is taken down on every way out: the namespace's
# holder ends with the test, which takes the veth pairs with it, and the
# boxes go down (tests/box/reap takes those of a killed test).

source "$(dirname "${BASH_SOURCE[0]}")/../box/lib.sh"

# Python writes no byte code into the source tree (the callback, the module).
export PYTHONDONTWRITEBYTECODE=1
FLEET_TESTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
COLLECTION=$(cd "$FLEET_TESTS/../../dist/ansible" && pwd)
NET=192.0.2  # TEST-NET-1 (RFC 5737): never routed, and here only in our namespaces
holder=
work=
# The status of the last playbook run, for the tests to read.
# shellcheck disable=SC2034
played=0

fleet_cleanup() {
  local rc=$?
  [ -z "$holder" ] || { kill "$holder" 2> /dev/null; wait "$holder" 2> /dev/null; }
  down_all
  [ -z "$work" ] || [ -n "${FLEET_KEEP:-}" ] || rm -rf "$work"
  exit "$rc"
}
trap fleet_cleanup EXIT

# must WHAT COMMAND...: runs COMMAND, or stops the test saying what failed.
must() {
  local what=$1
  shift
  "$@" || { echo "cannot $what: $* failed" >&2; exit 1; }
}

# in_net COMMAND...: COMMAND in the test's network namespace, ended if this
# shell dies.
in_net() { setpriv --pdeathsig KILL -- nsenter --net="/proc/$holder/ns/net" -- "$@"; }

# fleet_init: the work directory (below the build's), the SSH client key and
# the network namespace with its bridge, $NET.1.
fleet_init() {
  work=$(mktemp -d "$PWD/fleet-work.XXXXXX") || exit 1
  chmod 700 "$work"
  mkdir -p "$work/home" "$work/collections/ansible_collections/valto"
  ln -s "$COLLECTION" "$work/collections/ansible_collections/valto/valtoadm"
  must "make the client key" ssh-keygen -q -t ed25519 -N '' -C fleet-client -f "$work/client"
  : > "$work/known_hosts"
  # The holder keeps the namespace; it dies with this shell, and at the
  # latest when the test's time is up.
  setpriv --pdeathsig KILL -- unshare --net -- sleep 1800 &
  holder=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
  done
  must "make the fleet's network" in_net ip link set lo up
  must "make the fleet's network" in_net ip link add fleet0 type bridge
  must "make the fleet's network" in_net ip addr add "$NET.1/24" dev fleet0
  must "make the fleet's network" in_net ip link set fleet0 up
}

# box_netns_pid NAME: a process of the box in the box's own network
# namespace (its systemd units may have others).
box_netns_pid() {
  local ns cg2 pid
  ns=$(inbox "$1" readlink /proc/1/ns/net) || return 1
  cg2=$(findmnt -n -o TARGET -t cgroup2 | head -1)
  while read -r pid; do
    [ "$(readlink "/proc/$pid/ns/net" 2> /dev/null)" = "$ns" ] && { echo "$pid"; return 0; }
  done < <(find "$cg2/valtoadm-box.$1" -name cgroup.procs -exec cat {} +)
  return 1
}

# fleet_host NAME BOX N: boots box BOX as the inventory host NAME at $NET.N,
# on the bridge, with sshd and the local ACME server running.
fleet_host() {
  local name=$1 box=$2 addr=$NET.$3 pid
  up "$box" --loop --bind "$work"
  pid=$(box_netns_pid "$box") || { echo "cannot find the network namespace of box $box" >&2; exit 1; }
  local joining="join box $box to the fleet's network"
  must "$joining" in_net ip link add "fl-$3" type veth peer name "fl-$3-box"
  must "$joining" in_net ip link set "fl-$3" master fleet0 up
  must "$joining" in_net ip link set "fl-$3-box" netns "$pid"
  must "$joining" inbox "$box" ip link set "fl-$3-box" name eth0
  must "$joining" inbox "$box" ip addr add "$addr/24" dev eth0
  must "$joining" inbox "$box" ip link set eth0 up
  must "make a host key" ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$work/host-$name"
  printf '%s %s\n' "$addr" "$(cut -d' ' -f1,2 "$work/host-$name.pub")" >> "$work/known_hosts"
  # Root's shell starts as on a fresh Debian host (the box's root is this
  # machine's, whose .bashrc may do anything).
  # shellcheck disable=SC2016 # the box's shell expands them
  inbox "$box" sh -euc '
    install -m 600 "$1/host-$2" /etc/ssh/fleet_host_key
    install -d -m 700 /root/.ssh
    install -m 600 "$1/client.pub" /root/.ssh/authorized_keys
    cp /etc/skel/.bashrc /etc/skel/.profile /root/
    printf "%s\n" "ListenAddress $3" "HostKey /etc/ssh/fleet_host_key" "PermitRootLogin prohibit-password" \
      "PasswordAuthentication no" "KbdInteractiveAuthentication no" > /etc/ssh/sshd_config.d/fleet.conf
    systemctl start systemd-user-sessions ssh' sh "$work" "$name" "$addr" ||
    { echo "cannot start sshd in box $box" >&2; exit 1; }
  must "start the ACME server in box $box" inbox "$box" "$BOX_TESTS/acme-up"
}

# fleet_config HOST...: ansible.cfg and the inventory of the hosts given as
# NAME=N, each with the role's variables of the box tests (the local ACME
# server, /srv/ht on a quota image, tor offline).
fleet_config() {
  local deb host
  deb=$(deb_file) || exit 1
  cat > "$work/ansible.cfg" <<EOF
[defaults]
inventory = $work/inventory.yml
collections_path = $work/collections
interpreter_python = /usr/bin/python3
local_tmp = $work/home/.ansible/tmp
forks = 10
host_key_checking = True
retry_files_enabled = False
callback_plugins = $FLEET_TESTS/callback
callbacks_enabled = fleet_report
roles_path = $COLLECTION/tests/integration/targets

[ssh_connection]
pipelining = True
ssh_args = -F none -i $work/client -o IdentitiesOnly=yes -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o ControlMaster=auto -o ControlPersist=300s
control_path = /tmp/cp-%%C
EOF
  {
    printf 'valto_hosts:\n  hosts:\n'
    for host in "$@"; do
      printf '    %s:\n      ansible_host: %s\n' "${host%=*}" "$NET.${host#*=}"
    done
    cat <<EOF
  vars:
    ansible_user: root
    valtoadm_email: admin@fleet.test
    valtoadm_package_file: $deb
    valtoadm_acme_server: https://127.0.0.1:14000/dir
    valtoadm_quota_image: /var/lib/valtoadm-fleet/srv-ht.img
    valtoadm_tor_offline: true
    valtoadm_gemini_host: gemini.fleet.test
    valto_account: alice
    valto_account_password: "$FLEET_PASSWORD"
    valto_onion_site: blog
    valto_gemini_rotation: 1
EOF
  } > "$work/inventory.yml"
}

# playbook RUN TARGET EXPECTED [OPTION...]: the example playbook against the
# fleet, then in the same run the collection's integration target TARGET
# with the variables of the JSON object EXPECTED, which say what the run
# must leave (scenario.yml). Its output goes to $work/RUN.log, its JSON
# report (callback/fleet_report.py) to $work/RUN.json, its status to
# $played. $PLAYBOOK names another of the collection's examples.
playbook() {
  local run=$1 target=$2 expected=$3
  shift 3
  played=0
  # shellcheck disable=SC2016,SC2034 # the inner shell expands them; the tests read played
  in_net unshare --mount --pid --fork --kill-child --propagation private --mount-proc -- \
    "$BOX_TESTS/own-tmp" "$work" "$COLLECTION" -- /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$work" \
    env HOME="$work/home" ANSIBLE_CONFIG="$work/ansible.cfg" FLEET_REPORT="$work/$run.json" \
    ansible-playbook "$FLEET_TESTS/scenario.yml" -e "fleet_example=$COLLECTION/examples/${PLAYBOOK:-site.yml}" \
    -e "fleet_target=$target" -e "$expected" "$@" > "$work/$run.log" 2>&1 || played=$?
}

# checked RUN HOST...: the integration target of RUN got to its end on each
# HOST, with every assertion holding (a failed one fails the host, which
# the stats show).
checked() {
  local run=$1 host
  shift
  for host in "$@"; do
    expect_eq "$host: the run's assertions" ok \
      "$(result "$run" status "$host" "Say that the host is as the run should leave it")"
  done
}

# show_logs RUN...: the output of the runs, when a check failed.
show_logs() {
  [ "$failures" -eq 0 ] && return 0
  local run
  for run in "$@"; do
    [ -f "$work/$run.log" ] && { echo "--- ansible-playbook, $run run:"; cat "$work/$run.log"; }
  done >&2
}

# json_string TEXT: TEXT as a JSON string, for the variables of a target.
json_string() { /usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

# result RUN QUERY...: what the JSON report of RUN says (see results.py).
result() { local run=$1; shift; /usr/bin/python3 "$FLEET_TESTS/results.py" "$work/$run.json" "$@"; }
