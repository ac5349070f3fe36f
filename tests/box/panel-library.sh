#!/bin/bash
# The package's PHP library (examples/php) in the panel's page, through
# PHP-FPM as php-valto and the shipped sudo rules, on a live host: every
# subcommand by its own method, each result as the library reads it (done,
# refused or stopped, the steps with their tools and statuses), sudo's own
# refusals told apart from valtoadm's, the subcommands the rules leave out
# among them, and a request ended at the wait the page sets.
# shellcheck disable=SC2154 # answer is set by call
source "$(dirname "$0")/lib.sh"

box=$(box_name library)
provision "$box"
panel_up "$box"
keys=/var/lib/tor-instances/valto/keys

# call [JSON FIELDS] -- ARG...: the page's answer, as JSON, in $answer;
# JSON FIELDS (such as '"wait": 0.01') go into the request beside "args".
call() {
  local fields=
  if [ "$1" != -- ]; then fields=$1; shift; fi
  shift
  # shellcheck disable=SC2016 # Python's text
  answer=$(inbox "$box" /usr/bin/python3 -c '
import json, sys, urllib.request
body = json.loads("{%s}" % sys.argv[1])
body["args"] = sys.argv[2:]
request = urllib.request.Request("http://127.0.0.1:8080/panel.php", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=300) as r:
    sys.stdout.write(r.read().decode())' "$fields" "$@") || { fail_ "no answer from the page to: $*"; answer='{}'; }
}

# of EXPRESSION: a Python expression over the answer (a) and its result (r);
# a tuple's items joined by blanks.
of() {
  /usr/bin/python3 -c '
import json, sys
a = json.loads(sys.argv[1])
r = a.get("result") or {}
v = eval(sys.argv[2])
print(" ".join(map(str, v)) if isinstance(v, tuple) else v)' "$answer" "$1"
}

# done_with METHOD TOOL...: the call went to METHOD, valtoadm carried it out
# and the library read one step of each TOOL, in order, each with status 0.
done_with() {
  local method=$1
  shift
  expect_eq "the method" "$method" "$(of 'a["call"]')"
  expect_eq "the outcome" "done None False" "$(of 'r.get("outcome"), r.get("message"), r.get("ambiguous")')"
  expect_eq "the steps" "$*" "$(of '" ".join(s["tool"] for s in r.get("steps", []))')"
  expect_eq "their statuses" "" "$(of '" ".join(s["status"] for s in r.get("steps", []) if s["status"] != "exit code: 0")')"
}

case_ "the page takes the library from its own directory"
inbox "$box" diff -r /usr/share/doc/valtoadm/examples/php /var/www/valto-panel/valtoadm-php ||
  fail_ "the panel's copy is not the package's library"
expect_eq "owner and mode of the copy" "root:root 755" "$(inbox "$box" stat -c '%U:%G %a' /var/www/valto-panel/valtoadm-php)"

case_ "setup-user"
call -- setup-user alice "pass word"
expect_eq "the page runs as" php-valto "$(of 'a["user"]')"
done_with setupUser /usr/sbin/useradd /usr/sbin/chpasswd /usr/bin/chown /usr/bin/chmod /usr/sbin/edquota
inbox "$box" getent passwd alice > /dev/null || fail_ "no account alice"

case_ "set-password"
call '"stdin": "new pass word\n"' -- set-password alice
done_with setPassword /usr/sbin/chpasswd

case_ "the reloads"
call -- reload-nginx
done_with reloadNginx /usr/bin/systemctl
inbox "$box" sh -c "printf 'HiddenServiceDir $keys/blog\nHiddenServicePort 80 127.0.0.1:80\n' >> /etc/tor/instances/valto/torrc"
call -- reload-tor
done_with reloadTor /usr/bin/systemctl

case_ "gemini-new-certificate, then reload-twins"
call -- gemini-new-certificate "$GEMINI_HOST"
done_with geminiNewCertificate /usr/bin/openssl /usr/bin/chmod /usr/bin/chown /usr/bin/chmod /usr/bin/chown
call -- reload-twins
done_with reloadTwins /usr/bin/systemctl

case_ "le-install"
call -- le-install www.box.test
done_with leInstall /usr/bin/certbot
expect_contains "certbot's standard output, whole" "Successfully received certificate." \
  "$(of 'r["steps"][0]["stdout"]')"

case_ "export-tor"
inbox "$box" sh -c "for i in \$(seq 600); do [ -s $keys/blog/hostname ] && exit 0; sleep 0.1; done; exit 1" ||
  fail_ "tor wrote no host name"
inbox "$box" install -d -o alice -g ht /srv/ht/alice/ht/blog
call -- export-tor alice blog
done_with exportTor
inbox "$box" cmp -s "$keys/blog/hostname" /srv/ht/alice/ht/blog/hostname || fail_ "no copy of the host name"

case_ "a refusal"
call -- setup-user bob "$(printf 'x%.0s' $(seq 1024))"
expect_eq "the method" setupUser "$(of 'a["call"]')"
expect_eq "the outcome" "refused The password must be shorter than 1024 characters. 0" \
  "$(of 'r.get("outcome"), r.get("message"), r.get("exit_status")')"

case_ "a fatal stop"
call -- setup-user alice "pass word"
expect_eq "the outcome" "stopped assertion failed: output.status.success() 101" \
  "$(of 'r.get("outcome"), r.get("message"), r.get("exit_status")')"
expect_match "where valtoadm stopped" 'src/ops/accounts\.cpp:[0-9]+:[0-9]+' "$(of 'r["location"]')"
expect_eq "useradd's step" "/usr/sbin/useradd exit code: 9 useradd: user 'alice' already exists" \
  "$(of '" ".join((r["steps"][0]["tool"], r["steps"][0]["status"], r["steps"][0]["stderr"].strip()))')"

case_ "remove-user"
call -- remove-user alice
done_with removeUser /usr/sbin/setquota /usr/sbin/userdel
inbox "$box" getent passwd alice > /dev/null && fail_ "alice is still there"

case_ "what sudo refuses is no valtoadm result"
# check and the subcommands to come are in no rule; the others are shapes
# the rules do not allow.
while IFS='|' read -r method args; do
  read -r -a argv <<< "$args"
  call -- "${argv[@]}"
  expect_eq "$args: the method" "$method" "$(of 'a["call"]')"
  expect_eq "$args: sudo's refusal" "SudoRefused a password is required 1 None" \
    "$(of 'a["failure"]["class"], a["failure"]["sudo"], a["status"], a["result"]')"
done <<'LIST'
check|check
suspendUser|suspend-user bob
resumeUser|resume-user bob
setQuota|set-quota bob 100
listUsers|list-users
setupUser|setup-user Carol secret
request|reload-nginx now
LIST

case_ "a wait that runs out"
call '"wait": 0.01' -- reload-nginx
expect_eq "the library ended the request" "TimedOut None" "$(of 'a["failure"]["class"], a["status"]')"
# sudo handed SIGTERM on to valtoadm, and its tool ended with it.
# shellcheck disable=SC2016 # the box's shell expands it
inbox "$box" sh -c 'for i in $(seq 100); do pgrep -x valtoadm > /dev/null || exit 0; sleep 0.1; done; exit 1' ||
  fail_ "valtoadm still runs"
call -- reload-nginx
done_with reloadNginx /usr/bin/systemctl

finish
