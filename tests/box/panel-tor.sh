#!/bin/bash
# reload-tor and export-tor through the panel on the live tor instance
# valto (network off): a new onion service appears after the reload, and
# export-tor copies its host name into the user's home, where the panel's
# PHP, as php-valto, reads it.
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
expect_eq "report" "$OK_REPORT"$'\nstdout: \nstderr: \n' "$p_stdout"
onion=$(inbox "$box" sh -c "for i in \$(seq 600); do [ -s $keys/blog/hostname ] && exec cat $keys/blog/hostname; sleep 0.1; done")
expect_match "tor wrote the host name" '[a-z2-7]{56}\.onion' "$onion"
expect_eq "same tor process" "$pid" "$(inbox "$box" systemctl show -p MainPID --value tor@valto)"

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
