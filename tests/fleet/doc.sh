#!/bin/bash
# ansible-doc shows the module's documentation and the role's arguments, as
# a user of the installed collection sees them, and ansible-galaxy installs
# the collection from its directory.
set -u
# Python writes no byte code into the source tree.
export PYTHONDONTWRITEBYTECODE=1
collection=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../dist/ansible" && pwd)
work=$(mktemp -d "$PWD/fleet-doc.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/collections/ansible_collections/valto" "$work/home"
ln -s "$collection" "$work/collections/ansible_collections/valto/valtoadm"
failed=0
doc() { env HOME="$work/home" ANSIBLE_COLLECTIONS_PATH="$work/collections" ansible-doc "$@" 2>&1; }

# shows LABEL WORD... < TEXT: each WORD is in the text.
shows() {
  local label=$1 text word
  shift
  text=$(cat)
  for word in "$@"; do
    [[ $text == *"$word"* ]] || { printf 'FAIL %s: lacks "%s"\n%s\n' "$label" "$word" "$text" >&2; failed=1; }
  done
}

doc -t module valto.valtoadm.valtoadm |
  shows "ansible-doc of the module" "OPTIONS" "= request" "- password" "- executable" "EXAMPLES:" \
    "RETURN VALUES:" "refused" "fatal" "steps" "rows"
doc -t module --list valto.valtoadm | shows "the collection's modules" "valto.valtoadm.valtoadm"
doc -t role valto.valtoadm.server |
  shows "ansible-doc of the role" "ENTRY POINT: main" "= valtoadm_email" "valtoadm_package_file" \
    "valtoadm_quota_limits" "valtoadm_tor_offline"
# The README's way to install it: ansible-galaxy takes the directory as it is
# (its galaxy.yml), and the copy holds the module and the role.
env HOME="$work/home" ansible-galaxy collection install "$collection" -p "$work/installed" 2>&1 |
  shows "ansible-galaxy collection install" "valto.valtoadm:0.1.0 was installed successfully"
for part in plugins/modules/valtoadm.py plugins/module_utils/reports.py plugins/module_utils/runner.py \
    plugins/module_utils/judgement.py roles/server/tasks/main.yml examples/site.yml examples/account-life.yml; do
  [ -f "$work/installed/ansible_collections/valto/valtoadm/$part" ] ||
    { echo "FAIL the installed collection lacks $part" >&2; failed=1; }
done
exit $failed
