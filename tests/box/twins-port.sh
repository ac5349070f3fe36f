#!/bin/bash
# The Gemini port is never free, so that no other account can take it and
# answer Gemini clients, who trust a certificate on first use: systemd holds
# port 1965 on the host (twins.socket) and molly-brown listens only in a
# network namespace that it shares with the proxy alone. A process of
# nobody's tries to bind the port in a tight loop while reload-twins runs
# again and again through the panel, and while twins is restarted and
# stopped; it never gets it, each reload succeeds, and Gemini clients get
# twins's certificate after each.
source "$(dirname "$0")/lib.sh"

box=$(box_name port)
provision "$box"
panel_up "$box"
crt=/var/local/twins/tls/$GEMINI_HOST.crt
fingerprint=$(inbox "$box" openssl x509 -in "$crt" -noout -fingerprint -sha256 | cut -d= -f2)
served() { inbox "$box" "$BOX_TESTS/gemini-get" --once "$GEMINI_HOST" / 2>&1 | head -2 | tr -d '\r'; }
main_pid() { inbox "$box" systemctl show -p MainPID --value "$1"; }
net_of() { inbox "$box" readlink "/proc/$1/ns/net"; }

case_ "who listens where"
expect_eq "served" "$fingerprint"$'\n20 text/gemini' "$(served)"
# ss names a process by its first 15 characters.
expect_eq "the port's holders on the host" '"systemd" "systemd-socket-"' \
  "$(inbox "$box" ss -Hltnp 'sport = :1965' | grep -o '("[^"]*"' | cut -c2- | sort -u | xargs -d '\n')"
twins_net=$(net_of "$(main_pid twins)")
expect_eq "the proxy's namespace is the server's" "$twins_net" "$(net_of "$(main_pid twins-proxy)")"
[ "$twins_net" != "$(net_of 1)" ] || fail_ "molly-brown listens in the host's network namespace"

case_ "nobody tries to take the port throughout"
inbox "$box" systemd-run --quiet --unit=port-taker -p User=nobody -p Group=nogroup \
  -p StandardOutput=file:/run/port-taker.out /usr/bin/python3 "$BOX_TESTS/port-taker" 1965
# shellcheck disable=SC2016 # expanded by the shell in the box
inbox "$box" sh -c 'for i in $(seq 300); do grep -qx ready /run/port-taker.out 2>/dev/null && exit; sleep 0.1; done
  exit 1' || fail_ "port-taker did not start"
# A reload that fails leaves the port to whoever took it, and a Gemini
# client then waits on that listener: the rest would only wait too.
served_through() {
  local i
  for i in 1 2 3 4 5 6 7 8; do
    case_ "reload $i"
    pid=$(main_pid twins)
    panel "$box" reload-twins
    expect_eq "status" 0 "$p_status" || return 1
    [ "$(main_pid twins)" != "$pid" ] || fail_ "the same server runs on"
    expect_eq "served after the reload" "$fingerprint"$'\n20 text/gemini' "$(served)"
  done
  case_ "a restart"
  inbox "$box" systemctl restart twins || { fail_ "systemctl restart twins failed"; return 1; }
  expect_eq "served after the restart" "$fingerprint"$'\n20 text/gemini' "$(served)"
  # The proxy too, so that a client starts it before the server: the
  # server then joins the proxy's namespace.
  case_ "twins stopped"
  inbox "$box" systemctl stop twins twins-proxy 2> /dev/null
  expect_eq "twins stopped" inactive "$(inbox "$box" systemctl is-active twins)"
  expect_eq "no server answers" "" "$(served | grep -x "$fingerprint")"
  expect_eq "a client starts no server" "inactive active" \
    "$(inbox "$box" systemctl is-active twins twins-proxy | xargs)"
  inbox "$box" systemctl start twins || { fail_ "systemctl start twins failed"; return 1; }
  expect_eq "served once started" "$fingerprint"$'\n20 text/gemini' "$(served)"
  expect_eq "in the proxy's namespace" "$(net_of "$(main_pid twins-proxy)")" "$(net_of "$(main_pid twins)")"
}
served_through

case_ "what nobody got"
inbox "$box" systemctl stop port-taker
got=$(inbox "$box" cat /run/port-taker.out)
expect_eq "the addresses tried" "ready 0.0.0.0 :: 127.0.0.1 ::1" "$(cut -d' ' -f1 <<< "$got" | xargs)"
while read -r address outcomes; do
  [ "$address" != ready ] || continue
  expect_match "$address: refused every time, as in use" "EADDRINUSE [1-9][0-9]*" "$outcomes"
done <<< "$got"

finish
