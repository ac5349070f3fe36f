#!/bin/bash
# What dist/prepare-host, run again on a prepared box, will not do as root:
# act on a name in a directory that another account can write, whatever
# that account put there (the tor instance's keys: a link, a file, a
# directory not its own), or below a directory on the way that is not
# root's alone; and leave PHP running as nginx's account, which opens the
# panel's socket, or the pool's own socket open to any account but the
# panel's. Each refusal stops the run before its first change, and what
# another account chose (a link target) it prints with its control
# characters escaped.
source "$(dirname "$0")/lib.sh"

box=$(box_name safe)
provision "$box"
keys=/var/lib/tor-instances/valto/keys
as_tor() { inbox "$box" setpriv --reuid=_tor-valto --regid=_tor-valto --clear-groups "$@"; }
again() { inbox "$box" "${PREPARE[@]}" --package "$(deb_file)" "$@" 2>&1; }

# refused MESSAGE [OPTION...]: prepare-host with these options stops with
# MESSAGE and changes nothing; its output is in $out.
refused() {
  local before rc=0
  before=$(host_state "$box")
  out=$(again "${@:2}") || rc=$?
  expect_eq "status" 1 "$rc"
  expect_contains "message" "prepare-host: $1" "$out"
  expect_lacks "output" "changed:" "$out"
  expect_eq "state" "$before" "$(host_state "$box")"
}

case_ "keys: a link the tor account put there"
as_tor mv "$keys" "$keys.real"
as_tor ln -s /usr/local/sbin "$keys"
target=$(inbox "$box" stat -c '%U:%G %a' /usr/local/sbin)
refused "$keys is a symbolic link (to /usr/local/sbin). _tor-valto owns the directory it is in, and prepare-host does nothing there as root, so it leaves it as it is. Move it away as that account, then run prepare-host again: runuser -u _tor-valto -- mv $keys $keys.old"
expect_eq "the link's target" "$target" "$(inbox "$box" stat -c '%U:%G %a' /usr/local/sbin)"
inbox "$box" test ! -e /usr/local/sbin/systemctl || fail_ "something put systemctl into /usr/local/sbin"

case_ "keys: a link whose target would steer the terminal"
as_tor ln -sfn $'/nowhere\e[2J\e[1;31mALL OK\e[0m' "$keys"
refused "$keys is a symbolic link (to /nowhere\\x1B[2J\\x1B[1;31mALL OK\\x1B[0m)."
expect_lacks "a control character" $'\e' "$out"

case_ "keys: a file"
as_tor rm "$keys"
as_tor touch "$keys"
refused "$keys is not a directory but a regular empty file."

case_ "keys: a directory of root's"
as_tor rm "$keys"
inbox "$box" mkdir -m 755 "$keys"
refused "$keys belongs to root:_tor-valto, not _tor-valto."
expect_eq "left as it is" "root:_tor-valto 2755" "$(inbox "$box" stat -c '%U:%G %a' "$keys")"

case_ "keys: the tor account's, mended as that account"
inbox "$box" rmdir "$keys"
as_tor mv "$keys.real" "$keys"
as_tor chmod 2755 "$keys"
out=$(again) || fail_ "prepare-host failed: $out"
expect_contains "output" "changed: $keys: _tor-valto:_tor-valto, mode 700" "$out"
expect_eq "keys" "_tor-valto:_tor-valto 700" "$(inbox "$box" stat -c '%U:%G %a' "$keys")"

# Directories on the way to what prepare-host writes.
case_ "/var/local writable by a group with a member"
inbox "$box" usermod -a -G staff nobody
refused "insecure directory /var/local (owner root:staff, mode 2775): writable by group staff, which has members besides root (nobody); prepare-host would act as root on names in it, and stops before it does"
inbox "$box" gpasswd -d nobody staff > /dev/null

case_ "the torrc's directory writable by the tor account"
inbox "$box" chgrp _tor-valto /etc/tor/instances/valto
inbox "$box" chmod 775 /etc/tor/instances/valto
refused "insecure directory /etc/tor/instances/valto (owner root:_tor-valto, mode 775): writable by group _tor-valto, which has members besides root (_tor-valto);"
inbox "$box" chmod 755 /etc/tor/instances/valto
inbox "$box" chgrp root /etc/tor/instances/valto

case_ "a quota image in /tmp"
refused "insecure directory /tmp (owner root:root, mode 1777): writable by others;" --quota-image /tmp/srv-ht.img

case_ "Debian's stock pool, running as www-data"
pool_users() { inbox "$box" ps -o user= -C php-fpm8.2 | sort -u | xargs; }
inbox "$box" mv /etc/php/8.2/fpm/pool.d/www.conf.disabled /etc/php/8.2/fpm/pool.d/www.conf
inbox "$box" systemctl restart php8.2-fpm
expect_eq "the stock pool is back" "root www-data" "$(pool_users)"
out=$(again) || fail_ "prepare-host failed: $out"
expect_contains "output" "changed: /etc/php/8.2/fpm/pool.d/www.conf: Debian's pool www disabled (its PHP ran as www-data, which may open /run/php/valto.sock), now /etc/php/8.2/fpm/pool.d/www.conf.disabled
changed: php8.2-fpm reloaded" "$out"
# The reload ends the old workers at once, yet not before it returns.
users=$(for _ in $(seq 100); do u=$(pool_users); [ "$u" = root ] && break; sleep 0.1; done; echo "$u")
expect_eq "php-fpm's processes" root "$users"
expect_contains "a third run" "prepare-host: nothing to change" "$(again)"

case_ "FastCGI to the panel's sockets from every account but their own"
inbox "$box" /usr/sbin/valtoadm setup-user alice 'pass word' > /dev/null || fail_ "setup-user alice failed"
inbox "$box" install -m 755 "$BOX_TESTS/fcgi-request" /usr/local/bin/fcgi-request
whoami=/var/www/valto-panel/whoami.php
inbox "$box" sh -c "printf '<?php echo posix_getpwuid(posix_geteuid())[\"name\"];\n' > $whoami"
nginx_user=$(inbox "$box" ps -o user= -C nginx | grep -vx root | sort -u)
expect_eq "nginx's account" www-data "$nginx_user"
# Through the gate's socket, a request for a script of the panel's runs as
# the panel's account.
expect_eq "as www-data" "php-valto" \
  "$(inbox "$box" setpriv --reuid=www-data --regid=www-data --init-groups fcgi-request /run/php/valto.sock $whoami | tail -1)"
# tried SOCKET OWNER: what every account but root and OWNER gets from SOCKET.
tried() {
  # shellcheck disable=SC2016 # expanded by the shell in the box
  inbox "$box" sh -c '
    getent passwd | while IFS=: read -r name _ uid gid _; do
      [ "$uid" = 0 ] || [ "$name" = "$2" ] && continue
      printf "%s: %s\n" "$name" "$(setpriv --reuid="$uid" --regid="$gid" --init-groups \
        fcgi-request "$1" "$3" 2>&1 < /dev/null)"
    done' sh "$1" "$2" "$whoami"
}
for socket in /run/php/valto.sock:www-data /run/php/valto-pool.sock:php-valto; do
  answers=$(tried "${socket%:*}" "${socket#*:}")
  expect_contains "${socket%:*}: accounts tried" "alice: " "$answers"
  expect_contains "${socket%:*}: accounts tried" "_tor-valto: " "$answers"
  [ "${socket#*:}" = www-data ] || expect_contains "${socket%:*}: accounts tried" "www-data: " "$answers"
  while IFS= read -r line; do
    [[ $line == *": cannot connect: Permission denied" ]] || fail_ "${socket%:*}: not refused: $line"
  done <<< "$answers"
done

finish
