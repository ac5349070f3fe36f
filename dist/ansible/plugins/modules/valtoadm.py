#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Runs one valtoadm request on the managed host and turns what valtoadm
# printed (result reports, the refusal line, the fatal stop, check's rows,
# list-users' document) into data a playbook can test. The reading, the
# running and the judgement of the host are the collection's module_utils,
# which Ansible sends to the host with the module.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: valtoadm
short_description: Run one valtoadm request and return its outcome as data
description:
  - Runs C(/usr/sbin/valtoadm) with the argument vector I(request), directly and
    never through a shell, as the user the task runs as (valtoadm refuses to
    run as anyone but root). The manual page valtoadm(8) on the host
    describes the subcommands, their reports, refusals and fatal stops.
  - Returns what valtoadm reported, parsed - the exit status, the refusal or
    the fatal stop with its message, and one entry per tool that valtoadm ran
    with that tool's status, standard output and standard error as valtoadm
    reported them, read as the PHP library that comes with valtoadm reads
    them. For C(check) it returns its rows, for C(list-users) its accounts.
  - A refusal (C(error:) line, exit status 0), a fatal stop (exit status 101)
    and a C(check) with a C(FAIL) row fail the task with the message.
  - Passwords never go into I(request). For C(setup-user), I(password) becomes
    the password argument that valtoadm's interface takes on its command line;
    for C(set-password) it is written to valtoadm's standard input, and so is
    on no command line. I(password) is C(no_log) either way.
  - The requests on a hosting account are judged by valtoadm's own judgement
    of it, C(valtoadm list-users) (the same as check's rows of the accounts),
    and not run, the task C(ok), where the account already is as the request
    would leave it - C(setup-user) of an account that exists and is active or
    suspended, C(suspend-user) of a suspended one, C(resume-user) of an active
    one, C(set-quota) of one whose block limits are already those, and
    C(remove-user) of a name without a hosting account when check finds
    nothing its removal left.
  - An account that list-users finds incomplete (a setup-user that stopped at
    the password, say) fails C(setup-user), C(suspend-user) and C(resume-user)
    with check's faults and their fixes, before anything runs, unless check's
    fix is that very request (an account half suspended). A home that check
    finds without its account fails C(remove-user) of that name, with check's
    row. A C(setup-user), C(suspend-user) or C(resume-user) that valtoadm
    carries out is judged again afterwards, and fails unless list-users then
    finds the account active, suspended or active.
  - C(export-tor) is not run when the copy in the home of a hosting account
    is already the onion service's host name with owner C(php-valto), the
    account's group and mode 440, and C(le-install) of a domain whose
    certificate certbot holds and that is not due for renewal (30 days before
    it ends), which certbot keeps (on a host that prepare-host laid out) or
    asks about (elsewhere, and valtoadm then fails). C(set-password), the
    reloads and C(gemini-new-certificate) always change; gate them with
    C(when) or handlers. C(check) and C(list-users) never change anything.
options:
  request:
    description:
      - The request, the subcommand first, then its arguments, one element per
        argument, for example C([export-tor, alice, blog]).
      - For C(setup-user) and C(set-password) exactly the subcommand and the
        user name; the password goes in I(password).
    type: list
    elements: str
    required: true
  password:
    description:
      - The password of C(setup-user) (passed as its third argument) or
        C(set-password) (written to standard input, followed by a line feed).
        Required by those two subcommands and refused with any other.
    type: str
  executable:
    description:
      - Absolute path of the valtoadm program. No search path is used.
    type: path
    default: /usr/sbin/valtoadm
notes:
  - Supports check mode. C(check) and C(list-users) run in check mode too,
    since they change nothing, and so do the module's own questions to them;
    every other request is not run, and the result says whether it would
    change the host.
  - The module takes no lock of its own; valtoadm serialises requests that act
    on the same files or service. Between its question to list-users and the
    request, another request may change the account; valtoadm judges the
    request itself again.
author:
  - valtoadm maintainers
'''

EXAMPLES = r'''
- name: Check the host
  valto.valtoadm.valtoadm:
    request: [check]
  register: host_check

- name: Create a hosting account with a throwaway password (it is on valtoadm's command line)
  valto.valtoadm.valtoadm:
    request: [setup-user, alice]
    password: "{{ lookup('ansible.builtin.password', '/dev/null', length=32) }}"
  # The handler sets the real one, as the next task does.
  notify: Set alice's password

- name: Give alice a new password, on standard input
  valto.valtoadm.valtoadm:
    request: [set-password, alice]
    password: "{{ alice_password }}"

- name: Suspend bob (ok when bob is suspended already)
  valto.valtoadm.valtoadm:
    request: [suspend-user, bob]

- name: Give alice 2048 MiB (ok when those are her block limits already)
  valto.valtoadm.valtoadm:
    request: [set-quota, alice, "2048"]

- name: List the hosting accounts
  valto.valtoadm.valtoadm:
    request: [list-users]
  register: accounts

- name: Name the suspended ones
  ansible.builtin.debug:
    msg: "{{ accounts.users | selectattr('state', 'equalto', 'suspended') | map(attribute='name') | list }}"

- name: Make a new Gemini certificate
  valto.valtoadm.valtoadm:
    request: [gemini-new-certificate, gemini.example.org]
  when: rotate_gemini | default(false) | bool
  notify: Reload twins

- name: Copy the onion host name of the site blog into alice's home
  valto.valtoadm.valtoadm:
    request: [export-tor, alice, blog]

- name: A request that may be refused, told apart without failing
  valto.valtoadm.valtoadm:
    request: [remove-user, carol]
  register: removal
  failed_when: removal.fatal is not none

- name: Say why it was refused
  ansible.builtin.debug:
    msg: "{{ removal.refused }}"
  when: removal.refused is not none
'''

RETURN = r'''
rc:
  description: valtoadm's exit status - 0 carried out or refused, 1 a check with a FAIL row, 101 a fatal stop. Absent when the request was not run.
  returned: when run
  type: int
  sample: 0
cmd:
  description: The argument vector that was run, the password shown as C(********).
  returned: when run
  type: list
  elements: str
  sample: [/usr/sbin/valtoadm, setup-user, alice, "********"]
refused:
  description: The refusal's message, without C(error:), or null.
  returned: always
  type: str
  sample: The username must be composed only of lowercase letters.
fatal:
  description: "The fatal stop's message, without C(valtoadm: fatal:) and the source location, or null."
  returned: always
  type: str
  sample: "assertion failed: output.status.success()"
fatal_location:
  description: Where in valtoadm's source the run stopped, or null.
  returned: always
  type: str
  sample: src/ops/services.cpp:14:13
steps:
  description:
    - One entry per tool that valtoadm ran, in order, as its result reports gave them.
    - The chpasswd step of C(setup-user) and C(set-password) has no report of its
      own - its stdout is what valtoadm printed after C(chpasswd responded with:),
      its stderr is null (chpasswd writes to valtoadm's standard error), and its
      status is known only when the run got past it.
    - C(remove-user) runs chmod only where the home is a directory, so its steps
      are usermod, chmod, setquota and userdel, or the three without chmod.
  returned: always
  type: list
  elements: dict
  contains:
    tool:
      description: The tool's path, from the subcommand's fixed sequence of steps.
      type: str
      sample: /usr/bin/systemctl
    status:
      description: "The report's status, C(exit code: N) or C(signal: N), or null."
      type: str
      sample: "exit code: 0"
    exit_code:
      description: The tool's exit code, or null.
      type: int
    signal:
      description: The signal that ended the tool, or null.
      type: int
    stdout:
      description: What the tool wrote to its standard output.
      type: str
    stderr:
      description: What the tool wrote to its standard error, or null.
      type: str
ambiguous:
  description:
    - Whether the standard output could be read as the steps in more than one
      way (a tool printed lines shaped like a report's, or the text does not
      tell whether remove-user's chmod ran); I(steps) are then the reading whose
      fields end earliest, with chmod where it may have run. The README of the
      PHP library that comes with valtoadm says where the text leaves more than
      one reading.
  returned: always
  type: bool
rows:
  description: For C(check), its rows.
  returned: for check
  type: list
  elements: dict
  contains:
    status:
      description: C(ok), C(warn) or C(FAIL).
      type: str
    item:
      description: What was looked at.
      type: str
      sample: group ht
    problem:
      description: What is wrong, or an ok row's note, or null.
      type: str
    fix:
      description: What to do about it, or null.
      type: str
    line:
      description: The row as check printed it.
      type: str
failures:
  description: For C(check), the lines of its FAIL rows.
  returned: for check
  type: list
  elements: str
  sample: ["FAIL  group ht: no such group; fix: groupadd --system ht, or run prepare-host"]
users:
  description:
    - For C(list-users), its document's accounts, sorted by name - check's judgement of each hosting account.
  returned: for list-users
  type: list
  elements: dict
  contains:
    name:
      description: The account's name.
      type: str
    uid:
      description: Its user id.
      type: int
    state:
      description: C(active), C(suspended) (locked, expired and its home closed) or C(incomplete) (what check fails).
      type: str
    problems:
      description: "Check's faults of the account, each C(PROBLEM; fix: WHAT TO DO)."
      type: list
      elements: str
    quota:
      description:
        - The account's line of the quota report (C(blocks_used_kib), C(blocks_soft_kib), C(blocks_hard_kib),
          C(inodes_used), C(inodes_soft), C(inodes_hard)), or null; null for every account without user quotas.
      type: dict
account:
  description:
    - For C(setup-user), C(suspend-user) and C(resume-user) carried out, list-users' entry of the account
      afterwards (as in I(users)), or null when it has none; for an incomplete account that fails the task
      before anything runs, its entry.
  returned: when the account was judged after the request, or failed the task
  type: dict
leftovers:
  description: For C(remove-user) of a name without an account, check's rows of a home of that name left behind.
  returned: when they fail the task
  type: list
  elements: str
unparsed:
  description:
    - Lines of standard output that are neither a check row nor, where the steps could not be read, part of a
      report.
  returned: always
  type: list
  elements: str
stdout:
  description: valtoadm's standard output as it printed it.
  returned: when run
  type: str
stderr:
  description: valtoadm's standard error as it printed it.
  returned: when run
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.valto.valtoadm.plugins.module_utils.judgement import already_done, finished_removal, verify
from ansible_collections.valto.valtoadm.plugins.module_utils.reports import OWN_OUTPUT, outcome
from ansible_collections.valto.valtoadm.plugins.module_utils.runner import Failed, command_of, run

OPTIONS = dict(
    request=dict(type='list', elements='str', required=True),
    password=dict(type='str', no_log=True),
    executable=dict(type='path', default='/usr/sbin/valtoadm'),
)


def main():
    module = AnsibleModule(argument_spec=OPTIONS, supports_check_mode=True)
    empty = dict(refused=None, fatal=None, fatal_location=None, steps=[], ambiguous=False, unparsed=[])
    request, executable = module.params['request'], module.params['executable']
    try:
        command, data, shown = command_of(module.params)
        reason = already_done(module, executable, request)
    except ValueError as error:
        module.fail_json(msg=str(error), changed=False, **empty)
    except Failed as failure:
        module.fail_json(msg=str(failure), changed=False, **dict(empty, **failure.fields))
    if reason:
        module.exit_json(changed=False, msg='not run: %s' % reason, **empty)
    subcommand = request[0]
    if module.check_mode and subcommand not in OWN_OUTPUT:
        module.exit_json(changed=True, msg='not run (check mode): %s would run' % ' '.join(shown), **empty)
    rc, stdout, stderr = run(module, command, data)
    result = outcome(subcommand, rc, stdout, stderr)
    result['cmd'] = shown
    finished_removal(request, result)
    try:
        verify(module, executable, request, result)
    except Failed as failure:
        result.update(failed=True, msg=str(failure))
    if result.pop('failed'):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
