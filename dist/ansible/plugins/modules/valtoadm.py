#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Runs one valtoadm request on the managed host and turns what valtoadm
# printed (result reports, the refusal line, the fatal stop, check's rows,
# list-users' document) into data a playbook can test.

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

import bisect
import json
import os
import pwd
import re
import stat

from ansible.module_utils.basic import AnsibleModule

# ---- the steps of each subcommand, as valtoadm(8) lists them ----------------

# The password hand-off of setup-user and set-password: two lines of
# valtoadm's and chpasswd's output as it wrote it, no report.
HANDOFF = '/usr/sbin/chpasswd'
# valtoadm's stop for most tools that cannot be started: it names none.
EXECUTE = 'failed to execute process'
KEY_MODE, KEY_OWNER = 'Failed to change key file mode to 400', 'Failed to chown key file to twins:twins'


def step_of(tool, launch_failure, optional=False, silent=False):
    """One fixed step: the tool, the beginning of valtoadm's stop when it
    cannot be started, whether valtoadm may leave it out (remove-user's
    chmod, without a home), whether it also fails when the tool writes to
    its standard error (edquota)."""
    return dict(tool=tool, launch_failure=launch_failure, optional=optional, silent=silent)


PLANS = {
    'setup-user': [step_of('/usr/sbin/useradd', EXECUTE), step_of(HANDOFF, "couldn't spawn chpasswd"),
                   step_of('/usr/bin/chown', 'Failed to chown /srv/ht/<username> to root:root'),
                   step_of('/usr/bin/chmod', 'Failed to chmod /srv/ht/<username> to 755'),
                   step_of('/usr/sbin/edquota', EXECUTE, silent=True)],
    'set-password': [step_of(HANDOFF, "couldn't spawn chpasswd")],
    # A suspension first, the processes ended by valtoadm itself between its
    # two steps; chmod only where the home is a directory. The home is
    # renamed before userdel and emptied after it, without a tool.
    'remove-user': [step_of('/usr/sbin/usermod', EXECUTE, silent=True),
                    step_of('/usr/bin/chmod', 'Failed to chmod /srv/ht/<username> to 700', optional=True),
                    step_of('/usr/sbin/setquota', EXECUTE), step_of('/usr/sbin/userdel', EXECUTE)],
    'suspend-user': [step_of('/usr/sbin/usermod', EXECUTE, silent=True),
                     step_of('/usr/bin/chmod', 'Failed to chmod /srv/ht/<username> to 700')],
    'resume-user': [step_of('/usr/bin/chmod', 'Failed to chmod /srv/ht/<username> to 755'),
                    step_of('/usr/sbin/usermod', EXECUTE, silent=True)],
    'set-quota': [step_of('/usr/sbin/setquota', EXECUTE)],
    'reload-nginx': [step_of('/usr/bin/systemctl', 'Error while reloading Nginx config')],
    'reload-tor': [step_of('/usr/bin/systemctl', 'Error while reloading Tor config')],
    'reload-twins': [step_of('/usr/bin/systemctl', 'Error while reloading Twins')],
    'gemini-new-certificate': [step_of('/usr/bin/openssl', EXECUTE), step_of('/usr/bin/chmod', KEY_MODE),
                               step_of('/usr/bin/chown', KEY_OWNER), step_of('/usr/bin/chmod', KEY_MODE),
                               step_of('/usr/bin/chown', KEY_OWNER)],
    'le-install': [step_of('/usr/bin/certbot', EXECUTE)],
    # valtoadm copies the file itself: nothing on standard output.
    'export-tor': [],
}
# Subcommands whose standard output is not made of steps.
OWN_OUTPUT = ('check', 'list-users')

BEFORE = -1  # a stop before the first step: valtoadm printed nothing
ENDING_PROCESSES = (r"\A(?:\d+ processes of [a-z]+ were still running after \d+ seconds of ending them\Z|"
                    r"couldn't end the user's processes: |couldn't read /proc: )")
SHARED_PLACES = (r"\A(?:couldn't remove )?(?:/tmp|/var/tmp|/dev/shm|/run/lock|/var/mail|/var/spool/cron/atjobs|"
                 r"/var/spool/cron/crontabs|/run/user)(?:/|: | is a mount point; | was )")
# What valtoadm does itself between two steps, and where it may stop doing
# it: a pattern of the stop's message and the steps after which it comes
# (BEFORE: before the first); a message may match more than one. A message
# that none of these and no step's start names may come after any step.
BETWEEN = {
    'setup-user': [(r"\Acouldn't write to chpasswd stdin: ", [0]), (r"\Acouldn't wait for chpasswd: ", [1])],
    'set-password': [(r"\Acouldn't write to chpasswd stdin: ", [BEFORE]), (r"\Acouldn't wait for chpasswd: ", [0])],
    'suspend-user': [(ENDING_PROCESSES, [0])],
    'remove-user': [
        # The suspension ends the account's processes after usermod.
        (ENDING_PROCESSES, [0]),
        # Then what the account owns outside its home goes, after the home
        # was closed, or after usermod without a home to close.
        (SHARED_PLACES, [1]),
        (r"\A(?:the user has processes running again; stopped while removing |couldn't read /proc: |"
         r"couldn't read /proc/sysvipc/|couldn't remove SysV )", [1]),
        # Before any step: a mount in the home, by the kernel's path of it
        # (which may lie anywhere), and the trees' directory.
        (r" is a mount point; unmount it first\Z", [BEFORE]),
        (r"\A(?:couldn't (?:make|open) /srv/ht/\.removing: |/srv/ht/\.removing is |"
         r"couldn't (?:open|resolve|remove) /srv/ht: |couldn't read /proc/self/mountinfo: )", [BEFORE]),
        # The home is renamed into a tree of its own after setquota.
        (r"\Acouldn't (?:remove /srv/ht/[a-z]+: |make /srv/ht/\.removing/|lock /srv/ht/\.removing/)", [2]),
        # The trees are emptied after userdel; for a name without its
        # account, before the refusal and before any step.
        (r"\A(?:couldn't remove )?/srv/ht/\.removing/", [BEFORE, 3]),
        (r"\Acouldn't remove /srv/ht/\.removing: ", [3]),
    ],
    'gemini-new-certificate': [(r"\A(?:openssl did not make |couldn't check )/var/local/twins/tls/", [0])],
}


def through(plan, k):
    """A stop after step k, where the steps that may be left out were: after
    k, or after the last step before those of them that end at k."""
    points = [k]
    while k >= 0 and plan[k]['optional']:
        k -= 1
        points.append(k)
    return points


def ending(subcommand, plan, done, message):
    """What the way the request ended tells of its standard output: the
    steps after which it may end (last), what the last report's status must
    be, what its stderr must be for a silent tool, whether it may end in the
    hand-off after its first line, and the hand-off's status."""
    message = message or ''
    silent = [i for i, s in enumerate(plan) if s['silent']]
    end = dict(last=[], status='success', stderr={}, cut=False, chpasswd=None)
    if done or message.startswith('chpasswd did not succeed: '):
        # Every step ran, but for those left out; edquota's stderr empty.
        last = through(plan, len(plan) - 1)
        end.update(last=last, stderr={i: 'empty' for i in last if i in silent},
                   chpasswd='exit code: 0' if done else message[len('chpasswd did not succeed: '):])
    elif message == 'assertion failed: output.status.success()':
        end.update(last=[i for i, s in enumerate(plan) if s['tool'] != HANDOFF], status='failure')
    elif message == 'assertion failed: output.status.success() and output.stderr.is_empty()':
        end.update(last=silent, stderr={i: 'nonempty' for i in silent})
    elif re.match(r'\S+ did not end within \d+ seconds\Z', message):
        tool = message.split(' ', 1)[0]
        end.update(status='any', cut=tool == HANDOFF,
                   last=[] if tool == HANDOFF else [i for i, s in enumerate(plan) if s['tool'] == tool])
    elif message.startswith("couldn't read chpasswd stdout: "):
        end.update(status='any', cut=True)
    else:
        after = [i - 1 for i, s in enumerate(plan) if message.startswith(s['launch_failure'] + ': ')]
        for pattern, steps in BETWEEN.get(subcommand, []):
            if re.search(pattern, message, re.S):
                after += steps
        # Any other stop: after any step, or before the first.
        end['last'] = sorted({p for k in (after or range(BEFORE, len(plan))) for p in through(plan, k)})
    return end


# ---- reading the reports -----------------------------------------------------

STATUS = re.compile(r'status: (exit code: \d+|signal: \d+)\nstdout: ')
MARKER = '\nstderr: '
SENT = 'sent username:password to chpasswd\n'
RESPONDED = 'chpasswd responded with:\n'


class Unreadable(Exception):
    """valtoadm's output follows none of its forms."""


def better(one, other):
    """Of two (steps, readings), the one with more steps; as many: both
    readings, counted up to two. A reading with more steps is the one
    taken: a tool's output holds lines shaped like valtoadm's own only where
    no reading with fewer such lines fits, and every step that a reading has
    fewer leaves two of them (a status line and a stderr line, or a
    hand-off's) in some tool's output."""
    if one[0] != other[0]:
        return one if one[0] > other[0] else other
    return one[0], min(2, one[1] + other[1])


class Reading(object):
    """Every reading of valtoadm's standard output as the subcommand's
    steps, weighed from the last step back to the first (the way the PHP
    library dist/php reads them, its README says why). A report's fields are
    not framed, so the text is read as a whole against what is known of it:
    the steps in their order, those that may be left out there or not, where
    the request may have ended, that every report before the last succeeded.
    The work is linear in the output and in the number of places that could
    begin a field."""

    def __init__(self, plan, text, end):
        self.plan, self.text, self.end, self.length = plan, text, end, len(text)
        self.next = [self.following(i) for i in range(len(plan))]
        self.first = self.following(BEFORE)
        self.statuses, self.line_starts = {}, []
        for match in STATUS.finditer(text):
            self.statuses[match.start()] = (match.group(1), match.end())
            if match.start() == 0 or text[match.start() - 1] == '\n':
                self.line_starts.append(match.start())
        self.markers = [m.start() for m in re.finditer(re.escape(MARKER), text)]
        self.handoffs = [m.start() for m in re.finditer(r'(?<![^\n])' + re.escape(SENT), text)]
        self.places, self.best, self.after = {}, {}, {}

    def following(self, i):
        """The steps that may come after step i: the next, and past it
        while it is one that may be left out."""
        steps = []
        for j in range(i + 1, len(self.plan)):
            steps.append(j)
            if not self.plan[j]['optional']:
                break
        return steps

    def weigh(self):
        for i in reversed(range(len(self.plan))):
            self.places[i] = self.places_of(i)
            handoff = self.plan[i]['tool'] == HANDOFF
            self.best[i] = {at: self.handoff_at(i, at) if handoff else self.report_at(i, at) for at in self.places[i]}
            self.after[i] = self.summed(i)
        total = (-1, 0)
        for i in self.first:
            total = better(total, self.best[i].get(0, (-1, 0)))
        return total

    def places_of(self, i):
        if self.plan[i]['tool'] == HANDOFF:
            return self.handoffs
        before = [k for k, following in enumerate(self.next) if i in following]
        handoffs = [k for k in before if self.plan[k]['tool'] == HANDOFF]
        if handoffs and len(handoffs) != len(before):
            raise AssertionError('a step that may follow both a report and the hand-off')
        # chpasswd's output is printed exactly, final line feed or not.
        return sorted(self.statuses) if handoffs else self.line_starts

    def summed(self, i):
        """Over the places of step i from the j-th on: the most steps, how
        many readings have them, and the first place with such a reading."""
        places = self.places[i]
        count = len(places)
        most, readings, first = [-1] * (count + 1), [0] * (count + 1), [-1] * (count + 1)
        for j in reversed(range(count)):
            steps, here = self.best[i][places[j]]
            if steps > most[j + 1]:
                most[j], readings[j], first[j] = steps, here, j
            elif steps == most[j + 1] and steps >= 0:
                most[j], readings[j], first[j] = steps, min(2, here + readings[j + 1]), j
            else:
                most[j], readings[j], first[j] = most[j + 1], readings[j + 1], first[j + 1]
        return most, readings, first

    def status_fits(self, status):
        wanted = self.end['status']
        return wanted == 'any' or (status == 'exit code: 0') == (wanted == 'success')

    def report_at(self, i, at):
        if at not in self.statuses:
            return -1, 0
        status, out = self.statuses[at]
        a = bisect.bisect_left(self.markers, out)
        end = 0
        if i in self.end['last'] and self.status_fits(status) and self.text.endswith('\n'):
            rule = self.end['stderr'].get(i)
            if rule == 'empty':
                # The report's own stderr line is then the text's last line.
                end = 1 if self.length - 10 >= out and self.text.endswith(MARKER + '\n') else 0
            else:
                limit = self.length - (10 if rule == 'nonempty' else 9)
                end = min(2, bisect.bisect_left(self.markers, limit) - a)
        # A report with more after it succeeded; its stdout ends at one of
        # its stderr lines, its stderr at the line feed before the next step.
        on = (-1, 0)
        if status == 'exit code: 0' and a < len(self.markers):
            second = self.markers[a + 1] + 10 if a + 1 < len(self.markers) else None
            on = self.onwards(i, self.markers[a] + 10, second)
        return better((1, end) if end > 0 else (-1, 0), on)

    def handoff_at(self, i, at):
        if not self.text.startswith(SENT, at):
            return -1, 0
        responded = at + len(SENT)
        if responded == self.length:
            return (1, 1) if self.end['cut'] else (-1, 0)
        if not self.text.startswith(RESPONDED, responded):
            return -1, 0
        end = (1, 1) if i in self.end['last'] else (-1, 0)
        # chpasswd's output runs up to wherever the next report begins.
        return better(end, self.onwards(i, responded + len(RESPONDED), None))

    def onwards(self, i, start, second):
        """The readings that go on after step i from start on, counting it."""
        on = (-1, 0)
        for j in self.next[i]:
            on = better(on, self.readings_from(j, start, second))
        return on if on[0] < 0 else (on[0] + 1, on[1])

    def readings_from(self, i, start, second):
        """The readings of steps i and after that begin at a place from start
        on; with second, each that begins from second on counts twice (a
        second place where the step before may end its standard output)."""
        most, readings, _ = self.after[i]
        j = bisect.bisect_left(self.places[i], start)
        if most[j] < 0 or readings[j] > 1 or second is None:
            return most[j], readings[j]
        return most[j], 2 if most[bisect.bisect_left(self.places[i], second)] == most[j] else 1

    def next_step(self, i, start, left):
        """The step after step i in the chosen reading and where it begins:
        the first place from start on with a reading of left steps, of the
        first step that has one there."""
        found = None
        for j in self.next[i]:
            most, _, first = self.after[j]
            k = bisect.bisect_left(self.places[j], start)
            if most[k] == left and (found is None or self.places[j][first[k]] < found[1]):
                found = (j, self.places[j][first[k]])
        return found

    def chosen(self, total):
        """The reading with the most steps whose fields end earliest, and, of
        those whose fields are the same, the one in which the steps that may
        be left out ran."""
        i = next(j for j in self.first if self.best[j].get(0, (-1, 0))[0] == total)
        steps, at, left = [], 0, total
        while True:
            tool, last = self.plan[i]['tool'], left == 1
            if tool == HANDOFF:
                output = at + len(SENT) + len(RESPONDED)
                if at + len(SENT) == self.length:
                    steps.append(step(tool, None, None, None))
                    break
                j, following = (None, self.length) if last else self.next_step(i, output, left - 1)
                steps.append(step(tool, self.end['chpasswd'], self.text[output:following], None))
            else:
                status, out = self.statuses[at]
                marker = self.markers[bisect.bisect_left(self.markers, out)]
                if last and self.end['stderr'].get(i) == 'empty':
                    marker = self.length - 10
                j, following = (None, self.length) if last else self.next_step(i, marker + 10, left - 1)
                steps.append(step(tool, status, self.text[out:marker], self.text[marker + 9:following - 1]))
            if last:
                return steps
            i, at, left = j, following, left - 1
        return steps


def read_steps(plan, text, end):
    """The steps of the chosen reading, and whether another one fits as
    well; Unreadable when none fits."""
    if text == '':
        if BEFORE not in end['last']:
            raise Unreadable('valtoadm printed no step, where at least one must have run')
        return [], False
    if not plan:
        raise Unreadable('valtoadm printed output where its subcommand runs no tool')
    reading = Reading(plan, text, end)
    total, readings = reading.weigh()
    if total < 0:
        raise Unreadable("valtoadm's standard output cannot be read as the subcommand's steps")
    return reading.chosen(total), readings > 1


def status_fields(status):
    """The exit code and signal of a report's status text."""
    if status is None:
        return None, None
    kind, value = status.split(': ', 1)
    return (int(value), None) if kind == 'exit code' else (None, int(value))


def step(tool, status, stdout, stderr):
    exit_code, signal = status_fields(status)
    return dict(tool=tool, status=status, exit_code=exit_code, signal=signal, stdout=stdout, stderr=stderr)


FATAL = 'valtoadm: fatal: '
FATAL_LINE = re.compile(r'(.*) \[([^\[\]\n]+:\d+:\d+)\]\n\Z', re.S)


def fatal_stop(subcommand, stdout, stderr):
    """The stop's message and location, or (None, None). The stop is the last
    thing on standard error. Only chpasswd writes there before it, straight
    and perhaps without a final line feed, and no stop after chpasswd
    started quotes "valtoadm: fatal: "; so where chpasswd may have written,
    the stop begins at the last "valtoadm: fatal: " of the last line.
    Elsewhere the stop is the whole of standard error, whose message may
    quote a name of any text, line feeds included."""
    chpasswd = any(s['tool'] == HANDOFF for s in PLANS.get(subcommand, []))
    if (not chpasswd or stdout == '') and stderr.startswith(FATAL):
        stop = stderr[len(FATAL):]
    else:
        line = stderr[stderr.rstrip('\n').rfind('\n') + 1:]
        at = line.rfind(FATAL)
        stop = '' if at < 0 else line[at + len(FATAL):]
    match = FATAL_LINE.match(stop)
    return (match.group(1), match.group(2)) if match else (None, None)


ROW = re.compile(r'(ok|warn|FAIL) {1,4}([^:\n]+)(?:: (.*))?\Z')


def parse_row(line):
    """A row of check: STATUS ITEM[: PROBLEM[; fix: WHAT TO DO]]. An item
    holds no colon; the problem may quote the host's text, so the last
    "; fix: " starts the fix, which is valtoadm's own."""
    match = ROW.match(line)
    if not match:
        return None
    status, item, detail = match.group(1), match.group(2), match.group(3)
    problem, fix = detail or None, None
    if status != 'ok' and detail and '; fix: ' in detail:
        problem, _, fix = detail.rpartition('; fix: ')
    return dict(status=status, item=item, problem=problem, fix=fix, line=line)


def parse_check(text):
    rows, unparsed = [], []
    for line in text.splitlines():
        row = parse_row(line)
        if row:
            rows.append(row)
        else:
            unparsed.append(line)
    return rows, unparsed


def parse_users(text):
    """list-users' document, or Unreadable."""
    try:
        document = json.loads(text)
    except ValueError as error:
        raise Unreadable('list-users printed no JSON document: %s' % error)
    if not isinstance(document, dict) or not isinstance(document.get('users'), list):
        raise Unreadable('list-users printed a document without its list of users')
    return document['users']


def outcome(subcommand, rc, stdout, stderr):
    """What a run of valtoadm came to, from its exit status and output; the
    fields of the module's result, with failed and msg."""
    result = dict(rc=rc, stdout=stdout, stderr=stderr, refused=None, fatal=None, fatal_location=None,
                  steps=[], ambiguous=False, unparsed=[], failed=False, changed=False)
    refusal = re.match(r'error: ([^\n]*)\n\Z', stderr)
    if rc == 0 and stdout == '' and refusal:
        result.update(refused=refusal.group(1), failed=True, msg='valtoadm refused the request: %s' % refusal.group(1))
        return result
    if rc == 101:
        fatal, location = fatal_stop(subcommand, stdout, stderr)
        result.update(fatal=fatal, fatal_location=location, failed=True,
                      msg='valtoadm stopped: %s [%s]' % (fatal, location) if fatal is not None else
                      'valtoadm stopped (status 101) without its message: %s' % stderr.strip())
    elif not (rc == 0 or (rc == 1 and subcommand == 'check')):
        how = 'was ended by signal %d' % -rc if rc < 0 else 'exited with status %d' % rc
        result.update(failed=True, changed=stdout != '', unparsed=stdout.splitlines(), msg='valtoadm %s' % how)
        return result
    try:
        read(subcommand, result)
    except Unreadable as error:
        result.update(failed=True, changed=stdout != '', unparsed=stdout.splitlines(), msg=str(error))
    return result


def read(subcommand, result):
    """The body of a run that valtoadm carried out or stopped: check's rows,
    list-users' document, or the steps."""
    rc, stdout, done = result['rc'], result['stdout'], result['rc'] != 101
    if subcommand == 'check':
        if not done:
            return
        rows, result['unparsed'] = parse_check(stdout)
        failures = [row['line'] for row in rows if row['status'] == 'FAIL']
        result.update(rows=rows, failures=failures)
        if (rc == 1) != bool(failures):
            raise Unreadable('valtoadm check exited with status %d %s a FAIL row' % (rc, 'with' if failures else
                                                                                        'without'))
        if failures:
            result.update(failed=True, msg='valtoadm check: %d row(s) failed:\n%s' % (len(failures),
                                                                                     '\n'.join(failures)))
        return
    if subcommand == 'list-users':
        if done:
            result['users'] = parse_users(stdout)
        return
    plan = PLANS.get(subcommand)
    if plan is None:
        if stdout:
            raise Unreadable('the steps of %s are not known to this module' % subcommand)
        return
    # A request carried out writes nothing of its own to standard error;
    # chpasswd may write there, straight.
    if done and result['stderr'] and not any(s['tool'] == HANDOFF for s in plan):
        raise Unreadable('valtoadm wrote to its standard error, yet carried the request out')
    end = ending(subcommand, plan, done, result['fatal'])
    result['steps'], result['ambiguous'] = read_steps(plan, stdout, end)
    # Steps that ran before a stop have had their effect.
    result['changed'] = done or bool(result['steps'])


# ---- what the host can tell without running the request ---------------------

class Failed(Exception):
    """The module cannot carry the request out: its msg, and result fields."""

    def __init__(self, msg, **fields):
        Exception.__init__(self, msg)
        self.fields = fields


USERNAME = re.compile(r'[a-z]{1,31}\Z')
TOR_KEYS = '/var/lib/tor-instances/valto/keys'
HOST_NAME_LIMIT = 4096
HOST_NAME = re.compile(r'(?=.{1,253}\Z)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*\Z',
                       re.IGNORECASE)
RENEW_BEFORE_SECONDS = 30 * 24 * 3600
QUOTA_MEBIBYTES_MAX = 1048576
# The state each request leaves an account in, as list-users names it.
LEAVES = {'setup-user': 'active', 'suspend-user': 'suspended', 'resume-user': 'active'}


def ask(module, executable, subcommand):
    """What valtoadm's own judgement of the host says: list-users' accounts
    or check's rows. They change nothing and run in check mode too."""
    rc, stdout, stderr = run(module, [executable, subcommand], None)
    result = outcome(subcommand, rc, stdout, stderr)
    if subcommand == 'check' and 'rows' in result:
        return result['rows']
    if result['failed'] or 'users' not in result:
        raise Failed('cannot judge the host: valtoadm %s: %s' % (subcommand, result.get('msg')))
    return result['users']


def account_named(users, name):
    return next((user for user in users if user['name'] == name), None)


def problems_of(user):
    return '\n'.join('- ' + problem for problem in user['problems'])


def fixed_by(user, request):
    """Whether check names the request itself as the fix of every fault of
    the account: a half-suspended one, for suspend-user or resume-user."""
    named = re.compile(r'(?<![\w-])valtoadm %s(?![\w-])' % re.escape(' '.join(request)))
    return bool(user['problems']) and all(named.search(p.rpartition('; fix: ')[2]) for p in user['problems'])


def leftovers_of(rows, name):
    """check's rows of what a removal of the name left: a home without its
    account (which only that name's setup-user stops on and no remove-user
    takes), and the rest of a removed home (which remove-user finishes)."""
    homes = [row for row in rows if row['item'].startswith('leftover home ') and row['item'].endswith('/' + name)]
    trees = [row for row in rows if row['item'].startswith('unfinished removal ')
             and row['item'].rpartition('/')[2].split('.')[0] == name]
    return homes, trees


def block_limits(mebibytes):
    """The block limits set-quota sets, in KiB: the soft limit, and the hard
    one a tenth over it, rounded up; None for a quota valtoadm refuses."""
    if not re.match(r'[1-9][0-9]{0,6}\Z', mebibytes) or int(mebibytes) > QUOTA_MEBIBYTES_MAX:
        return None
    soft = int(mebibytes) * 1024
    return soft, soft + (soft + 9) // 10


def judge_account(module, executable, request):
    """For a request on a hosting account, from list-users (and check's rows
    for a name without an account): why it need not run, or None; raises
    Failed where it cannot leave the account as asked."""
    subcommand, name = request[0], request[1] if len(request) > 1 else ''
    if not USERNAME.match(name):
        return None  # valtoadm refuses it
    user = account_named(ask(module, executable, 'list-users'), name)
    if subcommand == 'remove-user':
        return None if user else judge_removed(module, executable, name)
    if user is None:
        return None
    wanted = LEAVES.get(subcommand)
    if subcommand == 'set-quota':
        limits = block_limits(request[2]) if len(request) > 2 else None
        quota = user['quota']
        if limits and quota and (quota['blocks_soft_kib'], quota['blocks_hard_kib']) == limits:
            return 'the block limits of %s are %s MiB already' % (name, request[2])
    elif user['state'] == 'incomplete' and not fixed_by(user, request[:2]):
        raise Failed('the hosting account %s is incomplete, as check finds it:\n%s' % (name, problems_of(user)),
                     account=user)
    elif subcommand == 'setup-user' and user['state'] != 'incomplete':
        return 'the hosting account %s exists already%s' % (name, ' (suspended)' if user['state'] == 'suspended'
                                                            else '')
    elif wanted and user['state'] == wanted:
        return 'the hosting account %s is %s already' % (name, wanted)
    return None


def judge_removed(module, executable, name):
    """remove-user of a name without a hosting account: done, unless check
    finds a home of that name left, or the rest of its removed home."""
    homes, trees = leftovers_of(ask(module, executable, 'check'), name)
    if homes:
        raise Failed('there is no hosting account %s, but check finds what remove-user does not take:\n%s'
                     % (name, '\n'.join(row['line'] for row in homes)), leftovers=[row['line'] for row in homes])
    if trees:
        return None  # remove-user finishes them, then refuses the name
    return 'there is no hosting account %s' % name


def verify(module, executable, request, result):
    """After a request carried out: list-users' judgement of the account it
    was to leave in a state; fails the result where it is not in it."""
    wanted = LEAVES.get(request[0])
    if not wanted or result['failed']:
        return
    name = request[1]
    user = account_named(ask(module, executable, 'list-users'), name)
    result['account'] = user
    if user is None:
        result.update(failed=True, msg='valtoadm %s carried the request out, but list-users has no hosting '
                                       'account %s' % (' '.join(request), name))
    elif user['state'] != wanted:
        result.update(failed=True, msg='valtoadm %s carried the request out, but the hosting account %s is %s, as '
                                       'check finds it:\n%s' % (' '.join(request), name, user['state'],
                                                                problems_of(user)))


def finished_removal(request, result):
    """remove-user of a name without an account finishes what earlier
    removals left (the rest of its removed home, say), and then refuses the
    name: what remove-user is for is done."""
    if request[0] == 'remove-user' and result['refused'] == 'The user does not exist.':
        result.update(refused=None, failed=False, changed=True,
                      msg='there is no account %s; remove-user finished what earlier removals left' % request[1])


def open_nofollow(path):
    """A descriptor of the file at the absolute path, no link followed on
    the way (the hosting user owns the directories below the home, and the tor
    account those below its instance), or None."""
    parts = [part for part in path.split('/') if part]
    directory = os.open('/', os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in parts[:-1]:
            below = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
            os.close(directory)
            directory = below
        # Never wait on a FIFO planted at the name.
        return os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY,
                       dir_fd=directory)
    except OSError:
        return None
    finally:
        os.close(directory)


def read_regular(path, want=None):
    """The bytes of a regular file (at most the host name limit) or None;
    with want, only if its owner, group, mode and link count are those."""
    fd = open_nofollow(path)
    if fd is None:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > HOST_NAME_LIMIT:
            return None
        if want and (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), info.st_nlink) != want:
            return None
        return os.read(fd, HOST_NAME_LIMIT + 1)
    finally:
        os.close(fd)


def copy_place(users, user):
    """Where export-tor puts its copy for a hosting account that list-users
    names, and the owner it gives it: the account's home and primary group
    (those of a hosting account are valtoadm's homes and group), php-valto;
    None otherwise."""
    if not account_named(users, user):
        return None
    try:
        entry, panel = pwd.getpwnam(user), pwd.getpwnam('php-valto')
    except KeyError:
        return None
    return entry.pw_dir, (panel.pw_uid, entry.pw_gid)


def export_is_current(place, dirname):
    """Whether the home already holds the onion service's host name as
    export-tor leaves it: php-valto and the hosting group, mode 440, a single
    link."""
    if not (place and USERNAME.match(dirname)):
        return False
    home, owner = place
    source = read_regular('%s/%s/hostname' % (TOR_KEYS, dirname))
    copy = read_regular('%s/ht/%s/hostname' % (home, dirname), owner + (0o440, 1))
    return source is not None and source == copy


def certificate_current(module, domain):
    """Whether certbot holds a certificate for the domain that is not due
    for renewal (certbot renews 30 days before the end by default). certbot
    then keeps it where prepare-host's settings are in cli.ini, and asks
    what to do elsewhere, where with no answer on standard input le-install
    fails."""
    if not HOST_NAME.match(domain):
        return False
    certificate = '/etc/letsencrypt/live/%s/cert.pem' % domain
    if not os.path.isfile(certificate):
        return False
    rc, _, _ = module.run_command(['/usr/bin/openssl', 'x509', '-checkend', str(RENEW_BEFORE_SECONDS), '-noout',
                                   '-in', certificate], check_rc=False, expand_user_and_vars=False)
    return rc == 0


def already_done(module, executable, request):
    """Why the request need not run (the host is as it would leave it), None
    when it must run; raises Failed where it cannot leave the host so."""
    subcommand = request[0]
    if subcommand in ('setup-user', 'remove-user', 'suspend-user', 'resume-user', 'set-quota'):
        return judge_account(module, executable, request)
    if subcommand == 'export-tor' and len(request) > 2 and USERNAME.match(request[1]):
        place = copy_place(ask(module, executable, 'list-users'), request[1])
        if export_is_current(place, request[2]):
            return '%s/ht/%s/hostname is the host name of the onion service already' % (place[0], request[2])
    if subcommand == 'le-install' and len(request) > 1 and certificate_current(module, request[1]):
        return 'the certificate of %s is not yet due for renewal' % request[1]
    return None


# ---- running it ------------------------------------------------------------

PASSWORD_SUBCOMMANDS = ('setup-user', 'set-password')
MASK = '********'


def command_of(params):
    """The argument vector to run, the bytes for standard input and the
    vector to show; raises ValueError for a request shaped wrongly."""
    request, password, executable = params['request'], params['password'], params['executable']
    if not request:
        raise ValueError('request needs the subcommand')
    if not os.path.isabs(executable):
        raise ValueError('executable must be an absolute path, not %s' % executable)
    subcommand = request[0]
    if subcommand not in PASSWORD_SUBCOMMANDS:
        if password is not None:
            raise ValueError('password is for setup-user and set-password only, not %s' % subcommand)
        return [executable] + request, None, [executable] + request
    if len(request) != 2:
        raise ValueError('request of %s is the subcommand and the user name, nothing else: the password goes in '
                         'password, which is kept out of the logs' % subcommand)
    if password is None:
        raise ValueError('%s needs password' % subcommand)
    if subcommand == 'setup-user':
        return [executable] + request + [password], None, [executable] + request + [MASK]
    return [executable] + request, password.encode('utf-8', 'surrogateescape') + b'\n', [executable] + request


def run(module, command, data):
    # No shell, no expansion of $VARS or ~ in the arguments (a password may
    # hold either), the password on standard input where there is one.
    return module.run_command(command, check_rc=False, data=data, binary_data=True, use_unsafe_shell=False,
                              expand_user_and_vars=False, errors='surrogate_then_replace')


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
