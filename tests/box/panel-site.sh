#!/bin/bash
# The panel's nginx site that the package ships (every panel test uses it):
# it listens on the loopback alone, hands the panel's PHP to the pool on
# /run/php/valto.sock, and gives PHP no script that is not there, and no
# dot file at all.
source "$(dirname "$0")/lib.sh"

box=$(box_name site)
provision "$box"
panel_up "$box"

case_ "listens on the loopback alone"
expect_eq "sockets on port 8080" "127.0.0.1:8080" \
  "$(inbox "$box" ss -Hltn 'sport = :8080' | awk '{ print $4 }' | sort -u | xargs)"

case_ "the panel's PHP, through the pool"
panel "$box" reload-nginx
expect_eq "the page runs as" php-valto "$p_user"
expect_eq "status" 0 "$p_status"

case_ "what PHP is not given"
inbox "$box" sh -c 'install -d -m 755 /var/www/valto-panel/.git &&
  echo "[core]" > /var/www/valto-panel/.git/config && echo "<?php echo 1;" > /var/www/valto-panel/notes.txt'
# shellcheck disable=SC2016 # python, not the shell
codes=$(inbox "$box" /usr/bin/python3 -c '
import sys, urllib.error, urllib.request
for path in sys.argv[1:]:
    try:
        code = urllib.request.urlopen("http://127.0.0.1:8080" + path, timeout=60).status
    except urllib.error.HTTPError as e:
        code = e.code
    print(path, code)' /panel.php /missing.php /notes.txt/x.php /.git/config /.git/x.php)
# The panel answers a request without its JSON body with 400: PHP ran it.
expect_eq "answers" "/panel.php 400
/missing.php 404
/notes.txt/x.php 404
/.git/config 403
/.git/x.php 403" "$codes"

finish
