#!/bin/bash
# reload-nginx and le-install through the panel on the live nginx: a new
# server block answers after the reload, with the same master and new
# workers; a broken configuration fails nginx's configuration test, so the
# real systemctl fails and nginx, never signalled, serves on with the old
# one and shows the test's message in its status; certbot gets a
# certificate from the local ACME server, which validates the HTTP-01
# challenge against this nginx; le-install again, with the certificate not
# due, asks nothing and ends 0 with certbot's own report; a renewal (forced,
# as certbot's timer would renew one that is due) runs the deploy hook that
# prepare-host installed, and nginx serves the new certificate at once.
source "$(dirname "$0")/lib.sh"

box=$(box_name nginx)
provision "$box"
panel_up "$box"

get() { # URL: the body, or "refused"
  inbox "$box" /usr/bin/python3 -c '
import sys, urllib.request
try: sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=60).read().decode())
except OSError: sys.stdout.write("refused")' "$1"
}
master() { inbox "$box" systemctl show -p MainPID --value nginx; }
workers() { inbox "$box" pgrep -P "$1" | sort | xargs; }

case_ "reload-nginx with a new server block"
inbox "$box" sh -c 'cat > /etc/nginx/sites-enabled/box-new <<CONF
server { listen 127.0.0.1:8081; location / { return 200 "new block\n"; } }
CONF'
expect_eq "before the reload" refused "$(get http://127.0.0.1:8081/)"
m=$(master); w=$(workers "$m")
panel "$box" reload-nginx
expect_eq "status" 0 "$p_status"
expect_eq "report" "$QUIET_OK" "$p_stdout"
expect_eq "new block answers" "new block" "$(get http://127.0.0.1:8081/)"
expect_eq "master kept" "$m" "$(master)"
w2=$(workers "$m")
[ -n "$w2" ] || fail_ "no workers after the reload"
for pid in $w2; do
  [[ " $w " == *" $pid "* ]] && fail_ "worker $pid outlived the reload (before: $w, after: $w2)"
done

case_ "reload-nginx with a broken configuration"
inbox "$box" sh -c 'cat > /etc/nginx/sites-enabled/box-broken <<CONF
server { listen 127.0.0.1:8082; no_such_directive on; }
CONF'
w=$(workers "$m")
panel "$box" reload-nginx
expect_eq "status" 101 "$p_status"
expect_eq "report" 'status: exit code: 1
stdout: 
stderr: Job for nginx.service failed.
See "systemctl status nginx.service" and "journalctl -xeu nginx.service" for details.

' "$p_stdout"
expect_contains "fatal stop" "assertion failed: output.status.success()" "$p_stderr"
# systemctl names no reason but points at the status, which shows the
# configuration test's own words.
status=$(inbox "$box" systemctl status --no-pager -n 20 nginx)
expect_contains "nginx's error" 'unknown directive "no_such_directive" in /etc/nginx/sites-enabled/box-broken:1' "$status"
expect_contains "the test before the signal" "nginx: configuration file /etc/nginx/nginx.conf test failed" "$status"
expect_eq "old configuration still serving" "new block" "$(get http://127.0.0.1:8081/)"
expect_eq "master still there" "$m" "$(master)"
expect_eq "and its workers" "$w" "$(workers "$m")"
inbox "$box" rm /etc/nginx/sites-enabled/box-broken
panel "$box" reload-nginx
expect_eq "a reload once mended" 0 "$p_status"

case_ "le-install"
domain=www.box.test
panel "$box" le-install "$domain"
expect_eq "status" 0 "$p_status"
expect_contains "certbot's report" "$OK_REPORT" "$p_stdout"
expect_contains "certbot's words" "Successfully received certificate." "$p_stdout"
live=/etc/letsencrypt/live/$domain
expect_match "issuer" "issuer=CN *= *Pebble Intermediate CA.*" \
  "$(inbox "$box" openssl x509 -in "$live/cert.pem" -noout -issuer)"
expect_match "subject" "subject=CN *= *$domain" \
  "$(inbox "$box" openssl x509 -in "$live/cert.pem" -noout -subject)"
expect_eq "key" "RSA 3072" "$(inbox "$box" openssl pkey -in "$live/privkey.pem" -noout -text | sed -nE '1s/.*Private-Key: \(([0-9]+) bit.*/RSA \1/p')"
# pebble really fetched the token from this nginx.
expect_contains "the HTTP-01 validation reached nginx" "GET /.well-known/acme-challenge/" \
  "$(inbox "$box" cat /var/log/nginx/access.log)"
expect_eq "nginx still serving" "new block" "$(get http://127.0.0.1:8081/)"
expect_eq "nginx still active" active "$(inbox "$box" systemctl is-active nginx)"

case_ "le-install again, the certificate not due"
fingerprint() { inbox "$box" openssl x509 -in "$live/cert.pem" -noout -fingerprint -sha256; }
issued=$(fingerprint)
panel "$box" le-install "$domain"
expect_eq "status" 0 "$p_status"
expect_contains "certbot's report" "$OK_REPORT" "$p_stdout"
expect_contains "certbot's words" "Certificate not yet due for renewal; no action taken." "$p_stdout"
expect_eq "no fatal stop" "" "$p_stderr"
expect_eq "the certificate kept" "$issued" "$(fingerprint)"

case_ "a renewal is served"
inbox "$box" sh -c "cat > /etc/nginx/sites-enabled/box-tls <<CONF
server { listen 127.0.0.1:8443 ssl; server_name $domain;
  ssl_certificate $live/fullchain.pem; ssl_certificate_key $live/privkey.pem;
  location / { return 200 \"tls\n\"; } }
CONF"
panel "$box" reload-nginx
expect_eq "reload for the TLS block" 0 "$p_status"
served() {
  inbox "$box" sh -c "openssl s_client -connect 127.0.0.1:8443 -servername $domain < /dev/null 2> /dev/null |
    openssl x509 -noout -fingerprint -sha256"
}
expect_eq "served before" "$issued" "$(served)"
# certbot's nginx plugin reloads nginx itself after a renewal of its own
# lineage; with the null installer it reloads nothing, and the hook alone
# has nginx load the new certificate. (Without a terminal certbot renew
# first sleeps up to 8 minutes, unless told not to.)
while IFS='|' read -r how options; do
  before=$(fingerprint)
  rc=0
  # shellcheck disable=SC2086 # the options are words
  renewed=$(inbox "$box" certbot renew --no-random-sleep-on-renew --force-renewal --cert-name "$domain" $options 2>&1) ||
    rc=$?
  expect_eq "$how: certbot renew" 0 "$rc"
  expect_contains "$how: the hook's report" "Hook 'deploy-hook' ran with output:
 status: exit code: 0" "$renewed"
  expect_lacks "$how: the hook's status" "reported error code" "$renewed"
  [ "$(fingerprint)" != "$before" ] || fail_ "$how: certbot renewed nothing, so this case shows nothing"
  expect_eq "$how: served after the renewal" "$(fingerprint)" "$(served)"
done <<'RENEWALS'
as its timer renews it|
with no installer that reloads nginx|--installer null
RENEWALS

finish
