#!/bin/bash
# The panel's PHP runs the panel's own scripts and nothing else, whatever a
# FastCGI request says: nginx's account, which may open /run/php/valto.sock,
# reaches the panel there but runs no code of its own as the panel's
# account. Sent straight to that socket as www-data, a request is refused
# when it names a script outside the panel's directory (or one in it that
# another account could change, or not a .php file), sets PHP settings (an
# open_basedir of its own, code prepended from the request's body), names
# its script twice or in PATH_TRANSLATED too, or brings a second request on
# the same connection; the panel's own script runs, before and after, as it
# did. prepare-host warns of a php.ini that would pick the script past the
# gate.
source "$(dirname "$0")/lib.sh"

box=$(box_name pool)
provision "$box"
panel=/var/www/valto-panel
# Every script says which it is and who ran it.
script='<?php echo "ran ", basename(__FILE__), " as ", posix_getpwuid(posix_geteuid())["name"], "\n";'
inbox "$box" /usr/sbin/valtoadm setup-user alice 'pass word' > /dev/null || fail_ "setup-user alice failed"
inbox "$box" sh -c "set -e
  install -d -m 755 $panel
  printf '%s\n' '$script' > $panel/whoami.php
  cp $panel/whoami.php $panel/notes.txt
  install -m 666 $panel/whoami.php $panel/open.php
  install -d -m 1777 $panel/drop && cp $panel/whoami.php $panel/drop/
  install -d -m 755 $panel.x && cp $panel/whoami.php $panel.x/
  setpriv --reuid=www-data --regid=www-data --clear-groups cp $panel/whoami.php /tmp/evil.php
  ln -s /tmp/evil.php $panel/link.php
  setpriv --reuid=alice --regid=ht --clear-groups cp /tmp/evil.php /srv/ht/alice/ht/evil.php"
# as_nginx [OPTION...] SCRIPT: fcgi-request, as www-data, to the panel's socket.
as_nginx() {
  inbox "$box" setpriv --reuid=www-data --regid=www-data --init-groups \
    "$BOX_TESTS/fcgi-request" "${@:1:$#-1}" /run/php/valto.sock "${!#}" 2>&1
}

case_ "the panel's own script"
expect_contains "runs as the panel's account" "ran whoami.php as php-valto" "$(as_nginx $panel/whoami.php)"

# Each: the request's options (;-separated), its script, and the reason the
# refusal gives.
while IFS='|' read -r -u 3 label options target reason; do
  case_ "refused: $label"
  IFS=';' read -r -a argv <<< "$options"
  got=$(as_nginx "${argv[@]}" "$target")
  expect_contains "the refusal" $'Status: 403 Forbidden\r' "$got"
  expect_contains "its reason" "refused by the panel's gate: $reason" "$got"
  expect_lacks "no PHP ran" "ran " "$got"
done 3<<EOF
a script of nginx's account's own||/tmp/evil.php|the script '/tmp/evil.php' is not a .php file in $panel
a way through the panel's directory and up||$panel/../../../tmp/evil.php|the script '$panel/../../../tmp/evil.php' is not a .php file in $panel
a directory beside the panel's||$panel.x/whoami.php|the script '$panel.x/whoami.php' is not a .php file in $panel
a link in the panel's directory||$panel/link.php|the script '$panel/link.php' is not a .php file in $panel
a hosting user's PHP||/srv/ht/alice/ht/evil.php|the script '/srv/ht/alice/ht/evil.php' is not a .php file in $panel
a script any account may change||$panel/open.php|$panel/open.php is not root's alone (owner 0, mode 666)
a directory any account may change||$panel/drop/whoami.php|$panel/drop is not root's alone (owner 0, mode 1777)
PHP in a file not named .php||$panel/notes.txt|the script '$panel/notes.txt' is not a .php file in $panel
an open_basedir of the request's own|--param;PHP_ADMIN_VALUE=open_basedir=/|/tmp/evil.php|the request sets PHP settings (PHP_ADMIN_VALUE)
code prepended from the body|--param;PHP_ADMIN_VALUE=allow_url_include=On;--param;PHP_VALUE=auto_prepend_file=php://input;--body;<?php echo "ran injected code\n" ?>|$panel/whoami.php|the request sets PHP settings (PHP_ADMIN_VALUE)
a script named twice|--param;SCRIPT_FILENAME=$panel/whoami.php;--param;SCRIPT_FILENAME=/tmp/evil.php|$panel/whoami.php|the request names 'SCRIPT_FILENAME' twice
a script named as PATH_TRANSLATED too|--param;PATH_TRANSLATED=/tmp/evil.php|$panel/whoami.php|the request names a script in PATH_TRANSLATED
EOF

case_ "a second request on the same connection"
got=$(as_nginx --then /tmp/evil.php $panel/whoami.php)
expect_contains "the first" "ran whoami.php as php-valto" "$got"
expect_lacks "the second" "ran evil.php" "$got"

case_ "afterwards"
# php-fpm would keep a request's settings in its worker for later requests.
expect_contains "the panel's own script" "ran whoami.php as php-valto" "$(as_nginx $panel/whoami.php)"
expect_contains "another script" "refused by the panel's gate" "$(as_nginx /tmp/evil.php)"
expect_contains "the journal says why" "fcgi-gate: refused: the request sets PHP settings (PHP_ADMIN_VALUE)" \
  "$(inbox "$box" journalctl -b -t valto-panel-gate --no-pager -o cat)"

# With doc_root or user_dir in php.ini, php-fpm takes the script from
# SCRIPT_NAME, and the gate's check is beside the point.
for setting in 'doc_root = /tmp' 'user_dir = "public_html"'; do
  case_ "php.ini with $setting"
  ini=/etc/php/8.2/fpm/php.ini
  inbox "$box" sed -i.box "s|^${setting%% *} =\$|$setting|" $ini
  expect_contains "set" "$setting" "$(inbox "$box" grep "^${setting%% *}" $ini)"
  expect_contains "prepare-host warns" "warn: php-fpm's php.ini sets ${setting%% *}: php-fpm then takes the script" \
    "$(inbox "$box" "${PREPARE[@]}" --package "$(deb_file)" 2>&1)"
  inbox "$box" mv $ini.box $ini
done
expect_lacks "none once they are empty" "warn: php-fpm's php.ini" \
  "$(inbox "$box" "${PREPARE[@]}" --package "$(deb_file)" 2>&1)"

finish
