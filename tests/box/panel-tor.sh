#!/bin/bash
# reload-tor and export-tor through the panel on the live tor instance
# valto (network off): a new onion service appears after the reload; a
# torrc that tor cannot load fails the reload and tor, never signalled,
# runs on with the old one; export-tor copies a host name into the user's
# home, where the panel's PHP, as php-valto, reads it.
source "$(dirname "$0")/lib.sh"

box=$(box_name tor)
provision "$box"
panel_up "$box"
keys=/var/lib/tor-instances/valto/keys

case_ "reload-tor with a new onion service"
inbox "$box" sh -c "printf 'HiddenServiceDir $keys/blog\nHiddenServicePort 80 127.0.0.1:80\n' >> /etc/tor/instances/valto/torrc"
inbox "$box" test ! -e "$keys/blog/hostname" || fail_ "the host name exists before the reload"
pid=$(inbox "$box" systemctl show -p MainPID --value tor@valto)
panel "$box" reload-tor
expect_eq "status" 0 "$p_status"
expect_eq "report" "$QUIET_OK" "$p_stdout"
onion=$(inbox "$box" sh -c "for i in \$(seq 600); do [ -s $keys/blog/hostname ] && exec cat $keys/blog/hostname; sleep 0.1; done")
expect_match "tor wrote the host name" '[a-z2-7]{56}\.onion' "$onion"
expect_eq "same tor process" "$pid" "$(inbox "$box" systemctl show -p MainPID --value tor@valto)"

case_ "reload-tor with an option tor does not know"
# With a new onion service in the same torrc: the reload must not apply it.
torrc=/etc/tor/instances/valto/torrc
inbox "$box" cp "$torrc" /root/torrc.good
inbox "$box" sh -c "printf 'HiddenServiceDir $keys/shop\nHiddenServicePort 80 127.0.0.1:80\nNoSuchOption 1\n' >> $torrc"
panel "$box" reload-tor
expect_eq "status" 101 "$p_status"
expect_eq "report" 'status: exit code: 1
stdout: 
stderr: Job for tor@valto.service failed.
See "systemctl status tor@valto.service" and "journalctl -xeu tor@valto.service" for details.

' "$p_stdout"
expect_contains "fatal stop" "assertion failed: output.status.success()" "$p_stderr"
expect_contains "tor's reason in the status" "Failed to parse/validate config: Unknown option 'NoSuchOption'" \
  "$(inbox "$box" systemctl status --no-pager -n 20 tor@valto)"
expect_eq "tor still active" active "$(inbox "$box" systemctl is-active tor@valto)"
expect_eq "the same tor process" "$pid" "$(inbox "$box" systemctl show -p MainPID --value tor@valto)"
inbox "$box" test ! -e "$keys/shop" || fail_ "tor took up the new onion service of the broken torrc"
inbox "$box" sed -i '/^NoSuchOption/d' "$torrc"
panel "$box" reload-tor
expect_eq "a reload once mended" 0 "$p_status"
shop=$(inbox "$box" sh -c "for i in \$(seq 600); do [ -s $keys/shop/hostname ] && exec cat $keys/shop/hostname; sleep 0.1; done")
expect_match "tor then wrote the new host name" '[a-z2-7]{56}\.onion' "$shop"
expect_eq "and is the same process" "$pid" "$(inbox "$box" systemctl show -p MainPID --value tor@valto)"

case_ "export-tor"
panel "$box" setup-user alice "pass word"
expect_eq "setup-user" 0 "$p_status"
# The user makes the site's directory (valtoadm makes none).
inbox "$box" install -d -o alice -g ht /srv/ht/alice/ht/blog
panel "$box" export-tor alice blog
expect_eq "status" 0 "$p_status"
# valtoadm sets owner and mode on the file it opened itself: no tool runs.
expect_eq "output" "" "$p_stdout$p_stderr"
copy=/srv/ht/alice/ht/blog/hostname
expect_eq "owner and mode" "php-valto:ht 440 regular file" "$(inbox "$box" stat -c '%U:%G %a %F' "$copy")"
inbox "$box" cmp -s "$keys/blog/hostname" "$copy" || fail_ "the copy differs from tor's file"
expect_eq "the panel reads it" "php-valto
$onion" "$(panel_read "$box" "$copy")"

finish
