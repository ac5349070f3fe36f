#!/bin/bash
# gemini-new-certificate then reload-twins through the panel on the live
# Gemini server. A reload returns once the new server answers with the new
# certificate; one whose key, certificate or configuration the new server
# could not load fails, with the reason in the unit's journal, and leaves
# the running server as it was; a new server that does not come back fails
# the reload, and systemd starts it again. Failed starts do not lock twins
# out. A hosting user's capsule is served, and the links a user puts in it
# reach neither the key nor another account's files.
source "$(dirname "$0")/lib.sh"

box=$(box_name twins)
provision "$box"
panel_up "$box"
crt=/var/local/twins/tls/$GEMINI_HOST.crt
key=/var/local/twins/tls/$GEMINI_HOST.key
conf=/etc/twins/molly-brown.conf
fingerprint() { inbox "$box" openssl x509 -in "$crt" -noout -fingerprint -sha256 | cut -d= -f2; }
main_pid() { inbox "$box" systemctl show -p MainPID --value twins; }
# served [PATH]: the certificate, header and body twins answers with now,
# without waiting for a server that is not listening.
served() { inbox "$box" "$BOX_TESTS/gemini-get" --once "$GEMINI_HOST" "${1:-/}" 2>&1; }
# back_up: twins's state once systemd has started it again, within 30 s.
back_up() {
  # shellcheck disable=SC2016 # expanded by the shell in the box
  inbox "$box" sh -c 'for i in $(seq 300); do systemctl is-active -q twins && break; sleep 0.1; done
    systemctl is-active twins'
}
# A unit that runs shows the last lines of its journal in its status; one
# that systemd is about to start again shows none.
status_log() { inbox "$box" systemctl status --no-pager -n 20 twins; }
journal() { inbox "$box" journalctl -u twins -b --no-pager -o cat; }
# failed_job UNIT [REASON]: sets $job_report to valtoadm's report of a
# reload job that failed.
failed_job() {
  printf -v job_report 'status: exit code: 1\nstdout: \nstderr: Job for %s.service failed%s.\nSee "systemctl status %s.service" and "journalctl -xeu %s.service" for details.\n\n' \
    "$1" "${2:+ because $2}" "$1" "$1"
}

case_ "gemini-new-certificate"
old=$(fingerprint)
expect_eq "served before" "$old" "$(served | head -1)"
panel "$box" gemini-new-certificate "$GEMINI_HOST"
expect_eq "status" 0 "$p_status"
expect_eq "five reports" 5 "$(grep -c "^$OK_REPORT\$" <<< "$p_stdout")"
new=$(fingerprint)
[ "$new" != "$old" ] || fail_ "the certificate did not change"
expect_eq "key and certificate" "twins:twins 400 twins:twins 400" \
  "$(inbox "$box" stat -c '%U:%G %a' "$key" "$crt" | xargs)"

case_ "reload-twins"
pid=$(main_pid)
panel "$box" reload-twins
expect_eq "status" 0 "$p_status"
expect_eq "report" "$QUIET_OK" "$p_stdout"
# The reload has waited for the new server: it answers at once.
got=$(served)
expect_eq "the new certificate is served" "$new" "$(head -1 <<< "$got")"
expect_eq "a Gemini answer" "20 text/gemini" "$(sed -n 2p <<< "$got" | tr -d '\r')"
[ "$(main_pid)" != "$pid" ] || fail_ "the same server runs on"
expect_eq "twins active" active "$(inbox "$box" systemctl is-active twins)"

# Each: what breaks the new server, then what the unit's journal says. The
# server keeps running as it was, and systemctl names no reason.
inbox "$box" sh -c "cp -a $key $crt $conf /root/ &&
  openssl req -x509 -newkey ED25519 -nodes -keyout /root/other.key -out /root/other.crt \
    -subj /CN=other -days 1 2> /dev/null"
restore() { inbox "$box" sh -c "cp -a /root/${key##*/} $key && cp -a /root/${crt##*/} $crt && cp -a /root/${conf##*/} $conf"; }
while IFS='|' read -r -u 3 name break message; do
  case_ "reload-twins refused: $name"
  pid=$(main_pid)
  inbox "$box" sh -c "$break"
  panel "$box" reload-twins
  expect_eq "status" 101 "$p_status"
  failed_job twins
  expect_eq "report" "$job_report" "$p_stdout"
  expect_contains "fatal stop" "assertion failed: output.status.success()" "$p_stderr"
  expect_contains "the reason in systemctl status" \
    "twins: not reloaded, the running server is left as it was: $message" "$(status_log)"
  expect_eq "same server" "$pid" "$(main_pid)"
  expect_eq "still serving its certificate" "$new" "$(served | head -1)"
  restore
done 3<<EOF
key only root may read|chown root:root $key && chmod 600 $key|the key $key (owner 0:0, mode 600) is not readable by twins
certificate of another key|install -o twins -g twins -m 400 /root/other.crt $crt|the key $key and the certificate $crt are not a pair
configuration molly-brown rejects|echo 'DirectorySort = [' >> $conf|molly-brown does not start with $conf: 
a port the Gemini port is not handed to|sed -i 's/^Port = .*/Port = 8080/' $conf|$conf sets Port = 8080, but twins.socket's proxy hands Gemini clients to port 1965
EOF

case_ "reload-twins after the refusals"
panel "$box" reload-twins
expect_eq "status" 0 "$p_status"
expect_eq "served" "$new" "$(served | head -1)"

case_ "reload-twins whose new server does not answer"
# A molly-brown that goes through the reload's check, then fails to start
# once: the old server has ended by then.
inbox "$box" sh -c 'mv /usr/bin/molly-brown /usr/bin/molly-brown.real &&
  printf "%s\n" "#!/bin/sh" "if [ -e /run/twins/fault ]; then" \
    "  [ ! -e /run/twins/fault.checked ] || { echo injected start failure >&2; exit 3; }" \
    "  touch /run/twins/fault.checked" "fi" "exec /usr/bin/molly-brown.real \"\$@\"" > /usr/bin/molly-brown &&
  chmod 755 /usr/bin/molly-brown && touch /run/twins/fault'
panel "$box" reload-twins
expect_eq "status" 101 "$p_status"
failed_job twins 'the control process exited with error code'
expect_eq "report" "$job_report" "$p_stdout"
expect_contains "the reason in the journal" \
  "twins: reload failed, the old server has ended: molly-brown ended (status 3) before it answered on port 1965" \
  "$(journal)"
# systemd starts it again (RestartSec=5s); the fault was in /run/twins, which
# goes with the failed server.
expect_eq "back by itself" active \
  "$(back_up)"
expect_eq "served again" "$new" "$(served | head -1)"
inbox "$box" mv /usr/bin/molly-brown.real /usr/bin/molly-brown
panel "$box" reload-twins
expect_eq "a reload then" 0 "$p_status"

case_ "failed starts do not lock twins out"
inbox "$box" sh -c "chown root:root $key && chmod 600 $key"
# More restarts in a row than a start limit of systemd's would let through.
starts=$(inbox "$box" sh -c 'for i in 1 2 3 4 5 6 7; do systemctl restart twins 2> /dev/null; echo $?; done' | xargs)
expect_eq "each start fails" "1 1 1 1 1 1 1" "$starts"
expect_contains "the reason" "twins: not started: the key $key (owner 0:0, mode 600) is not readable by twins" "$(journal)"
restore
expect_eq "back by itself once the key is mended" active \
  "$(back_up)"
panel "$box" reload-twins
expect_eq "reload-twins" 0 "$p_status"
expect_eq "served" "$new" "$(served | head -1)"

case_ "a hosting user's capsule"
panel "$box" setup-user alice "pass word"
expect_eq "setup-user" 0 "$p_status"
got=$(served /~alice/ht/)
expect_eq "the skeleton's page" $'20 text/gemini\r\n# Welcome\n\nThis capsule has just been made.' \
  "$(tail -n +2 <<< "$got")"
inbox "$box" setpriv --reuid=alice --regid=ht --clear-groups sh -c 'printf "# Hello\n" > /srv/ht/alice/ht/hello.gmi'
expect_eq "a page of the user's" $'20 text/gemini\r\n# Hello' "$(served /~alice/ht/hello.gmi | tail -n +2)"

# A user's link makes twins read what it points at, as twins: it must reach
# neither the key (twins's own) nor another account's file, nor what other
# services keep where every account may read it.
panel "$box" setup-user bob "pass word"
inbox "$box" setpriv --reuid=bob --regid=ht --clear-groups sh -c 'umask 077 && echo bob-secret > /srv/ht/bob/ht/diary.gmi'
while IFS='|' read -r -u 3 name target; do
  case_ "a link to $name"
  inbox "$box" setpriv --reuid=alice --regid=ht --clear-groups ln -sfn "$target" "/srv/ht/alice/ht/$name"
  got=$(served "/~alice/ht/$name")
  expect_eq "not served" $'51 Not found!\r' "$(sed -n 2p <<< "$got")"
done 3<<EOF
key|$key
certificate|$crt
bob's diary|/srv/ht/bob/ht/diary.gmi
nginx's configuration|/etc/nginx/nginx.conf
the panel's page|/var/www/valto-panel/panel.php
EOF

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
