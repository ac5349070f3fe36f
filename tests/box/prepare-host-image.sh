#!/bin/bash
# dist/prepare-host --quota-image FILE in a directory that is there already
# (/var/lib, /srv) leaves that directory as it was: its owner and mode stay,
# so tor still verifies its torrc below /var/lib and nginx's account still
# enters /srv/ht, and the dry run says the same as the run, which says
# nothing of the directory. The image holds every home, whatever their
# modes: it is root's, mode 600, and one that others may read is mended,
# with its changed: line.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
# said OUTPUT: its changed:, note: and warn: lines, but those on quotaon,
# which a dry run does not try.
said() { grep -E '^(changed|note|warn): ' <<< "$1" | grep -v 'quotaon'; }

n=0
for image in /var/lib/srv-ht.img /srv/ht.img; do
  n=$((n + 1))
  box=$(box_name "img$n")
  up "$box" --loop --bind "$(dirname "$deb")"
  inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
  run() { inbox "$box" "${PREPARE[@]}" --package "$deb" --quota-image "$image" "$@" 2>&1; }
  dir=${image%/*}
  case_ "the image $image, in a directory that is there"
  before=$(inbox "$box" stat -c '%U:%G %a' "$dir")
  rc=0
  dry=$(run --dry-run) || rc=$?
  expect_eq "the dry run's status" 0 "$rc"
  rc=0
  out=$(run) || rc=$?
  expect_eq "status" 0 "$rc"
  expect_eq "what the run did" "$(said "$dry")" "$(said "$out")"
  expect_contains "the image" "changed: $image: ext4 image (root:root, mode 600)" "$out"
  expect_eq "what the run did to the directory" "" "$(grep -E "^changed: $dir( made|:)" <<< "$out")"
  expect_eq "the directory" "$before" "$(inbox "$box" stat -c '%U:%G %a' "$dir")"
  expect_eq "the image" "root:root 600" "$(inbox "$box" stat -c '%U:%G %a' "$image")"
  expect_lacks "valtoadm check" "FAIL" "$out"
  # What the services' accounts reach below it, and what they do with it.
  for way in "www-data /srv/ht" "_tor-valto /var/lib/tor-instances/valto/keys" "twins /srv/ht"; do
    account=${way%% *}
    inbox "$box" setpriv --reuid="$account" --regid="$account" --clear-groups -- test -x "${way#* }" ||
      fail_ "$account cannot enter ${way#* }"
  done
  for reload in reload-tor reload-nginx reload-twins; do
    rc=0
    said=$(inbox "$box" /usr/sbin/valtoadm "$reload" 2>&1) || rc=$?
    expect_eq "valtoadm $reload" 0 "$rc"
    [ "$rc" = 0 ] || printf '%s\n' "$said" >&2
  done

  case_ "the image $image, readable by others"
  inbox "$box" chmod 644 "$image"
  mended="changed: $image: mode 600 (it was 644: others could read every home in it)"
  expect_contains "the dry run" "$mended" "$(run --dry-run)"
  expect_eq "the dry run changed nothing" "root:root 644" "$(inbox "$box" stat -c '%U:%G %a' "$image")"
  out=$(run)
  expect_eq "the run's changes" "$mended" "$(grep '^changed: ' <<< "$out")"
  expect_eq "the image" "root:root 600" "$(inbox "$box" stat -c '%U:%G %a' "$image")"
done

finish
