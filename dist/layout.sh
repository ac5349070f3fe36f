# shellcheck shell=bash disable=SC2034 # sourced: its names are its users'
# What the scripts that lay out a host share besides the declaration of
# dist/layout/ (the group, the service accounts, the directories and the
# capsule's link, which systemd-sysusers and systemd-tmpfiles apply):
# the tor instance and its onion keys, the Gemini server's first pages and
# certbot's settings. dist/prepare-host uses it on a real host, tools/sandbox
# for the tests, tests/real/acme-env for certbot. Sourced, not run.

# The tor instance valto. tor-instance-create makes its account, which owns
# /var/lib/tor-instances/valto, and its torrc; keys holds the onion services.
VALTO_TOR_ACCOUNT=_tor-valto
VALTO_TORRC=/etc/tor/instances/valto/torrc
VALTO_ONION_KEYS=/var/lib/tor-instances/valto/keys

valto_tor_instance() { tor-instance-create valto; }

# valto_declared FILE: the entries of a file of dist/layout/ (a sysusers.d
# or tmpfiles.d file), without its comments and blank lines.
valto_declared() { awk '$1 !~ /^#/ && NF' "$1"; }

# valto_as_tor COMMAND...: COMMAND as the instance's account, with its
# rights alone.
valto_as_tor() {
  setpriv --reuid="$VALTO_TOR_ACCOUNT" --regid="$VALTO_TOR_ACCOUNT" --clear-groups --no-new-privs -- "$@"
}

# valto_keys_problem: why keys is left as it is (a link, no directory,
# another account's), or nothing. The instance's account can put a link at
# any name in its directory: root does nothing there by name.
valto_keys_problem() {
  local keys=$VALTO_ONION_KEYS
  if [[ -L $keys ]]; then
    printf 'is a symbolic link (to %s)\n' "$(readlink -- "$keys")"
  elif [[ -e $keys && ! -d $keys ]]; then
    printf 'is not a directory but a %s\n' "$(stat -c %F -- "$keys")"
  elif [[ -d $keys && $(stat -c %U -- "$keys") != "$VALTO_TOR_ACCOUNT" ]]; then
    printf 'belongs to %s, not %s\n' "$(stat -c %U:%G -- "$keys")" "$VALTO_TOR_ACCOUNT"
  fi
}

# valto_onion_keys: keys made, or its group and mode mended, as the
# instance's account (the mode in five digits clears the set-group-ID bit
# that the instance's directory passes on).
valto_onion_keys() {
  if [[ ! -e $VALTO_ONION_KEYS ]]; then
    valto_as_tor install -d -m 00700 "$VALTO_ONION_KEYS"
  else
    valto_as_tor chgrp "$VALTO_TOR_ACCOUNT" "$VALTO_ONION_KEYS" && valto_as_tor chmod 00700 "$VALTO_ONION_KEYS"
  fi
}

# The Gemini server's first pages: the skeleton's, which useradd copies
# into each new home, and the capsule's front page for HOST. They are not in
# the declaration, since a package makes no files below /usr/local: whoever
# lays a host out writes each one once, when it is missing.
VALTO_SKELETON_PAGE=/usr/local/share/valto/skel/ht/index.gmi
VALTO_CAPSULE_PAGE=/var/local/twins/capsule/index.gmi
valto_skeleton_page() { printf '# Welcome\n\nThis capsule has just been made.\n'; }
valto_capsule_page() { printf "# %s\n\nHosting users' capsules are at /~USER/ht/.\n" "$1"; }

# What certbot must find in /etc/letsencrypt/cli.ini, since valtoadm runs it
# with the null device as standard input: never to ask (a question without
# a default answer is then an error with its reason, not end of file), the
# ACME server's terms agreed to, and a certificate that is not due for
# renewal kept as it is ("not yet due", status 0) rather than asked about.
VALTO_CERTBOT_SETTINGS="non-interactive = True
agree-tos = True
keep-until-expiring = True"
