#!/bin/bash
# suspend-user and resume-user through the panel on a live host, with the
# real usermod and chmod: once suspended, the account cannot log in over SSH
# by password or by key (sshd's PAM account phase refuses it), her processes,
# a loop that forks as fast as it can among them, are gone, and her capsule
# and site answer as closed; after resume-user all of that works again and
# her files are as they were. Then suspend-user and resume-user killed
# before each of the processes they start: check names what is left, and
# the same request through the panel finishes it.
# shellcheck disable=SC2154 # panel() sets the p_ variables
source "$(dirname "$0")/lib.sh"

box=$(box_name suspend)
provision "$box"
panel_up "$box"
password="pass-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
panel "$box" setup-user alice "$password"
expect_eq "setup-user's status" 0 "$p_status"
uid=$(inbox "$box" id -u alice)

# sshd on the box's own loopback, port 2222, with PAM, as a host lets its
# users in. Keys are kept by root in /etc/ssh/authorized_keys: sshd reads a
# key file of the home as its user, which a closed home would refuse
# whatever the account's state, and the refusal to see is the account's.
d=/run/box-sshd
# shellcheck disable=SC2016 # the box's shell expands it
inbox "$box" sh -euc 'd=$1
  install -d -m 700 "$d"; install -d -m 755 /run/sshd /etc/ssh/authorized_keys
  ssh-keygen -q -t ed25519 -N "" -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$d/client_key"
  install -m 644 "$d/client_key.pub" /etc/ssh/authorized_keys/alice
  cat > "$d/sshd_config" <<CONF
ListenAddress 127.0.0.1:2222
HostKey $d/host_key
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile /etc/ssh/authorized_keys/%u
PermitRootLogin no
PidFile $d/sshd.pid
CONF
  # /run/nologin, "System is booting up", stays until this has run.
  systemctl start systemd-user-sessions
  systemd-run -q --unit=box-sshd /usr/sbin/sshd -D -e -f "$d/sshd_config"
  for i in $(seq 100); do ss -Hltn "sport = :2222" | grep -q . && exit 0; sleep 0.1; done; exit 1' sh "$d" ||
  { echo "sshd did not start" >&2; inbox "$box" journalctl -u box-sshd --no-pager >&2; exit 1; }
ssh_opts=(-p 2222 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
  -o ConnectTimeout=60 -o NumberOfPasswordPrompts=1)

# login HOW: one SSH login as alice, by key or by password; sets $login_rc,
# ssh's status (nologin, her shell, ends an accepted login with 1), and
# $login_log, what sshd logged of it.
login() {
  local seen
  seen=$(inbox "$box" journalctl -u box-sshd -o cat | wc -l)
  login_rc=0
  case $1 in
    key) inbox "$box" ssh "${ssh_opts[@]}" -o BatchMode=yes -o PreferredAuthentications=publickey \
           -i "$d/client_key" alice@127.0.0.1 true ;;
    password) inbox "$box" sshpass -p "$password" ssh "${ssh_opts[@]}" -o PreferredAuthentications=password \
           -o PubkeyAuthentication=no alice@127.0.0.1 true ;;
  esac > /dev/null 2>&1 < /dev/null || login_rc=$?
  # sshd's words reach the journal a moment after the client is done; on a
  # loaded machine, many seconds after.
  for _ in $(seq 600); do
    login_log=$(inbox "$box" journalctl -u box-sshd -o cat | tail -n +$((seen + 1)))
    grep -qE '^(Accepted|Failed|Access denied)' <<< "$login_log" && break
    sleep 0.1
  done
}
# let_in HOW: sshd accepts alice.
let_in() {
  login "$1"
  expect_eq "login by $1: ssh's status (nologin's)" 1 "$login_rc"
  expect_contains "login by $1: sshd" "Accepted $([ "$1" = key ] && echo publickey || echo password) for alice from 127.0.0.1" "$login_log"
}
# kept_out HOW: sshd refuses alice: a locked password fails PAM's
# authentication, an expired account (any key) PAM's account phase.
kept_out() {
  login "$1"
  expect_eq "login by $1: ssh's status" 255 "$login_rc"
  expect_lacks "login by $1: sshd" "Accepted" "$login_log"
  if [ "$1" = key ]; then
    expect_contains "login by key: sshd" "Access denied for user alice by PAM account configuration" "$login_log"
  else
    expect_contains "login by password: sshd" "Failed password for alice from 127.0.0.1" "$login_log"
  fi
}

# The users' sites as a host serves them from ht/ (prepare-host makes none).
# shellcheck disable=SC2016 # nginx's variables
inbox "$box" sh -c 'cat > /etc/nginx/sites-enabled/box-homes <<"CONF"
server {
  listen 127.0.0.1:8090;
  location ~ ^/~([a-z]+)/(.*)$ { alias /srv/ht/$1/ht/$2; }
}
CONF'
panel "$box" reload-nginx
expect_eq "reload-nginx's status" 0 "$p_status"
# site: the HTTP status of alice's page, and its body when served.
site() {
  inbox "$box" /usr/bin/python3 -c '
import sys, urllib.error, urllib.request
try:
    r = urllib.request.urlopen("http://127.0.0.1:8090/~alice/hello.html", timeout=60)
    sys.stdout.write("%d %s" % (r.status, r.read().decode()))
except urllib.error.HTTPError as e:
    sys.stdout.write(str(e.code))'
}
# capsule: twins's header for alice's page.
capsule() { inbox "$box" "$BOX_TESTS/gemini-get" --once "$GEMINI_HOST" /~alice/ht/hello.gmi 2>&1 | sed -n 2p | tr -d '\r'; }

as_alice() { inbox "$box" setpriv --reuid=alice --regid=ht --clear-groups "$@"; }
as_alice sh -euc 'cd /srv/ht/alice/ht; printf "# Hello\n" > hello.gmi; printf "<p>Hello</p>\n" > hello.html
  mkdir notes; printf "mine\n" > notes/private; chmod 600 notes/private; ln -s hello.gmi link.gmi'
# files: everything below the home but the home itself, owners, modes,
# sizes, times and contents.
files() {
  inbox "$box" sh -c 'cd /srv/ht/alice && find . -mindepth 1 -printf "%p %y %U:%G %m %s %T@ %l\n" | sort &&
    find . -type f -exec sha256sum {} + | sort'
}
home() { inbox "$box" stat -c '%U:%G %a' /srv/ht/alice; }
# procs_of UID: the processes whose real, effective or saved user id is UID.
procs_of() { inbox "$box" sh -c 'cat /proc/[0-9]*/status 2>/dev/null' | awk -v u="$1" '/^Uid:/ && ($2 == u || $3 == u || $4 == u) { n++ } END { print n + 0 }'; }
forks() { inbox "$box" cat /dev/shm/alice-forks; }
# check_row: check's line for alice, through the panel.
check_row() {
  panel "$box" check
  grep -E '^(ok|warn|FAIL) +hosting account alice(:|$)' <<< "$p_stdout" || true
}
# listed_state: alice's state in list-users' document, through the panel.
listed_state() {
  inbox "$box" "$BOX_TESTS/panel/ask" list-users | /usr/bin/python3 -c '
import json, sys
a = json.load(sys.stdin)
users = ((a.get("result") or {}).get("document") or {}).get("users", [])
print(" ".join(u["state"] for u in users if u["name"] == "alice") or "not listed")'
}
active_row="ok    hosting account alice"
suspended_row="ok    hosting account alice: suspended; if it was being removed: valtoadm remove-user alice"
half_row="FAIL  hosting account alice: half suspended (password locked, account expired; not: home closed); fix: valtoadm suspend-user alice, or valtoadm resume-user alice"

case_ "an active account"
let_in key
let_in password
expect_eq "her capsule" "20 text/gemini" "$(capsule)"
expect_eq "her site" "200 <p>Hello</p>" "$(site)"
files_before=$(files)
expect_eq "her home" "root:root 755" "$(home)"

case_ "her processes run"
# A process that forks as fast as it can, each parent ending at once, so
# that no PID stays hers for long; it counts its forks. And a loop that
# starts a sleeper every tenth of a second.
# shellcheck disable=SC2016 # the box's shell expands it
inbox "$box" sh -c 'setpriv --reuid=alice --regid=ht --clear-groups /usr/bin/python3 -c "$1" < /dev/null > /dev/null 2>&1 &
  setpriv --reuid=alice --regid=ht --clear-groups sh -c "while :; do sleep 600 & sleep 0.1; done" < /dev/null > /dev/null 2>&1 &' sh '
import os
n = 0
while True:
    n += 1
    if os.fork():
        os._exit(0)
    if n % 500 == 0:
        with open("/dev/shm/alice-forks", "w") as f:
            f.write(str(n))'
# shellcheck disable=SC2016 # the box's shell expands it
inbox "$box" sh -c 'for i in $(seq 100); do [ -s /dev/shm/alice-forks ] && exit 0; sleep 0.1; done; exit 1' ||
  fail_ "the forking loop never counted"
# Slow on a loaded machine: up to half a minute for each.
first=$(forks)
for _ in $(seq 300); do [ "$(forks)" != "$first" ] && break; sleep 0.1; done
[ "$(forks)" != "$first" ] || fail_ "the forking loop does not fork"
for _ in $(seq 300); do [ "$(procs_of "$uid")" -ge 5 ] && break; sleep 0.1; done
[ "$(procs_of "$uid")" -ge 5 ] || fail_ "her sleepers do not run: $(procs_of "$uid") processes"

case_ "suspend-user"
panel "$box" suspend-user alice
expect_eq "status" 0 "$p_status"
expect_eq "stdout" "$QUIET_OK$QUIET_OK" "$p_stdout"
expect_eq "stderr" "" "$p_stderr"
expect_eq "her processes" 0 "$(procs_of "$uid")"
stopped=$(forks)
sleep 1
expect_eq "the forking loop's count, a second later" "$stopped" "$(forks)"
expect_eq "her processes, a second later" 0 "$(procs_of "$uid")"
kept_out key
kept_out password
expect_match "her capsule" '5[0-9] .*' "$(capsule)"
expect_match "her site" '40[34]' "$(site)"
expect_eq "her home" "root:root 700" "$(home)"
expect_eq "her files" "$files_before" "$(files)"
expect_eq "check" "$suspended_row" "$(check_row)"
expect_eq "list-users" suspended "$(listed_state)"

case_ "resume-user"
panel "$box" resume-user alice
expect_eq "status" 0 "$p_status"
expect_eq "stdout" "$QUIET_OK$QUIET_OK" "$p_stdout"
expect_eq "stderr" "" "$p_stderr"
let_in key
let_in password
expect_eq "her capsule" "20 text/gemini" "$(capsule)"
expect_eq "her site" "200 <p>Hello</p>" "$(site)"
expect_eq "her home" "root:root 755" "$(home)"
expect_eq "her files" "$files_before" "$(files)"
expect_eq "check" "$active_row" "$(check_row)"
expect_eq "list-users" active "$(listed_state)"

# killed N SUBCOMMAND: valtoadm SUBCOMMAND alice in the box, killed as it
# is about to start its Nth process (a clone): for suspend-user usermod,
# the child that ends the account's processes, chmod; for resume-user
# chmod, usermod.
killed() {
  local rc=0
  inbox "$box" strace -qq -o /dev/null -e inject=clone:signal=SIGKILL:when="$1" \
    /usr/sbin/valtoadm "$2" alice < /dev/null > /dev/null 2>&1 || rc=$?
  [ "$rc" -ne 0 ] || fail_ "valtoadm $2 was not killed"
}
# sleeper: the PID of a new process of alice's, once it is hers.
sleeper() {
  # shellcheck disable=SC2016 # the box's shell expands it
  inbox "$box" sh -c 'setpriv --reuid=alice --regid=ht --clear-groups sleep 600 < /dev/null > /dev/null 2>&1 &
    for i in $(seq 1000); do [ "$(stat -c %u /proc/$! 2>/dev/null)" = "$1" ] && break; sleep 0.01; done; echo $!' sh "$uid"
}
for n in 1 2 3; do
  case_ "suspend-user killed before its process $n, then again through the panel"
  pid=$(sleeper)
  killed "$n" suspend-user
  if ((n == 1)); then expect_eq "check" "$active_row" "$(check_row)"; else expect_eq "check" "$half_row" "$(check_row)"; fi
  # Her processes end in the second step.
  if ((n < 3)); then
    inbox "$box" kill -0 "$pid" 2>/dev/null || fail_ "her process was ended before the step that ends them"
  else
    inbox "$box" kill -0 "$pid" 2>/dev/null && fail_ "her process still runs after the step that ends them"
  fi
  panel "$box" suspend-user alice
  expect_eq "status" 0 "$p_status"
  expect_eq "stdout" "$QUIET_OK$QUIET_OK" "$p_stdout"
  expect_eq "check after" "$suspended_row" "$(check_row)"
  expect_eq "her processes after" 0 "$(procs_of "$uid")"
  kept_out key
  panel "$box" resume-user alice
  expect_eq "resume-user's status" 0 "$p_status"
done
panel "$box" suspend-user alice
for n in 1 2; do
  case_ "resume-user killed before its process $n, then again through the panel"
  killed "$n" resume-user
  if ((n == 1)); then expect_eq "check" "$suspended_row" "$(check_row)"; else expect_eq "check" "$half_row" "$(check_row)"; fi
  panel "$box" resume-user alice
  expect_eq "status" 0 "$p_status"
  expect_eq "stdout" "$QUIET_OK$QUIET_OK" "$p_stdout"
  expect_eq "check after" "$active_row" "$(check_row)"
  let_in key
  expect_eq "her capsule" "20 text/gemini" "$(capsule)"
  panel "$box" suspend-user alice
done
expect_eq "her files at the end" "$files_before" "$(files)"

finish
