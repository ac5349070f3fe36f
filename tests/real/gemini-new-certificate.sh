#!/bin/bash
# gemini-new-certificate with the host's real openssl, chmod and chown.
# Usage, inside tools/sandbox: gemini-new-certificate.sh VALTOADM
source "$(dirname "$0")/lib.sh"

tls=/var/local/twins/tls

# epoch DATE: seconds since the epoch of one of openssl's dates.
epoch() { date -u -d "$1" +%s; }

# --- A new key and certificate ----------------------------------------------
case_ "gemini-new-certificate gemini.example"
key=$tls/gemini.example.key crt=$tls/gemini.example.crt
run gemini-new-certificate gemini.example
expect_rc 0
# openssl reports on stderr; the four ownership steps say nothing.
expect_match "openssl's report" "status: exit code: 0
stdout: 
stderr: $LINE
*
" "${out%"$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK"}"
expect_eq "four quiet reports after openssl's" "$QUIET_OK$QUIET_OK$QUIET_OK$QUIET_OK" \
  "${out: -${#QUIET_OK}*4}"
expect_eq "stderr" "" "$err"
expect_meta "$key" twins:twins 400
expect_meta "$crt" twins:twins 400

openssl pkey -in "$key" -noout -text 2> /dev/null | head -1 | grep -q '^ED25519 Private-Key:' ||
  fail_ "the key is not an unencrypted Ed25519 key"
expect_eq "certificate's public key is the key's" \
  "$(openssl pkey -in "$key" -pubout 2>&1)" "$(openssl x509 -in "$crt" -noout -pubkey 2>&1)"
expect_eq "subject" "subject=CN = gemini.example" "$(openssl x509 -in "$crt" -noout -subject)"
expect_eq "issuer" "issuer=CN = gemini.example" "$(openssl x509 -in "$crt" -noout -issuer)"
# Self-signed: the certificate verifies with itself as the only trust anchor.
openssl verify -x509_strict -CAfile "$crt" "$crt" > /dev/null 2>&1 ||
  fail_ "the certificate does not verify as self-signed"

start=$(openssl x509 -in "$crt" -noout -startdate | cut -d= -f2)
end=$(openssl x509 -in "$crt" -noout -enddate | cut -d= -f2)
expect_eq "lifetime in days" 3650 $(( ($(epoch "$end") - $(epoch "$start")) / 86400 ))
now=$(date -u +%s)
(( $(epoch "$start") <= now + 60 && $(epoch "$start") >= now - 3600 )) ||
  fail_ "certificate starts at $start, not now"

# --- The account twins is gone, its old key left to its uid ----------------
# openssl used to write the new key into that file, chown then failed, and
# the key stayed readable by the uid that the next account made may get.
case_ "gemini-new-certificate without the account twins"
key=$tls/b.example.key crt=$tls/b.example.crt
printf 'OLD KEY\n' > "$key"
chown twins:twins "$key"
chmod 400 "$key"
old_key=$(stat -c '%u:%g %a' "$key"; sha256sum < "$key")
userdel twins
run_traced gemini-new-certificate b.example
expect_rc 101
expect_eq "programs started" "" "$execs"
expect_eq "stdout" "" "$out"
expect_match "stderr" "valtoadm: fatal: account twins: no such account; fix: useradd .* twins, or run prepare-host$FATAL_AT"$'\n' "$err"
expect_eq "the old key" "$old_key" "$(stat -c '%u:%g %a' "$key"; sha256sum < "$key")"
[ -e "$crt" ] && fail_ "a certificate was made"
rm "$key"

# --- A directory twins can write: its planted link is never followed --------
# Before the check, openssl wrote through evil.key -> /etc/shadow and chown
# then gave /etc/shadow (the sandbox's copy) to twins.
case_ "gemini-new-certificate in a directory of twins"
useradd --system --no-create-home --user-group --shell /usr/sbin/nologin twins
shadow_before=$(stat -c '%U:%G %a %s %Y' /etc/shadow; sha256sum /etc/shadow)
chown twins:twins "$tls"
ln -s /etc/shadow "$tls/evil.key"
run_traced gemini-new-certificate evil
expect_rc 101
expect_eq "programs started" "" "$execs"
expect_eq "stdout" "" "$out"
expect_match "stderr" "valtoadm: fatal: insecure directory $tls \\(owner twins:twins, mode 0755\\): not owned by root \\[.*\\]"$'\n' "$err"
expect_eq "/etc/shadow" "$shadow_before" "$(stat -c '%U:%G %a %s %Y' /etc/shadow; sha256sum /etc/shadow)"
chown root:root "$tls"
rm "$tls/evil.key"

finish
