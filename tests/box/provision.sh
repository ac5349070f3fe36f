# shellcheck shell=bash
# How a booted box becomes a server: sourced by tests/box/lib.sh and by
# tools/try, so that a try lays out its box exactly as the box tests do and
# prepare-host's flags are written down once.
#
# The box must have been booted with "${PROVISION_UP[@]}" and a --bind of
# the package's directory.

PROVISION_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROVISION_BOX=$PROVISION_DIR/../../tools/box

# The quota image needs loop devices.
# shellcheck disable=SC2034 # for the callers
PROVISION_UP=(--loop)

GEMINI_HOST=gemini.box.test
# prepare-host as the box tests run it: a local ACME server, /srv/ht on a
# quota image, tor without network.
PREPARE=(/usr/bin/env LC_ALL=C.UTF-8 "$PROVISION_DIR/../../dist/prepare-host" --email admin@box.test
  --acme-server https://127.0.0.1:14000/dir --quota-image /var/lib/valtoadm-box/srv-ht.img
  --tor-offline --gemini-host "$GEMINI_HOST")

# deb_file: the valtoadm package the build made: $VALTOADM_DEB, or the one
# .deb in $VALTOADM_DEB_DIR (where CTest's package.build, dpkg-buildpackage,
# put it); a failure with the reason otherwise.
deb_file() {
  if [ -n "${VALTOADM_DEB:-}" ]; then printf '%s\n' "$VALTOADM_DEB"; return; fi
  local debs=("${VALTOADM_DEB_DIR:-/nonexistent}"/valtoadm_*.deb)
  if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "no single valtoadm package in ${VALTOADM_DEB_DIR:-(VALTOADM_DEB_DIR unset)}" >&2
    return 1
  fi
  printf '%s\n' "${debs[0]}"
}

# lay_out NAME DEB: box NAME laid out by dist/prepare-host with the package
# DEB installed, after the ACME server that certbot registers with is up;
# prepare-host's output is kept in $prepared. A failure says why.
lay_out() {
  "$PROVISION_BOX" run "$1" "$PROVISION_DIR/acme-up" < /dev/null ||
    { echo "cannot start the ACME server" >&2; return 1; }
  prepared=$("$PROVISION_BOX" run "$1" "${PREPARE[@]}" --package "$2" 2>&1 < /dev/null) ||
    { printf '%s\n' "$prepared" >&2; echo "prepare-host failed" >&2; return 1; }
}
