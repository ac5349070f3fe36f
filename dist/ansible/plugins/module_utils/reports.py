# -*- coding: utf-8 -*-
# The reading of what valtoadm prints: the result reports of its steps, the
# chpasswd hand-off, the refusal line, the fatal stop, check's rows and
# list-users' document, by the rules that the PHP library that comes with
# valtoadm (dist/php) reads them by, its README says why.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import bisect
import json
import re

# ---- the steps of each subcommand, as valtoadm(8) lists them ----------------
#
# This is the grammar the output is read by, kept here as the PHP library
# keeps it: a report names no tool, and no query of valtoadm states the
# order of a subcommand's steps or its stops' words, which the manual sets
# out in prose. Each tool's path is the one check's tool rows give; the unit
# tests hold the steps to those rows and every reading to the table of real
# reports.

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


def hands_off(subcommand):
    """Whether the subcommand hands a password to chpasswd, which writes to
    valtoadm's standard error straight."""
    return any(s['tool'] == HANDOFF for s in PLANS.get(subcommand, []))


def fatal_stop(subcommand, stdout, stderr):
    """The stop's message and location, or (None, None). The stop is the last
    thing on standard error. Only chpasswd writes there before it, straight
    and perhaps without a final line feed, and no stop after chpasswd
    started quotes "valtoadm: fatal: "; so where chpasswd may have written,
    the stop begins at the last "valtoadm: fatal: " of the last line.
    Elsewhere the stop is the whole of standard error, whose message may
    quote a name of any text, line feeds included."""
    if (not hands_off(subcommand) or stdout == '') and stderr.startswith(FATAL):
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
    """A line feed alone ends a row: check prints the host's other text as
    it is, U+2028 and the like included, which str.splitlines would take
    for the end of a row."""
    rows, unparsed = [], []
    lines = text.split('\n')
    for line in lines[:-1] if lines[-1] == '' else lines:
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
        if (rc == 1) != bool(failures):
            raise Unreadable('valtoadm check exited with status %d %s a FAIL row' % (rc, 'with' if failures else
                                                                                        'without'))
        result.update(rows=rows, failures=failures)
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
    if done and result['stderr'] and not hands_off(subcommand):
        raise Unreadable('valtoadm wrote to its standard error, yet carried the request out')
    end = ending(subcommand, plan, done, result['fatal'])
    result['steps'], result['ambiguous'] = read_steps(plan, stdout, end)
    # Steps that ran before a stop have had their effect.
    result['changed'] = done or bool(result['steps'])
