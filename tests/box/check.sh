#!/bin/bash
# `valtoadm check` on a host that dist/prepare-host has just laid out: every
# line says ok. Then what the real services cannot reach, and a key that
# twins made huge: check's line for each, and its fix that mends it.
source "$(dirname "$0")/lib.sh"

deb=$(deb_file) || exit 1
box=$(box_name check)
up "$box" --loop --bind "$(dirname "$deb")"
inbox "$box" "$BOX_TESTS/acme-up" || { echo "cannot start the ACME server" >&2; exit 1; }
rc=0
prepared=$(inbox "$box" "${PREPARE[@]}" --package "$deb" 2>&1) || rc=$?
expect_eq "prepare-host's status (that of valtoadm check)" 0 "$rc"

case_ "valtoadm check after prepare-host"
rc=0
out=$(inbox "$box" /usr/sbin/valtoadm check 2>&1) || rc=$?
expect_eq "status" 0 "$rc"
[ -n "$out" ] || fail_ "valtoadm check printed nothing"
while IFS= read -r line; do
  [[ $line == ok* ]] || fail_ "not ok: $line"
done <<< "$out"
expect_contains "prepare-host ran it" "$out" "$prepared"

# run_check: check's output in $check_out, its status in $check_rc.
run_check() {
  check_rc=0
  check_out=$(inbox "$box" /usr/sbin/valtoadm check 2>&1) || check_rc=$?
}
# lines_of KIND: the lines of that kind of the last run_check.
lines_of() { grep -E "^(ok|warn|FAIL) +$1 " <<< "$check_out" || true; }
served() { inbox "$box" "$BOX_TESTS/gemini-get" --once "$GEMINI_HOST" "${1:-/}" 2>&1 | sed -n 2p; }
as_alice() { inbox "$box" setpriv --reuid=alice --regid=ht --clear-groups "$@"; }

# What check calls a home that twins cannot reach, twins itself cannot serve;
# check's fix is what serves it again.
case_ "a home that twins cannot reach"
inbox "$box" /usr/sbin/valtoadm setup-user alice 'pass word' > /dev/null || fail_ "setup-user alice failed"
as_alice sh -c 'printf "# Hi\n" > /srv/ht/alice/ht/hi.gmi'
expect_eq "served before" $'20 text/gemini\r' "$(served /~alice/ht/hi.gmi)"
as_alice chmod 700 /srv/ht/alice/ht
expect_eq "served once closed" $'51 Not found!\r' "$(served /~alice/ht/hi.gmi)"
run_check
expect_eq "check's line" "FAIL  hosting account alice: /srv/ht/alice/ht is mode 0700, not the skeleton's 0755; fix: chmod 755 /srv/ht/alice/ht" \
  "$(lines_of "hosting account")"
expect_eq "check's status" 1 "$check_rc"
inbox "$box" chmod 755 /srv/ht/alice/ht
expect_eq "served after check's fix" $'20 text/gemini\r' "$(served /~alice/ht/hi.gmi)"
run_check
expect_eq "check after its fix" "ok    hosting account alice" "$(lines_of "hosting account")"
expect_eq "check's status after its fix" 0 "$check_rc"

# twins's unit puts an empty /srv of its own under /srv/ht, whose mode then
# matters to it alone of the directories on the way.
case_ "/srv/ht closed to twins"
inbox "$box" chmod 750 /srv/ht
expect_eq "served once closed" $'51 Not found!\r' "$(served /~alice/ht/hi.gmi)"
run_check
expect_eq "check's lines" "FAIL  homes reachable by twins: /srv/ht (owner root:root, mode 0750) does not let twins pass through, so it cannot serve the homes; fix: chmod o+x /srv/ht
FAIL  homes reachable by www-data: /srv/ht (owner root:root, mode 0750) does not let www-data pass through, so it cannot serve the homes; fix: chmod o+x /srv/ht" \
  "$(lines_of "homes reachable by")"
inbox "$box" chmod o+x /srv/ht
expect_eq "served after check's fix" $'20 text/gemini\r' "$(served /~alice/ht/hi.gmi)"
run_check
expect_eq "check's status after its fix" 0 "$check_rc"

# twins owns its key, and may make it a sparse file of any size: check reads
# none larger than a key can be, where openssl would read it all.
key=/var/local/twins/tls/$GEMINI_HOST.key
inbox "$box" cp -p "$key" /root/key.saved
case_ "a sparse key of 20 GiB"
inbox "$box" setpriv --reuid=twins --regid=twins --clear-groups sh -c "chmod 600 $key && truncate -s 20G $key && chmod 400 $key"
started=$SECONDS
run_check
[ $((SECONDS - started)) -lt 60 ] || fail_ "check took $((SECONDS - started)) s"
expect_eq "check's line" "FAIL  key and certificate /var/local/twins/tls/$GEMINI_HOST.{key,crt}: $key is 21474836480 bytes, more than the 65536 that a key or certificate may be; fix: valtoadm gemini-new-certificate $GEMINI_HOST" \
  "$(lines_of "key and certificate")"
inbox "$box" cp -p /root/key.saved "$key"
run_check
expect_eq "check's line with the key back" "ok    key and certificate /var/local/twins/tls/$GEMINI_HOST.{key,crt}" \
  "$(lines_of "key and certificate")"

finish
