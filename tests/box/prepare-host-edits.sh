#!/bin/bash
# dist/prepare-host run again where the administrator changed files it
# wrote: each is kept as it is, with a note and the diff to what it would
# write, and no service is restarted; --force replaces them and keeps each
# as FILE.valtoadm-old, which sudo, php-fpm and systemd do not read. A file
# it has no record of writing is kept the same way when it differs, and
# recorded when it does not; a file of its own that nobody changed it
# updates when it would now write another version. The diff of the pool,
# where an administrator keeps the panel's secrets, names keys, not values.
# Another panel account gets its own drop-in for the package's gate unit,
# which goes again with the package's account.
source "$(dirname "$0")/lib.sh"

box=$(box_name edit)
provision "$box"
again() { inbox "$box" "${PREPARE[@]}" --package "$(deb_file)" "$@" 2>&1; }
conf=/etc/twins/molly-brown.conf
pool=/etc/php/8.2/fpm/pool.d/valto.conf
sudoers=/etc/sudoers.d/valtoadm
sums=/var/lib/valtoadm/prepare-host.sha256
keeps() { # note|warn FILE WHY: the line that says FILE is kept, and why
  local keys=
  [ "$2" != "$pool" ] || keys=", keys only (the file may hold secrets)"
  printf '%s: %s: %s; kept as it is (prepare-host --force replaces it, keeping it as %s). What prepare-host would write%s:' \
    "$1" "$2" "$3" "$2.valtoadm-old" "$keys"
}

case_ "the administrator's changes"
inbox "$box" sh -c "sed -i 's/^Port = 1965\$/Port = 1966/' $conf &&
  echo 'php_admin_value[memory_limit] = 64M' >> $pool && echo 'env[DB_PASSWORD] = s3cret-of-the-panel' >> $pool &&
  echo '; the panel is ours' >> $pool && echo '# the panel is ours' >> $sudoers"
edited=$(inbox "$box" md5sum $conf $pool $sudoers)
before=$(host_state "$box")
rc=0
out=$(again) || rc=$?
expect_eq "status" 0 "$rc"
expect_lacks "output" "changed:" "$out"
expect_contains "molly-brown's configuration" "$(keeps note $conf "changed since prepare-host wrote it")
--- $conf
+++ $conf (prepare-host)
@@ -1,6 +1,6 @@
 # twins: molly-brown for $GEMINI_HOST (made by prepare-host)
 Hostname = \"$GEMINI_HOST\"
-Port = 1966
+Port = 1965
" "$out"
expect_contains "the pool" "$(keeps note $pool "changed since prepare-host wrote it")" "$out"
expect_contains "the pool's diff, by key" "
 pm.process_idle_timeout = (not shown)
-php_admin_value[memory_limit] = (not shown)
-env[DB_PASSWORD] = (not shown)
-(a line without a key, not shown)
" "$out"
expect_lacks "the pool's values" "s3cret-of-the-panel" "$out"
expect_lacks "the pool's values" "64M" "$out"
expect_contains "the sudoers drop-in" "$(keeps note $sudoers "changed since prepare-host wrote it")" "$out"
expect_contains "the drop-in's diff" "
-# the panel is ours
" "$out"
expect_contains "summary" "prepare-host: nothing to change
prepare-host: 3 file(s) kept as the administrator has them (see above); prepare-host --force replaces them, keeping each as FILE.valtoadm-old" "$out"
# Files, services' main processes (nothing restarted) and the checksums.
expect_eq "state" "$before" "$(host_state "$box")"

case_ "--force"
rc=0
out=$(again --force) || rc=$?
expect_eq "status" 0 "$rc"
for f in $conf $pool $sudoers; do
  expect_contains "replaced" "changed: $f (the version it replaced is kept as $f.valtoadm-old)" "$out"
done
expect_contains "services" "changed: php8.2-fpm reloaded" "$out"
expect_contains "services" "changed: twins restarted" "$out"
expect_eq "the administrator's versions" "$edited" \
  "$(inbox "$box" md5sum $conf.valtoadm-old $pool.valtoadm-old $sudoers.valtoadm-old | sed 's/\.valtoadm-old$//')"
expect_eq "their owners and modes" "root:root 644 root:root 644 root:root 440" \
  "$(inbox "$box" stat -c '%U:%G %a' $conf.valtoadm-old $pool.valtoadm-old $sudoers.valtoadm-old | xargs)"
inbox "$box" sha256sum --check --quiet "$sums" || fail_ "the files are not those of $sums"
# Were sudo to read the old drop-in too, every rule would be there twice.
expect_eq "rules for php-valto, one per rule of the example" "$(grep -c '^VALTOADM_PANEL ALL = (root) NOPASSWD: ' "$BOX_TOOLS/../dist/sudoers.example")" \
  "$(inbox "$box" sudo -l -U php-valto | grep -c 'NOPASSWD: /usr/sbin/valtoadm ')"
expect_eq "php-fpm's pools" "user = php-valto" "$(inbox "$box" php-fpm8.2 -tt 2>&1 | grep -o 'user = .*' | sort -u)"
expect_lacks "php-fpm's settings" "memory_limit" "$(inbox "$box" php-fpm8.2 -tt 2>&1)"
expect_eq "twins on its port again" "20 text/gemini" \
  "$(inbox "$box" "$BOX_TESTS/gemini-get" "$GEMINI_HOST" | sed -n 2p | tr -d '\r')"
out=$(again)
expect_lacks "a third run" "kept as it is" "$out"
expect_contains "a third run" "prepare-host: nothing to change" "$out"

case_ "files it has no record of"
# A host prepared before prepare-host kept checksums: what it would write
# is recorded, silently (but for the welcome pages, written only when
# missing).
recorded=$(inbox "$box" sort "$sums" | grep -v '/index\.gmi$')
inbox "$box" rm "$sums"
out=$(again)
expect_lacks "output" "changed:" "$out"
expect_lacks "output" "kept as it is" "$out"
expect_eq "recorded again" "$recorded" "$(inbox "$box" sort "$sums")"
# One that differs from what it would write is kept, with a warning.
inbox "$box" sh -c "sed -i '\\|  $pool\$|d' $sums && echo 'pm.max_children = 9' >> $pool"
kept=$(inbox "$box" md5sum $pool)
out=$(again)
expect_contains "output" "$(keeps warn $pool "not written by prepare-host (it has no record of it), and not what it would write")" "$out"
expect_contains "its diff" "
-pm.max_children = (not shown)
" "$out"
expect_eq "kept" "$kept" "$(inbox "$box" md5sum $pool)"
inbox "$box" rm $pool
expect_contains "a removed file is made again" "changed: $pool
" "$(again)"

case_ "a new version of a file nobody changed, and of one the administrator changed"
out=$(again --gemini-host other.box.test)
expect_contains "replaced" "changed: $conf
" "$out"
expect_eq "now" 'Hostname = "other.box.test"' "$(inbox "$box" grep '^Hostname' $conf)"
expect_contains "twins" "changed: twins restarted" "$out"
inbox "$box" sed -i 's/^Port = 1965$/Port = 1966/' $conf
kept=$(inbox "$box" md5sum $conf)
out=$(again)
expect_contains "output" "$(keeps warn $conf "changed since prepare-host wrote it, and prepare-host now writes another version")" "$out"
for line in '-Hostname = "other.box.test"' '-Port = 1966' "+Hostname = \"$GEMINI_HOST\"" '+Port = 1965'; do
  expect_contains "its diff" "
$line
" "$out"
done
expect_eq "kept" "$kept" "$(inbox "$box" md5sum $conf)"
inbox "$box" sed -i 's/^Port = 1966$/Port = 1965/' $conf

case_ "another panel account"
gate_conf=/etc/systemd/system/valto-panel-gate@.service.d/valtoadm-panel-user.conf
inbox "$box" useradd --system --user-group --no-create-home --shell /usr/sbin/nologin panelx
# gate_user: the account the gate runs as, and its socket's state.
gate_user() { inbox "$box" sh -c 'systemctl show -P User valto-panel-gate@x; systemctl is-active valto-panel-gate.socket' | xargs; }
out=$(again --panel-user panelx --gemini-host other.box.test)
expect_contains "the gate's drop-in" "changed: ${gate_conf%/*} made (root:root, mode 755)
changed: $gate_conf
" "$out"
expect_eq "the gate" "panelx active" "$(gate_user)"
# nginx's account, through the gate (as panelx), to the pool's socket, which
# panelx alone may open: the page runs as panelx. php-fpm's reload keeps the
# socket it had, with its old owner: a restart gives it the new one.
whoami=/var/www/valto-panel/whoami.php
inbox "$box" sh -c "install -m 755 '$BOX_TESTS/fcgi-request' /usr/local/bin/fcgi-request &&
  printf '<?php echo posix_getpwuid(posix_geteuid())[\"name\"];\n' > $whoami && systemctl restart php8.2-fpm"
expect_eq "the page's account" "panelx" \
  "$(inbox "$box" setpriv --reuid=www-data --regid=www-data --init-groups fcgi-request /run/php/valto.sock $whoami | tail -1)"
expect_contains "remembered" "$gate_conf: OK" "$(inbox "$box" sha256sum --check "$sums" 2>&1)"
out=$(again --gemini-host other.box.test)
expect_contains "the package's account again" "changed: $gate_conf removed
changed: ${gate_conf%/*} removed
" "$out"
expect_eq "the gate" "php-valto active" "$(gate_user)"
inbox "$box" test ! -e "${gate_conf%/*}" || fail_ "${gate_conf%/*} is still there"
inbox "$box" systemctl restart php8.2-fpm
expect_eq "the page's account" "php-valto" \
  "$(inbox "$box" setpriv --reuid=www-data --regid=www-data --init-groups fcgi-request /run/php/valto.sock $whoami | tail -1)"

finish
