#!/bin/bash
# dist/prepare-host on a fresh box: the layout it makes (accounts, modes,
# quota and its image, tor instance, the Gemini server, the panel's pool and
# sudo rules, certbot's account, settings and deploy hook, running services,
# the checksums of the files it wrote, and of those alone: the units and
# drop-ins are the package's), and a second run that changes nothing: the
# same output says so, and the same state shows it.
source "$(dirname "$0")/lib.sh"

box=$(box_name prep)
provision "$box"

case_ "first run"
expect_contains "summary" "change(s)" "$prepared"
expect_lacks "valtoadm check" "skipped valtoadm check" "$prepared"
# shellcheck disable=SC2016 # expanded by the shell in the box
expect_eq "valtoadm from the package" "install ok installed /usr/sbin/valtoadm" \
  "$(inbox "$box" sh -c 'dpkg-query -W -f="\${Status} " valtoadm; dpkg -S /usr/sbin/valtoadm | cut -d" " -f2')"

case_ "group and accounts"
expect_match "group ht" 'ht:x:[0-9]+:' "$(inbox "$box" getent group ht)"
for a in twins php-valto valto-quota; do
  expect_match "account $a" "$a:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin" "$(inbox "$box" getent passwd "$a")"
done

case_ "directories"
expect_eq "owners and modes" "/srv/ht root:root 755
/usr/local/share/valto/skel root:root 755
/usr/local/share/valto/skel/ht root:root 755
/usr/local/share/valto/skel/ht/index.gmi root:root 644
/var/local/twins root:root 755
/var/local/twins/tls root:root 755
/var/lib/tor-instances/valto/keys _tor-valto:_tor-valto 700
/etc/sudoers.d/valtoadm root:root 440
/var/www/valto-panel root:root 755" \
  "$(inbox "$box" stat -c '%n %U:%G %a' /srv/ht /usr/local/share/valto/skel \
      /usr/local/share/valto/skel/ht /usr/local/share/valto/skel/ht/index.gmi \
      /var/local/twins /var/local/twins/tls /var/lib/tor-instances/valto/keys /etc/sudoers.d/valtoadm \
      /var/www/valto-panel)"
expect_eq "key and certificate of twins" "twins:twins 400 twins:twins 400" \
  "$(inbox "$box" stat -c '%U:%G %a' /var/local/twins/tls/$GEMINI_HOST.key /var/local/twins/tls/$GEMINI_HOST.crt | xargs)"

case_ "quota"
expect_match "/srv/ht mount" "/srv/ht ext4 .*usrquota.*" "$(inbox "$box" findmnt -n -o TARGET,FSTYPE,OPTIONS /srv/ht)"
# The image's directory was missing: made, and said so. The image holds
# every home: root's alone.
expect_contains "the image's directory" "changed: /var/lib/valtoadm-box made (root:root, mode 755)" "$prepared"
expect_eq "the image and its directory" "/var/lib/valtoadm-box root:root 755
/var/lib/valtoadm-box/srv-ht.img root:root 600" \
  "$(inbox "$box" stat -c '%n %U:%G %a' /var/lib/valtoadm-box /var/lib/valtoadm-box/srv-ht.img)"
# Inodes are bounded too, as ext4 makes them: one for every 16 KiB.
expect_eq "valto-quota's limits" "1048576,1153434,65536,72090" \
  "$(inbox "$box" repquota -u -v -O csv /srv/ht | awk -F, '$1 == "valto-quota" { print $5 "," $6 "," $9 "," $10 }')"

case_ "services"
expect_contains "the socket, started with twins" "changed: twins.socket started" "$prepared"
expect_eq "active" "active active active active active active" \
  "$(inbox "$box" systemctl is-active nginx php8.2-fpm tor@valto twins twins.socket valto-panel-gate.socket | xargs)"
expect_eq "sockets held from boot on" "enabled enabled" \
  "$(inbox "$box" systemctl is-enabled twins.socket valto-panel-gate.socket | xargs)"
# shellcheck disable=SC2016 # expanded by the shell in the box
expect_eq "the panel's socket, for nginx, and its pool's, for the gate" \
  "www-data:www-data 660 socket systemd
php-valto:php-valto 600 socket php-fpm8.2" \
  "$(inbox "$box" sh -c 'for s in /run/php/valto.sock /run/php/valto-pool.sock; do
      printf "%s %s\n" "$(stat -c "%U:%G %a %F" $s)" "$(ss -Hxlp src $s | grep -o "((\"[^\"]*" | cut -c4-)"
    done')"
# Debian's stock pool www ran PHP as www-data, which opens that socket.
expect_contains "the stock pool" "changed: /etc/php/8.2/fpm/pool.d/www.conf: Debian's pool www disabled" "$prepared"
expect_eq "the accounts of the pools php-fpm runs" "user = php-valto" \
  "$(inbox "$box" php-fpm8.2 -tt 2>&1 | grep -o 'user = .*' | sort -u)"
expect_eq "torrc" "DisableNetwork 1" "$(inbox "$box" grep -x 'DisableNetwork 1' /etc/tor/instances/valto/torrc)"
fp=$(inbox "$box" "$BOX_TESTS/gemini-get" "$GEMINI_HOST")
expect_eq "twins serves its certificate" \
  "$(inbox "$box" openssl x509 -in /var/local/twins/tls/$GEMINI_HOST.crt -noout -fingerprint -sha256 | cut -d= -f2)" \
  "$(head -1 <<< "$fp")"
expect_eq "and answers" "20 text/gemini" "$(sed -n '2p' <<< "$fp" | tr -d '\r')"

case_ "/proc remounted with hidepid, the host's kernel settings still read-only"
expect_match "/proc" "rw,.*hidepid=invisible.*" "$(inbox "$box" findmnt -n -o OPTIONS /proc)"
expect_eq "writable settings" "" "$(inbox "$box" find /proc/sys /proc/irq /proc/bus -perm /222 -writable ! -type d 2>&1)"

case_ "sudo rules and certbot"
expect_eq "rules for php-valto, one per rule of the example" "$(grep -c '^VALTOADM_PANEL ALL = (root) NOPASSWD: ' "$BOX_TOOLS/../dist/sudoers.example")" \
  "$(inbox "$box" sudo -l -U php-valto | grep -c 'NOPASSWD: /usr/sbin/valtoadm ')"
inbox "$box" visudo -cq > /dev/null || fail_ "visudo -c fails on the box's sudoers"
expect_contains "account" "admin@box.test" "$(inbox "$box" certbot show_account 2>&1)"
# Debian's own lines stay, and certbot never asks: valtoadm's certbot reads
# end of file.
expect_eq "cli.ini" "# Because we are using logrotate for greater flexibility, disable the
# internal certbot logrotation.
max-log-backups = 0
# Adjust interactive output regarding automated renewal
preconfigured-renewal = True
non-interactive = True
agree-tos = True
keep-until-expiring = True
server = https://127.0.0.1:14000/dir" "$(inbox "$box" cat /etc/letsencrypt/cli.ini)"
hook=/etc/letsencrypt/renewal-hooks/deploy/valtoadm-reload-nginx
expect_eq "the deploy hook" "root:root 755 $(md5sum < "$BOX_TOOLS/../dist/certbot-deploy-hook")" \
  "$(inbox "$box" sh -c "stat -c '%U:%G %a' $hook | tr '\n' ' '; md5sum < $hook")"

case_ "what it wrote, remembered"
sums=/var/lib/valtoadm/prepare-host.sha256
expect_eq "the directory" "root:root 700" "$(inbox "$box" stat -c '%U:%G %a' /var/lib/valtoadm)"
listed=$(inbox "$box" sha256sum --check "$sums" 2>&1) || fail_ "sha256sum --check $sums: $listed"
# What takes a parameter (the host's name, the panel's account), the hook
# and the first pages; nothing of the package's.
expect_eq "the files" "/etc/letsencrypt/renewal-hooks/deploy/valtoadm-reload-nginx: OK
/etc/php/8.2/fpm/pool.d/valto.conf: OK
/etc/sudoers.d/valtoadm: OK
/etc/twins/molly-brown.conf: OK
/usr/local/share/valto/skel/ht/index.gmi: OK
/var/local/twins/capsule/index.gmi: OK" "$(sort <<< "$listed")"

case_ "the units, drop-ins and their programs: the package's"
# /lib is /usr/lib: systemd names either.
# shellcheck disable=SC2016 # expanded by the shell in the box
expect_eq "where systemd reads them" "/usr/lib/systemd/system/twins.service
/usr/lib/systemd/system/twins.socket
/usr/lib/systemd/system/twins-proxy.service
/usr/lib/systemd/system/valto-panel-gate.socket
/usr/lib/systemd/system/valto-panel-gate@.service
/usr/lib/systemd/system/nginx.service.d/valtoadm-reload.conf
/usr/lib/systemd/system/tor@valto.service.d/valtoadm-reload.conf" \
  "$(inbox "$box" sh -c 'for u in twins twins.socket twins-proxy valto-panel-gate.socket valto-panel-gate@x; do
      realpath "$(systemctl show -P FragmentPath "$u")"; done
    for u in nginx tor@valto; do realpath "$(systemctl show -P DropInPaths "$u")"; done')"
expect_eq "owned by the package" "valtoadm: /usr/lib/valtoadm/twins-server
valtoadm: /usr/lib/valtoadm/fcgi-gate" "$(inbox "$box" dpkg -S /usr/lib/valtoadm/twins-server /usr/lib/valtoadm/fcgi-gate)"
expect_eq "no copies in /etc or /usr/local" "" \
  "$(inbox "$box" find /etc/systemd/system /usr/local/lib \( -name 'twins*' -o -name 'valto-*' -o -name '*.service.d' \) ! -type l)"

case_ "second run"
before=$(host_state "$box")
again=$(inbox "$box" "${PREPARE[@]}" --package "$(deb_file)" 2>&1) || fail_ "second run failed: $again"
expect_lacks "second run's output" "changed:" "$again"
expect_contains "second run's summary" "prepare-host: nothing to change" "$again"
expect_eq "state after the second run" "$before" "$(host_state "$box")"

finish
