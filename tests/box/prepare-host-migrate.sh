#!/bin/bash
# dist/prepare-host on a box laid out before the package had its units: the
# copies that an earlier prepare-host wrote of twins's units and
# twins-server, of the panel's gate with its socket and unit, and of the
# reload drop-ins, in /etc/systemd/system and /usr/local/lib, enabled from
# there and recorded in its checksum store. The dry run says what the run
# then does: each copy that is still what it wrote goes (with the directory
# it made for it), the units are enabled from the package's files, the
# services pick those up (twins restarted, and serving) and the store
# forgets the copies. A copy that the administrator changed stays, an
# override as systemd intends, with a warning and its diff to the package's
# file (keys only: units may hold secrets), until --force moves it aside.
source "$(dirname "$0")/lib.sh"

box=$(box_name migr)
provision "$box"
run() { inbox "$box" "${PREPARE[@]}" --package "$(deb_file)" "$@" 2>&1; }
sums=/var/lib/valtoadm/prepare-host.sha256
# said OUTPUT: its changed:, note:, warn: and pending: lines, but those on
# quotaon, which a dry run does not try.
said() { grep -E '^(changed|note|warn|pending): ' <<< "$1" | grep -v 'quotaon'; }

# The old layout: the package's files as the earlier prepare-host wrote
# them, with the programs at its paths, enabled from /etc and running.
# shellcheck disable=SC2016 # expanded by the shell in the box
inbox "$box" bash -euc '
  copy() {
    install -d "${2%/*}"
    sed "s|/usr/lib/valtoadm/twins-server|/usr/local/lib/twins/twins-server|;
         s|/usr/lib/valtoadm/fcgi-gate|/usr/local/lib/valto-panel/fcgi-gate|" "$1" > "$2"
    chmod "$3" "$2"
    printf "%s  %s\n" "$(sha256sum < "$2" | cut -d" " -f1)" "$2" >> "$4"
  }
  for unit in twins.service twins.socket twins-proxy.service valto-panel-gate.socket valto-panel-gate@.service \
      nginx.service.d/valtoadm-reload.conf tor@valto.service.d/valtoadm-reload.conf; do
    copy "/lib/systemd/system/$unit" "/etc/systemd/system/$unit" 644 "$1"
  done
  copy /usr/lib/valtoadm/twins-server /usr/local/lib/twins/twins-server 755 "$1"
  copy /usr/lib/valtoadm/fcgi-gate /usr/local/lib/valto-panel/fcgi-gate 755 "$1"
  systemctl daemon-reload
  systemctl reenable twins.service twins.socket valto-panel-gate.socket 2> /dev/null
  systemctl restart twins valto-panel-gate.socket' old "$sums" || fail_ "cannot lay out the old layout"
expect_eq "systemd runs the copies" "/etc/systemd/system/twins.service /usr/local/lib/twins/twins-server" \
  "$(inbox "$box" sh -c 'systemctl show -P FragmentPath twins; systemctl show -P ExecStart twins |
    grep -o "path=[^ ;]*" | cut -d= -f2' | xargs)"
# The administrator's line in the copy of nginx's drop-in.
dropin=/etc/systemd/system/nginx.service.d/valtoadm-reload.conf
inbox "$box" sh -c "echo 'Environment=TOKEN=s3cret-of-nginx' >> $dropin"
twins_pid=$(inbox "$box" systemctl show -P MainPID twins)

case_ "the dry run and the run"
# The installed package is not the one given (dpkg's record of it differs),
# and its drop-in has a line of its own: the dry run's diff of a kept copy
# is to the file that the package given brings, not to the one installed.
installed_dropin=/lib/systemd/system/nginx.service.d/valtoadm-reload.conf
# shellcheck disable=SC2016 # expanded by the shell in the box
inbox "$box" sh -euc 'echo "Environment=INSTALLED=1" >> "$1"
  sed -i "s|^[0-9a-f]*  ${1#/}\$|$(md5sum < "$1" | cut -d" " -f1)  ${1#/}|" /var/lib/dpkg/info/valtoadm.md5sums' \
  sh "$installed_dropin" || fail_ "cannot change the installed package"
gone="/etc/systemd/system/twins.service /etc/systemd/system/twins.socket /etc/systemd/system/twins-proxy.service
/usr/local/lib/twins/twins-server /etc/systemd/system/valto-panel-gate.socket
/etc/systemd/system/valto-panel-gate@.service /usr/local/lib/valto-panel/fcgi-gate
/etc/systemd/system/tor@valto.service.d/valtoadm-reload.conf"
rc=0
dry=$(run --dry-run) || rc=$?
expect_eq "the dry run's status" 0 "$rc"
for old in $gone; do
  packaged=/lib/systemd/system/${old#/etc/systemd/system/}
  [[ $old != /usr/local/lib/* ]] || packaged=/usr/lib/valtoadm/${old##*/}
  expect_contains "the copy goes" "
changed: $old removed: the package's $packaged takes its place
" "$dry"
done
for dir in /usr/local/lib/twins /usr/local/lib/valto-panel /etc/systemd/system/tor@valto.service.d; do
  expect_contains "its directory" "changed: $dir removed
" "$dry"
done
for unit in twins.service twins.socket valto-panel-gate.socket; do
  expect_contains "enabled from the package's file" \
    "changed: $unit enabled again, from the package's unit (its links led to /etc/systemd/system/$unit)" "$dry"
done
expect_contains "the administrator's copy" "warn: $dropin: changed since prepare-host wrote it; kept as it is, and it overrides the package's /lib/systemd/system/nginx.service.d/valtoadm-reload.conf (prepare-host --force moves it to $dropin.valtoadm-old). What the package has, keys only (the file may hold secrets):
--- $dropin
+++ /lib/systemd/system/nginx.service.d/valtoadm-reload.conf (the package)
" "$dry"
expect_contains "its diff" "
-Environment = (not shown)
" "$dry"
expect_lacks "its secret" "s3cret-of-nginx" "$dry"
expect_lacks "a line of the installed drop-in" "+Environment = (not shown)" "$dry"
expect_contains "the package installed again" "changed: valtoadm " "$dry"
expect_contains "twins" "changed: twins restarted" "$dry"
rc=0
out=$(run) || rc=$?
expect_eq "the run's status" 0 "$rc"
expect_eq "what the run did" "$(said "$dry")" "$(said "$out")"
expect_contains "the summary" "prepare-host: 1 file(s) kept as the administrator has them (see above)" "$out"

case_ "after the run"
for old in $gone /usr/local/lib/twins /usr/local/lib/valto-panel /etc/systemd/system/tor@valto.service.d; do
  inbox "$box" test ! -e "$old" || fail_ "$old is still there"
done
expect_eq "the store" "/etc/letsencrypt/renewal-hooks/deploy/valtoadm-reload-nginx
/etc/php/8.2/fpm/pool.d/valto.conf
/etc/sudoers.d/valtoadm
/etc/systemd/system/nginx.service.d/valtoadm-reload.conf
/etc/twins/molly-brown.conf
/usr/local/share/valto/skel/ht/index.gmi
/var/local/twins/capsule/index.gmi" "$(inbox "$box" cut -c67- "$sums" | sort)"
# shellcheck disable=SC2016 # expanded by the shell in the box
expect_eq "systemd runs the package's" "/lib/systemd/system/twins.service /usr/lib/valtoadm/twins-server" \
  "$(inbox "$box" sh -c 'systemctl show -P FragmentPath twins; systemctl show -P ExecStart twins |
    grep -o "path=[^ ;]*" | cut -d= -f2' | xargs)"
expect_eq "enabled from the package's files" "/lib/systemd/system/twins.service
/lib/systemd/system/twins.socket
/lib/systemd/system/valto-panel-gate.socket" \
  "$(inbox "$box" sh -c 'readlink /etc/systemd/system/*.target.wants/twins* /etc/systemd/system/*.target.wants/valto-*' | sort)"
expect_eq "active" "active active active" "$(inbox "$box" systemctl is-active twins twins.socket valto-panel-gate.socket | xargs)"
[ "$(inbox "$box" systemctl show -P MainPID twins)" != "$twins_pid" ] || fail_ "twins was not restarted"
expect_eq "twins answers" "20 text/gemini" "$(inbox "$box" "$BOX_TESTS/gemini-get" "$GEMINI_HOST" | sed -n 2p | tr -d '\r')"
expect_contains "the administrator's copy, in effect" "$dropin" "$(inbox "$box" systemctl show -P DropInPaths nginx)"
expect_contains "a run again" "prepare-host: nothing to change" "$(run)"

case_ "--force"
rc=0
out=$(run --force) || rc=$?
expect_eq "status" 0 "$rc"
expect_eq "what it changed" "changed: $dropin moved to $dropin.valtoadm-old: the package's /lib/systemd/system/nginx.service.d/valtoadm-reload.conf takes its place" \
  "$(grep '^changed: ' <<< "$out")"
# shellcheck disable=SC2016 # expanded by the shell in the box
expect_eq "nginx's drop-ins" "/usr/lib/systemd/system/nginx.service.d/valtoadm-reload.conf" \
  "$(inbox "$box" sh -c 'realpath $(systemctl show -P DropInPaths nginx)')"
expect_eq "the store" "" "$(inbox "$box" grep -F "$dropin" "$sums")"
expect_contains "a run again" "prepare-host: nothing to change" "$(run)"

finish
