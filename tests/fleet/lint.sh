#!/bin/bash
# ansible-lint on the collection dist/ansible: the role, the example playbooks
# and inventory the fleet test runs, the integration targets and the
# playbook that runs them after an example, and the module's EXAMPLES as a
# playbook of their own. Clean means ansible-lint passes with no failure and no
# warning. Nothing is written outside a directory below the working
# directory (the build's), which goes at the end.
set -u
# Python writes no byte code into the source tree.
export PYTHONDONTWRITEBYTECODE=1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
collection=$(cd "$here/../../dist/ansible" && pwd)
work=$(mktemp -d "$PWD/fleet-lint.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/collections/ansible_collections/valto" "$work/home"
ln -s "$collection" "$work/collections/ansible_collections/valto/valtoadm"

# The examples are the tasks of a play, with a stand-in for each handler they
# notify.
/usr/bin/python3 - "$collection/plugins/modules/valtoadm.py" > "$work/module-examples.yml" <<'PY' || exit 1
import ast, sys, yaml
# Read, not imported: the module imports its module_utils as Ansible's
# collection loader finds them.
with open(sys.argv[1], encoding='utf-8') as f:
    tree = ast.parse(f.read(), sys.argv[1])
examples = next(node.value.value for node in tree.body if isinstance(node, ast.Assign)
                and [target.id for target in node.targets] == ['EXAMPLES'])
notified = sorted({task['notify'] for task in yaml.safe_load(examples) if 'notify' in task})
print('---\n- name: Examples of the valtoadm module\n  hosts: valto_hosts\n  gather_facts: false\n  tasks:')
print(''.join('    ' + line if line.strip() else line for line in examples.strip('\n').splitlines(True)))
print('  handlers:')
for name in notified:
    print('    - name: %s\n      ansible.builtin.meta: noop' % yaml.safe_dump(name, default_style='"').strip())
PY

cd "$collection" || exit 1
# ansible-lint's runtime (ansible-compat 3.0) installs Ansible's collection
# finder without the configured collection paths, but the finder also looks
# in Python's path: without PYTHONPATH it finds no module of the collection
# and cannot check the arguments of a task.
out=$(env HOME="$work/home" ANSIBLE_COLLECTIONS_PATH="$work/collections" PYTHONPATH="$work/collections" NO_COLOR=1 \
  ansible-lint --offline --nocolor roles/server examples/site.yml examples/account-life.yml examples/inventory.yml \
  tests/integration/targets/site tests/integration/targets/account_life tests/integration/targets/check_mode \
  "$here/scenario.yml" "$work/module-examples.yml" 2>&1)
rc=$?
printf '%s\n' "$out"
[ $rc = 0 ] || { echo "ansible-lint failed (status $rc)" >&2; exit 1; }
grep -Eq '^Passed with .*: 0 failure\(s\), 0 warning\(s\) on [1-9][0-9]* files\.$' <<< "$out" ||
  { echo "ansible-lint did not pass cleanly on the files" >&2; exit 1; }
