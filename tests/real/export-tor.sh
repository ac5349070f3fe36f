#!/bin/bash
# export-tor with host names made by a real tor, offline, into a home made
# the way setup-user makes it.
# Usage, inside tools/sandbox: export-tor.sh VALTOADM
source "$(dirname "$0")/lib.sh"

keys=/var/lib/tor-instances/valto/keys
useradd alice --create-home --skel /usr/local/share/valto/skel --base-dir /srv/ht \
  --gid ht --shell /usr/sbin/nologin
chown root:root /srv/ht/alice
chmod 755 /srv/ht/alice
# The user makes the directories for their onion sites.
for site in blog shop trap; do
  mkdir "/srv/ht/alice/ht/$site"
  chown alice:ht "/srv/ht/alice/ht/$site"
done

# expect_exported SITE: the copy has the source's bytes, and php-valto:ht 440.
expect_exported() {
  local src=$keys/$1/hostname dst=/srv/ht/alice/ht/$1/hostname
  expect_match "tor's $src" '[a-z2-7]{56}\.onion' "$(cat "$src")"
  cmp -s "$src" "$dst" || fail_ "$dst differs from $src"
  expect_meta "$dst" php-valto:ht 440
  expect_eq "links to $dst" 1 "$(stat -c %h "$dst")"
}

# --- Two onion services, each to its own site -------------------------------
"$REAL_DIR/make-onion" blog
"$REAL_DIR/make-onion" shop
for site in blog shop; do
  case_ "export-tor alice $site"
  run export-tor alice "$site"
  expect_rc 0
  # The program sets owner and mode itself: no tool, no report.
  expect_eq "stdout" "" "$out"
  expect_eq "stderr" "" "$err"
  expect_exported "$site"
done
cmp -s /srv/ht/alice/ht/blog/hostname /srv/ht/alice/ht/shop/hostname &&
  fail_ "tor gave blog and shop the same host name"

# --- New keys for blog: the copy is replaced --------------------------------
case_ "export-tor alice blog, after new keys"
old=$(cat "$keys/blog/hostname")
rm -rf "${keys:?}/blog"
"$REAL_DIR/make-onion" blog
[ "$(cat "$keys/blog/hostname")" != "$old" ] || fail_ "tor made the same host name again"
run export-tor alice blog
expect_rc 0
expect_eq "stdout" "" "$out"
expect_eq "stderr" "" "$err"
expect_exported blog

# --- The user put a symbolic link where the copy goes -----------------------
case_ "export-tor alice trap, destination a link to /etc/shadow"
"$REAL_DIR/make-onion" trap
ln -s /etc/shadow /srv/ht/alice/ht/trap/hostname
shadow_before=$(stat -c '%U:%G %a %s' /etc/shadow; sha256sum < /etc/shadow)
run export-tor alice trap
expect_rc 101
expect_eq "stdout" "" "$out"
expect_match "stderr" "valtoadm: fatal: Error while copying file \\(fs::copy\\) : ${LINE}${FATAL_AT}"$'\n' "$err"
expect_eq "/etc/shadow" "$shadow_before" "$(stat -c '%U:%G %a %s' /etc/shadow; sha256sum < /etc/shadow)"
[ -L /srv/ht/alice/ht/trap/hostname ] || fail_ "the link was replaced"

finish
