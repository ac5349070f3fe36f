#!/bin/bash
# units.sh TABLE [ARG...]: the collection's unit tests, found and run as ansible-test
# finds and runs them (`ansible-test units --local`: pytest on
# tests/unit/plugins/modules and tests/unit/plugins/module_utils, with the
# collection's own modules and module_utils importable as
# ansible_collections.valto.valtoadm), reading the table of real reports
# TABLE that tests/reports/capture wrote. ARGs go to ansible-test (a test
# file of the collection, say, or -v).
#
# ansible-test wants the collection below a path that ends in
# ansible_collections/valto/valtoadm, lists its files with git when a
# checkout holds it, writes tests/output into it and its own files into
# /tmp, and passes none of this shell's variables on to the tests. So it
# runs on a copy in a tmpfs /tmp of a private mount namespace
# (tests/box/own-tmp), outside any checkout, with the table linked into the
# copy where the tests look for it (tests/unit/real_reports.py).
set -u
[ $# -ge 1 ] || { echo "usage: units.sh TABLE [ARG...]" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
collection=$(cd "$here/../../dist/ansible" && pwd)
table=$(readlink -f -- "$1")
[ -f "$table" ] || { echo "no table of reports at $1: write one with tests/reports/capture" >&2; exit 1; }
shift

# shellcheck disable=SC2016 # the inner shell expands them
exec unshare --mount --propagation private -- "$here/../box/own-tmp" "$collection" "$table" -- /bin/bash -euc '
  copy=/tmp/units/ansible_collections/valto/valtoadm
  mkdir -p "$copy" /tmp/home
  cp -R -- "$1/." "$copy/"
  ln -s -- "$2" "$copy/tests/unit/reports.json"
  cd "$copy"
  # Debian'\''s python3, which has ansible-core and pytest (another python3
  # may come first in PATH).
  HOME=/tmp/home exec /usr/bin/python3 /usr/bin/ansible-test units --local --python-interpreter /usr/bin/python3 \
    --color no "${@:3}"' units "$collection" "$table" "$@"
