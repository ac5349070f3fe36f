#!/bin/bash
# dist/prepare-host --dry-run changes nothing and says what a run would
# change: on a fresh box the very changed: lines that the run then prints
# (steps that need an earlier one judged as after it: the package not yet
# installed, the accounts and the tor instance not yet made, the quota
# image not yet mounted); on the box that run prepared, nothing to change;
# where the declared layout was loosened, what systemd-tmpfiles mends;
# where /srv/ht is still to be made, and not on a quota image, what a run
# prints of quotas;
# where the administrator edited files it wrote, what the run keeps and what
# --force would replace; where packages are missing, what it cannot judge
# before they are installed. Each time the box is the same before and after:
# files and their metadata, accounts, the package database, mounts, quota,
# and systemd's units.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
box=$(box_name dry)
up "$box" --loop --bind "$(dirname "$deb")"
inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
run() { inbox "$box" "${PREPARE[@]}" --package "$deb" "$@" 2>&1; }
header="prepare-host: dry run: this host is not changed; the changed: lines say what a run would change"
# Everything a run could touch, directory times and ctimes included (a
# chmod or chown changes a ctime), beyond what host_state covers. The quota
# image is left out: the kernel writes to it while it is mounted (ext4
# initialises its inode tables after the mount); /srv/ht and its quota are in.
# shellcheck disable=SC2016 # expanded by the shell in the box
whole_state() {
  host_state "$box" 2>&1
  inbox "$box" sh -c '
    getent passwd; getent group; md5sum /etc/shadow /etc/gshadow /var/lib/dpkg/status
    find /etc /srv /var/lib /var/local /usr/local -xdev ! -path /var/lib/valtoadm-box/srv-ht.img \
      -printf "%p %U:%G %m %s %T@ %C@\n" 2>&1 | sort
    findmnt -n -l -o TARGET,SOURCE,FSTYPE,OPTIONS
    systemctl list-unit-files --no-legend --no-pager
    systemctl list-units --all --no-legend --no-pager --plain' 2>&1
}
# dry_run_changes_nothing LABEL [OPTION...]: a dry run with these options
# exits 0 and leaves the box as it was; its output is in $dry.
dry_run_changes_nothing() {
  local before after rc=0
  before=$(whole_state)
  dry=$(run --dry-run "${@:2}") || rc=$?
  expect_eq "$1: status" 0 "$rc"
  expect_eq "$1: first line" "$header" "$(head -1 <<< "$dry")"
  after=$(whole_state)
  [ "$before" == "$after" ] ||
    { fail_ "$1: the box changed"; diff <(echo "$before") <(echo "$after") | head -40 >&2; }
}
# said OUTPUT: its changed:, note:, warn: and pending: lines, but those on
# quotaon, which a dry run does not try.
said() { grep -E '^(changed|note|warn|pending): ' <<< "$1" | grep -v 'quotaon'; }

case_ "a fresh box"
dry_run_changes_nothing "dry run"
expect_contains "valtoadm from the package" "changed: valtoadm $(dpkg-deb -f "$deb" Version) installed" "$dry"
expect_contains "the accounts" "changed: account php-valto" "$dry"
expect_contains "a new image's quota" "changed: valto-quota's limits on /srv/ht: 1048576 1153434 65536 72090" "$dry"
expect_contains "the image's directory" "changed: /var/lib/valtoadm-box made (root:root, mode 755)" "$dry"
expect_contains "certbot's settings" "changed: /etc/letsencrypt/cli.ini: keep-until-expiring = True" "$dry"
expect_contains "the sudoers drop-in, from the package's example" "changed: /etc/sudoers.d/valtoadm
" "$dry"
expect_contains "services" "changed: twins started" "$dry"
expect_eq "the end" "prepare-host: $(grep -c '^changed: ' <<< "$dry") change(s)
prepare-host: skipped valtoadm check (a dry run: it would check the host before the changes above)" \
  "$(tail -2 <<< "$dry")"
rc=0
out=$(run) || rc=$?
expect_eq "the run's status" 0 "$rc"
expect_eq "what the run did" "$(said "$out")" "$(said "$dry")"

case_ "the box that run prepared"
dry_run_changes_nothing "dry run"
expect_eq "changed: lines" "" "$(grep "^changed:" <<< "$dry")"
expect_contains "summary" "prepare-host: nothing to change
ok    tool /usr/sbin/useradd
" "$dry"
# With nothing to change, check sees the host as a run would leave it.
expect_lacks "check" "FAIL" "$dry"
rc=0
out=$(run --dry-run --panel-user nobody-here) || rc=$?
expect_eq "a run that would stop: status" 1 "$rc"
expect_contains "and why" "prepare-host: the panel account nobody-here does not exist" "$out"

case_ "the declared layout loosened"
# What systemd-tmpfiles mends of the declaration: a directory missing, owners
# and modes, a link that leads elsewhere; what stands at the link's name
# otherwise stays.
tls=/var/local/twins/tls link=/var/local/twins/capsule/users
inbox "$box" sh -c "rm -r /run/valtoadm && chmod 2775 $tls && chgrp staff /var/local/twins && ln -sfn /etc $link"
dry_run_changes_nothing "dry run"
expect_eq "its changes" "changed: /run/valtoadm made (root:root, mode 700)
changed: /var/local/twins: root:root, mode 755
changed: $tls: root:root, mode 755
changed: $link -> /srv/ht (the hosting users' capsules, /~USER/ht/)" "$(grep '^changed: ' <<< "$dry")"
out=$(run)
expect_eq "what the run did" "$(said "$dry")" "$(said "$out")"
expect_eq "mended" "root:root 700 root:root 755 root:root 755 /srv/ht" \
  "$(inbox "$box" sh -c "stat -c '%U:%G %a' /run/valtoadm /var/local/twins $tls; readlink $link" | xargs)"
inbox "$box" sh -c "rm $link && mkdir $link"
dry_run_changes_nothing "dry run"
expect_eq "something else at the link's name" "note: $link is not a link to /srv/ht: twins serves no hosting user's capsule" \
  "$(said "$dry")"
inbox "$box" sh -c "rmdir $link && ln -s /srv/ht $link"

case_ "files the administrator edited"
inbox "$box" sh -c "sed -i 's/^Port = 1965\$/Port = 1966/' /etc/twins/molly-brown.conf &&
  echo '# the panel is ours' >> /etc/sudoers.d/valtoadm &&
  echo 'env[DB_PASSWORD] = s3cret-of-the-panel' >> /etc/php/8.2/fpm/pool.d/valto.conf"
dry_run_changes_nothing "dry run"
expect_contains "the note" "note: /etc/twins/molly-brown.conf: changed since prepare-host wrote it; kept as it is" "$dry"
expect_contains "the diff" "
-Port = 1966
+Port = 1965
" "$dry"
# What the Ansible role registers holds the pool's keys, not its secrets.
expect_contains "the pool's diff" "
-env[DB_PASSWORD] = (not shown)
" "$dry"
expect_lacks "the pool's secret" "s3cret-of-the-panel" "$dry"
expect_contains "the summary" "prepare-host: nothing to change
prepare-host: 3 file(s) kept as the administrator has them (see above)" "$dry"
# The same output as the run's, but for the first line.
out=$(run)
expect_eq "what the run says" "$(grep -v quotaon <<< "$out")" "$(sed 1d <<< "$dry" | grep -v quotaon)"
dry_run_changes_nothing "--force" --force
expect_contains "--force" "changed: /etc/sudoers.d/valtoadm (the version it replaced is kept as /etc/sudoers.d/valtoadm.valtoadm-old)" "$dry"
expect_contains "--force" "changed: twins restarted" "$dry"
inbox "$box" test ! -e /etc/twins/molly-brown.conf.valtoadm-old || fail_ "a dry run kept a .valtoadm-old"
out=$(run --force)
expect_eq "what the run does with --force" "$(said "$out")" "$(said "$dry")"

case_ "packages not installed yet"
# What reads the files of a package that a run would install first (visudo,
# the stock pool, the unit) is noted, not judged on the host as it is.
inbox "$box" env SUDO_FORCE_REMOVE=yes dpkg --remove --force-depends php8.2-fpm sudo > /dev/null 2>&1 || fail_ "cannot remove the packages"
dry_run_changes_nothing "dry run"
expect_contains "the packages" "changed: packages installed: php8.2-fpm sudo
" "$dry"
for what in "Debian's pool www (/etc/php/8.2/fpm/pool.d/www.conf) would be judged after php8.2-fpm" \
    "the sudoers rules (visudo -c) would be judged after sudo" "unit php8.2-fpm would be judged after php8.2-fpm"; do
  expect_contains "a note" "note: $what is installed
" "$dry"
done
expect_eq "the changes" "changed: packages installed: php8.2-fpm sudo" "$(grep '^changed: ' <<< "$dry")"

case_ "a fresh box, /srv/ht to be made on a file system without quotas"
# Judged on the file system /srv/ht will be made on; the run prints the
# commands to enable quotas, and check fails on them.
box=$(box_name dry2)
up "$box" --bind "$(dirname "$deb")"
inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
without_image=(/usr/bin/env LC_ALL=C.UTF-8 "$BOX_TOOLS/../dist/prepare-host" --email admin@box.test
  --acme-server https://127.0.0.1:14000/dir --tor-offline --gemini-host "$GEMINI_HOST" --package "$deb")
rc=0
dry=$(inbox "$box" "${without_image[@]}" --dry-run 2>&1) || rc=$?
expect_eq "the dry run's status" 0 "$rc"
expect_contains "the commands" "note: script does not touch a mounted file system. To enable them:" "$dry"
out=$(inbox "$box" "${without_image[@]}" 2>&1)
expect_eq "what the run did" "$(said "$out")" "$(said "$dry")"

finish
