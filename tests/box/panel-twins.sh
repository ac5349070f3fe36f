#!/bin/bash
# gemini-new-certificate then reload-twins through the panel on the live
# Gemini server: after the reload a TLS client on 127.0.0.1:1965 gets the new
# certificate and a Gemini answer. With the unit stopped, the reload fails
# for real.
source "$(dirname "$0")/lib.sh"

box=$(box_name twins)
provision "$box"
panel_up "$box"
crt=/var/local/twins/tls/$GEMINI_HOST.crt
fingerprint() { inbox "$box" openssl x509 -in "$crt" -noout -fingerprint -sha256 | cut -d= -f2; }

case_ "gemini-new-certificate"
old=$(fingerprint)
expect_eq "served before" "$old" "$(inbox "$box" "$BOX_TESTS/gemini-get" "$GEMINI_HOST" | head -1)"
panel "$box" gemini-new-certificate "$GEMINI_HOST"
expect_eq "status" 0 "$p_status"
expect_eq "five reports" 5 "$(grep -c "^$OK_REPORT\$" <<< "$p_stdout")"
new=$(fingerprint)
[ "$new" != "$old" ] || fail_ "the certificate did not change"
expect_eq "key and certificate" "twins:twins 400 twins:twins 400" \
  "$(inbox "$box" stat -c '%U:%G %a' "${crt%.crt}.key" "$crt" | xargs)"

case_ "reload-twins"
panel "$box" reload-twins
expect_eq "status" 0 "$p_status"
expect_eq "report" "$OK_REPORT"$'\nstdout: \nstderr: \n' "$p_stdout"
got=$(inbox "$box" "$BOX_TESTS/gemini-get" "$GEMINI_HOST")
# The old server may still answer for a moment while systemd restarts it.
deadline=$((SECONDS + 60))
while [ "$(head -1 <<< "$got")" != "$new" ] && ((SECONDS < deadline)); do
  sleep 0.1
  got=$(inbox "$box" "$BOX_TESTS/gemini-get" "$GEMINI_HOST")
done
expect_eq "the new certificate is served" "$new" "$(head -1 <<< "$got")"
expect_eq "a Gemini answer" "20 text/gemini" "$(sed -n 2p <<< "$got" | tr -d '\r')"
expect_eq "twins active" active "$(inbox "$box" systemctl is-active twins)"

case_ "reload-twins with the unit stopped"
inbox "$box" systemctl stop twins
panel "$box" reload-twins
expect_eq "status" 101 "$p_status"
expect_match "systemctl's message" "status: exit code: [1-9][0-9]*
stdout: 
stderr: twins.service is not active, cannot reload.

" "$p_stdout"
expect_contains "fatal stop" "assertion failed: output.status.success()" "$p_stderr"
expect_eq "twins still stopped" inactive "$(inbox "$box" systemctl is-active twins)"

finish
