# shellcheck shell=bash disable=SC2034 # sourced: its names are its users'
# The host layout that valtoadm acts on, for the scripts that make it:
# dist/prepare-host on a real host and tools/sandbox for the tests. Sourced,
# not run. The program itself has the same layout in src/layout.hpp.

# The hosting users' homes, the skeleton of a new one (with ht/), the Gemini
# server's keys and certificates, the tor instance's onion services.
VALTO_HOMES=/srv/ht
VALTO_SKELETON=/usr/local/share/valto/skel
VALTO_TWINS_TLS=/var/local/twins/tls
VALTO_ONION_KEYS=/var/lib/tor-instances/valto/keys
VALTO_TORRC=/etc/tor/instances/valto/torrc
# Every hosting user's group; the service accounts, each with a group of
# its own: twins runs the Gemini server, php-valto the panel, valto-quota
# carries the quota limits that setup-user copies.
VALTO_HOSTING_GROUP=ht
VALTO_SERVICE_ACCOUNTS="twins php-valto valto-quota"

# valto_hosting_group: makes the hosting users' group, a system group.
valto_hosting_group() {
  groupadd --system "$VALTO_HOSTING_GROUP"
}

# valto_service_account NAME: a system account with a group of its own, no
# home and no login.
valto_service_account() {
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$1"
}

# What certbot must find in /etc/letsencrypt/cli.ini, since valtoadm runs it
# with the null device as standard input: never to ask (a question without
# a default answer is then an error with its reason, not end of file), the
# ACME server's terms agreed to, and a certificate that is not due for
# renewal kept as it is ("not yet due", status 0) rather than asked about.
VALTO_CERTBOT_SETTINGS="non-interactive = True
agree-tos = True
keep-until-expiring = True"
