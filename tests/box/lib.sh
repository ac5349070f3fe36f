# shellcheck shell=bash
# Shared by the box tests; sourced, not run.
#
# A test boots its own box (tools/box), provisions it with dist/prepare-host
# when it needs the server, checks (tests/support/assert.sh), and takes the
# box down again on every way out. A machine that cannot boot a box skips the
# test (status 77) with the reason.

set -u

BOX_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)
BOX_TESTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOX=$BOX_TOOLS/box
# shellcheck source=../support/assert.sh
source "$BOX_TESTS/../support/assert.sh"
# shellcheck source=provision.sh
source "$BOX_TESTS/provision.sh"
boxes=()

# A box name of this test run: short, unique among parallel tests.
box_name() { printf 'vt-%s-%s' "$1" "$$"; }

down_all() {
  local b
  for b in "${boxes[@]}"; do
    "$BOX" down "$b" > /dev/null 2>&1 || "$BOX" down "$b"
  done
}
[ -n "${BOX_KEEP:-}" ] || trap down_all EXIT

# A test that CTest killed (a timeout) had no chance to take its boxes down:
# boxes of test runs that have ended are taken down now (and by CTest's
# cleanup test box.reap after the suite).
reap_stale() { "$BOX_TESTS/reap" >&2 2>/dev/null || true; }

# up NAME [OPTION...]: boots a box that is taken down when the test ends;
# skips the test when this machine cannot boot one, stops it on any other
# failure.
up() {
  local rc=0
  reap_stale
  boxes+=("$1")
  "$BOX" up "$@" || rc=$?
  if [ $rc = 77 ]; then
    echo "skipped: this machine cannot boot a box (the reason is above)" >&2
    exit 77
  fi
  [ $rc = 0 ] || { echo "cannot boot box $1 (status $rc)" >&2; exit 1; }
}

# inbox NAME COMMAND...: runs COMMAND in box NAME.
inbox() { "$BOX" run "$@"; }

# provision NAME: a box laid out by dist/prepare-host (tests/box/provision.sh),
# with the package installed; prepare-host's output is kept in $prepared.
provision() {
  local deb
  deb=$(deb_file) || exit 1
  up "$1" "${PROVISION_UP[@]}" --bind "$(dirname "$deb")"
  lay_out "$1" "$deb" || exit 1
}

# panel_up NAME: the test panel (tests/box/panel) served by the box's nginx
# on 127.0.0.1:8080 through the php-valto pool, with the nginx site that the
# package ships, installed the way its comments say. The page includes the
# package's PHP library from the panel's directory (valtoadm-php/, where
# panel.php's VALTOADM_LIBRARY says), root's like the page.
panel_up() {
  inbox "$1" sh -c "install -d -m 755 /var/www/valto-panel &&
    install -m 644 '$BOX_TESTS/panel/panel.php' /var/www/valto-panel/panel.php &&
    cp -R /usr/share/doc/valtoadm/examples/php /var/www/valto-panel/valtoadm-php &&
    cp /usr/share/doc/valtoadm/examples/nginx-panel /etc/nginx/sites-available/valto-panel &&
    ln -s ../sites-available/valto-panel /etc/nginx/sites-enabled/valto-panel &&
    nginx -t -q && systemctl reload nginx" || { echo "cannot set up the panel" >&2; exit 1; }
}

# panel NAME ARG...: valtoadm ARG... through the panel; sets $p_user (the
# page's account), $p_status, $p_stdout and $p_stderr.
panel() {
  local box=$1 answer
  shift
  # shellcheck disable=SC2034 # set by the eval below, for the scenarios
  p_user='' p_status='' p_stdout='' p_stderr=''
  answer=$(inbox "$box" "$BOX_TESTS/panel/ask" "$@") || { fail_ "no answer from the panel to: $*"; return 1; }
  eval "$(/usr/bin/python3 -c '
import json, shlex, sys
a = json.loads(sys.argv[1])
for k in ("user", "status", "stdout", "stderr"):
    print("p_%s=%s" % (k, shlex.quote(str(a.get(k, "")))))' "$answer")"
}

# panel_read NAME PATH: the file as the panel's account reads it.
panel_read() {
  inbox "$1" "$BOX_TESTS/panel/ask" --read "$2" |
    /usr/bin/python3 -c 'import json, sys; a = json.load(sys.stdin); sys.stdout.write(a["user"] + "\n" + (a["content"] if a["content"] is not None else "<unreadable>"))'
}

# host_state NAME: what a run of prepare-host could touch: accounts, files
# and their metadata, quota, certbot's accounts, and the services (a restart
# would change a main PID). Directory times are left out: certbot's lock
# file comes and goes in /etc/letsencrypt on every run.
host_state() {
  # shellcheck disable=SC2016 # expanded by the shell in the box
  inbox "$1" sh -c '
    getent passwd twins php-valto valto-quota _tor-valto; getent group ht
    find /srv/ht /usr/local/share/valto /usr/local/sbin /var/local/twins /var/lib/tor-instances/valto \
      /etc/twins /etc/tor/instances /etc/sudoers.d /etc/letsencrypt /etc/php/8.2/fpm/pool.d \
      /etc/systemd/system /usr/local/lib /etc/fstab /var/lib/valtoadm /var/www/valto-panel \
      \( -type d -printf "%p %U:%G %m\n" \) -o -printf "%p %U:%G %m %s %T@\n" | sort
    repquota -u -v -O csv /srv/ht
    for u in nginx php8.2-fpm tor@valto twins twins.socket valto-panel-gate.socket; do systemctl show -p MainPID,ActiveState "$u"; done
    dpkg-query -W valtoadm; md5sum /usr/sbin/valtoadm'
}

# shellcheck disable=SC2034 # for the scenarios
OK_REPORT='status: exit code: 0'
# The report of a tool that succeeded and said nothing.
# shellcheck disable=SC2034 # for the scenarios
QUIET_OK="$OK_REPORT"$'\nstdout: \nstderr: \n'

# expect_sudo_denies BOX: each line of standard input, "LABEL|ARGS...", is a
# request through the panel that the sudo rules must deny, with nothing run.
expect_sudo_denies() {
  local label args argv
  while IFS='|' read -r label args; do
    read -r -a argv <<< "$args"
    panel "$1" "${argv[@]}"
    expect_eq "$label: status" 1 "$p_status"
    expect_eq "$label: sudo's refusal" "sudo: a password is required"$'\n' "$p_stderr"
    expect_eq "$label: valtoadm's output" "" "$p_stdout"
  done
}
