#!/bin/bash
# le-install with the host's real certbot and its nginx plugin, against a
# local ACME server. Usage: tools/sandbox acme-env le-install.sh VALTOADM
source "$(dirname "$0")/lib.sh"

[ -n "${ACME_PEBBLE_PID:-}" ] || { echo "run this under acme-env" >&2; exit 2; }
log=/var/log/letsencrypt/letsencrypt.log
snapshot=$(mktemp -d /run/nginx-before.XXXXXX)
cp -a /etc/nginx/. "$snapshot/"
lock=/run/valtoadm/certbot.lock
nl=$'\n'

# holders PATH: the processes of this PID namespace with PATH open, one
# "PID COMMAND" line each. The descriptor must still be there once the name
# is read: a process that ended, or a tool that was just starting and has
# replaced valtoadm's image (closing the descriptor), is not named.
holders() {
  local fd pid comm
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2> /dev/null | while read -r fd; do
    pid=${fd#/proc/}; pid=${pid%%/*}
    comm=$(cat "/proc/$pid/comm" 2> /dev/null) || continue
    [ "$(readlink "$fd" 2> /dev/null)" = "$1" ] && echo "$pid $comm"
  done | sort -u
}

# --- A certificate for the domain -------------------------------------------
# nginx is not running yet: certbot's nginx plugin starts it, and leaves it
# running.
case_ "le-install example.test"
expect_eq "nginx before" "" "$(pgrep -x nginx)"
# Who holds the lock while the request runs: valtoadm alone. Whatever certbot
# inherited, the nginx it starts could keep for as long as that runs.
seen=$(mktemp /run/lock-holders.XXXXXX)
(while :; do holders "$lock"; sleep 0.02; done >> "$seen") &
watch=$!
run_traced le-install example.test
kill "$watch"
wait "$watch" 2> /dev/null
expect_rc 0
expect_eq "program valtoadm started" \
  '"/usr/bin/certbot", ["/usr/bin/certbot", "certonly", "--nginx", "--key-type", "rsa", "--rsa-key-size", "3072", "-d", "example.test"]' \
  "$(head -1 <<< "$execs")"
expect_match "report" "status: exit code: 0
stdout: .*
Successfully received certificate\\.
Certificate is saved at: /etc/letsencrypt/live/example\\.test/fullchain\\.pem
.*
stderr: Saving debug log to $log
$nl" "$out"
expect_eq "stderr" "" "$err"
# certonly: the certificate is obtained, not installed into nginx's config.
diff -r "$snapshot" /etc/nginx > /dev/null || fail_ "certbot changed /etc/nginx: $(diff -r "$snapshot" /etc/nginx | head -5)"

live=/etc/letsencrypt/live/example.test
expect_eq "subject" "subject=CN = example.test" "$(openssl x509 -in "$live/cert.pem" -noout -subject 2>&1)"
expect_match "names" "X509v3 Subject Alternative Name: *
 *DNS:example\\.test" "$(openssl x509 -in "$live/cert.pem" -noout -ext subjectAltName 2>&1)"
expect_match "issuer" "issuer=CN = Pebble Intermediate CA ${LINE}" \
  "$(openssl x509 -in "$live/cert.pem" -noout -issuer 2>&1)"
expect_eq "key" "Private-Key: (3072 bit, 2 primes)" \
  "$(openssl pkey -in "$live/privkey.pem" -noout -text 2>&1 | head -1)"
expect_eq "key type" "rsaEncryption" \
  "$(openssl x509 -in "$live/cert.pem" -noout -text 2>&1 | sed -n 's/^ *Public Key Algorithm: //p')"
expect_eq "certificate's public key is the key's" \
  "$(openssl pkey -in "$live/privkey.pem" -pubout 2>&1)" "$(openssl x509 -in "$live/cert.pem" -noout -pubkey 2>&1)"
openssl verify -untrusted "$live/chain.pem" -partial_chain -CAfile "$live/chain.pem" "$live/cert.pem" \
  > /dev/null 2>&1 || fail_ "cert.pem is not signed by chain.pem"

case_ "certbot and the nginx it started hold no lock"
grep -q ' valtoadm$' "$seen" || fail_ "valtoadm was never seen holding $lock, so this case shows nothing"
expect_eq "processes but valtoadm that held $lock during the run" "" "$(grep -v ' valtoadm$' "$seen" | sort -u)"
rm -f "$seen"
[ -n "$(pgrep -x nginx)" ] || fail_ "certbot started no nginx, so this case shows nothing"
expect_eq "lock file" "root:root 600 regular empty file" "$(stat -c '%U:%G %a %F' "$lock" 2>&1)"
expect_eq "processes holding $lock" "" "$(holders "$lock")"
flock -n "$lock" true || fail_ "$lock is still locked"

# --- The same domain again ---------------------------------------------------
# With the settings prepare-host writes into cli.ini, certbot keeps a
# certificate that is not due and says so; without them it asks, and reads
# end of file from valtoadm's null device.
case_ "le-install example.test again, the certificate not due"
before=$(openssl x509 -in "$live/cert.pem" -noout -fingerprint -sha256)
run le-install example.test
expect_rc 0
expect_match "report" "status: exit code: 0
stdout: (${LINE}
)*Certificate not yet due for renewal; no action taken\.
.*stderr: Saving debug log to $log
$nl" "$out"
expect_eq "stderr" "" "$err"
expect_eq "the certificate kept" "$before" "$(openssl x509 -in "$live/cert.pem" -noout -fingerprint -sha256)"

case_ "again without those settings: certbot asks"
cp /etc/letsencrypt/cli.ini "$snapshot.cli.ini"
grep -v -e '^non-interactive' -e '^keep-until-expiring' "$snapshot.cli.ini" > /etc/letsencrypt/cli.ini
run le-install example.test
expect_rc 101
expect_contains "certbot's question" "What would you like to do?" "$out"
expect_contains "and what it read" "EOFError" "$out"
cp "$snapshot.cli.ini" /etc/letsencrypt/cli.ini
expect_eq "the certificate kept" "$before" "$(openssl x509 -in "$live/cert.pem" -noout -fingerprint -sha256)"

# --- The ACME server has gone away ------------------------------------------
case_ "le-install with the ACME server down"
kill "$ACME_PEBBLE_PID"
while kill -0 "$ACME_PEBBLE_PID" 2> /dev/null; do sleep 0.05; done
run le-install down.example.test
expect_rc 101
expect_match "report with certbot's words" "status: exit code: 1
stdout: 
stderr: Saving debug log to $log
An unexpected error occurred:
${LINE}Connection refused
.*
" "$out"
expect_match "stderr" "$TOOL_FAILED"$'\n' "$err"
[ ! -e /etc/letsencrypt/live/down.example.test ] || fail_ "a certificate for down.example.test appeared"

finish
