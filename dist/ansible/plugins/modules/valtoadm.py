#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Runs one valtoadm request on the managed host and turns what valtoadm
# printed (result reports, the refusal line, the fatal stop, check's rows)
# into data a playbook can test.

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
    reported them. For C(check) it returns its rows.
  - A refusal (C(error:) line, exit status 0), a fatal stop (exit status 101)
    and a C(check) with a C(FAIL) row fail the task with the message.
  - Passwords never go into I(request). For C(setup-user), I(password) becomes
    the password argument that valtoadm's interface takes on its command line;
    for C(set-password) it is written to valtoadm's standard input, and so is
    on no command line. I(password) is C(no_log) either way.
  - The request is not run, and the task is C(ok), where the host already is as
    the request would leave it and can tell so without running it -
    C(setup-user) of a hosting account that exists, C(remove-user) of an
    account that does not exist, C(export-tor) when the copy in the home is
    already the onion service's host name with owner C(php-valto:ht) and mode
    440, C(le-install) of a domain whose certificate certbot holds and that is
    not due for renewal (30 days before it ends), which certbot keeps (on a
    host that prepare-host laid out) or asks about (elsewhere, and valtoadm
    then fails). C(set-password), the reloads and
    C(gemini-new-certificate) always change; gate them with C(when) or
    handlers. C(check) never changes anything.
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
  - Supports check mode. C(check) runs in check mode too, since it changes
    nothing; every other request is not run, and the result says whether it
    would change the host.
  - The module takes no lock of its own; valtoadm serialises requests that act
    on the same files or service.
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
    request: [remove-user, bob]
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
  returned: always
  type: list
  elements: dict
  contains:
    tool:
      description: The tool's path, from the subcommand's fixed sequence of steps (null past its end).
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
unparsed:
  description: Lines of standard output that are neither a report nor a check row.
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

import grp
import os
import pwd
import re
import stat

from ansible.module_utils.basic import AnsibleModule

# The fixed sequence of tools of each subcommand, as valtoadm(8) lists it.
TOOLS = {
    'setup-user': ['/usr/sbin/useradd', '/usr/sbin/chpasswd', '/usr/bin/chown', '/usr/bin/chmod',
                   '/usr/sbin/edquota'],
    'set-password': ['/usr/sbin/chpasswd'],
    'remove-user': ['/usr/bin/chmod', '/usr/sbin/setquota', '/usr/sbin/userdel'],
    'reload-nginx': ['/usr/bin/systemctl'],
    'reload-tor': ['/usr/bin/systemctl'],
    'reload-twins': ['/usr/bin/systemctl'],
    'gemini-new-certificate': ['/usr/bin/openssl', '/usr/bin/chmod', '/usr/bin/chown', '/usr/bin/chmod',
                               '/usr/bin/chown'],
    'le-install': ['/usr/bin/certbot'],
    'export-tor': [],
    'check': [],
}
PASSWORD_SUBCOMMANDS = ('setup-user', 'set-password')
USERNAME = re.compile(r'[a-z]{1,31}\Z')
STATUS = re.compile(r'status: (exit code|signal): (-?\d+)\nstdout: ')
CHPASSWD_SENT = 'sent username:password to chpasswd\n'
CHPASSWD_RESPONSE = 'chpasswd responded with:\n'
# The line feed that ends a report's stderr: the one before the next report,
# the next chpasswd hand-off, or the end of the output.
STDERR_END = re.compile(r'\n(?=status: (?:exit code|signal): -?\d+\nstdout: |' + re.escape(CHPASSWD_SENT) + r'|\Z)')
FATAL = re.compile(r'valtoadm: fatal: (.*) \[([^\[\]]*:\d+:\d+)\]\Z')
CHPASSWD_FAILED = re.compile(r"chpasswd did not succeed: ((?:exit code|signal): -?\d+)\Z")
ROW = re.compile(r'(ok|warn|FAIL) {1,4}(\S.*)\Z')
TOR_KEYS = '/var/lib/tor-instances/valto/keys'
HOMES = '/srv/ht'
HOST_NAME_LIMIT = 4096
HOST_NAME = re.compile(r'(?=.{1,253}\Z)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*\Z',
                       re.IGNORECASE)
RENEW_BEFORE_SECONDS = 30 * 24 * 3600
MASK = '********'


def status_fields(status):
    """The exit code and signal of a report's status text."""
    if status is None:
        return None, None
    kind, value = status.split(': ', 1)
    return (int(value), None) if kind == 'exit code' else (None, int(value))


def step(tool, status, stdout, stderr):
    exit_code, signal = status_fields(status)
    return dict(tool=tool, status=status, exit_code=exit_code, signal=signal, stdout=stdout, stderr=stderr)


def take_report(text, match):
    """One result report that starts at match; returns the step's fields and
    where the report ends."""
    status = '%s: %s' % (match.group(1), match.group(2))
    out_end = text.find('\nstderr: ', match.end())
    if out_end < 0:  # cut short: the run was killed while it printed
        return status, text[match.end():], None, len(text)
    err_start = out_end + len('\nstderr: ')
    end = STDERR_END.search(text, err_start)
    err_end = end.start() if end else len(text)
    return status, text[match.end():out_end], text[err_start:err_end], min(err_end + 1, len(text))


def take_chpasswd(text, pos):
    """The chpasswd hand-off of setup-user and set-password, which has no
    report: what chpasswd wrote, printed exactly as written, runs up to the
    next report or the end."""
    pos += len(CHPASSWD_SENT)
    if not text.startswith(CHPASSWD_RESPONSE, pos):
        return None, pos  # stopped between the hand-off and the response
    pos += len(CHPASSWD_RESPONSE)
    following = STATUS.search(text, pos)
    end = following.start() if following else len(text)
    return text[pos:end], end


def parse_reports(text, subcommand):
    """The steps in valtoadm's standard output, and the lines that are no
    part of a report."""
    tools = TOOLS.get(subcommand, [])
    steps, unparsed, pos = [], [], 0
    while pos < len(text):
        tool = tools[len(steps)] if len(steps) < len(tools) else None
        match = STATUS.match(text, pos)
        if match:
            status, stdout, stderr, pos = take_report(text, match)
            steps.append(step(tool, status, stdout, stderr))
        elif text.startswith(CHPASSWD_SENT, pos):
            response, pos = take_chpasswd(text, pos)
            steps.append(step('/usr/sbin/chpasswd', None, response, None))
        else:
            end = text.find('\n', pos)
            end = len(text) if end < 0 else end
            unparsed.append(text[pos:end])
            pos = end + 1
    return steps, unparsed


def parse_stderr(text):
    """The refusal's message and the fatal stop's message and location."""
    refused = fatal = location = None
    for line in text.splitlines():
        fatal_match = FATAL.match(line)
        if fatal_match:
            fatal, location = fatal_match.group(1), fatal_match.group(2)
        elif line.startswith('error: '):
            refused = line[len('error: '):]
    return refused, fatal, location


def parse_row(line):
    """A row of check: STATUS ITEM[: PROBLEM[; fix: WHAT TO DO]]."""
    match = ROW.match(line)
    if not match:
        return None
    item, _, detail = match.group(2).partition(': ')
    problem, _, fix = detail.partition('; fix: ')
    return dict(status=match.group(1), item=item, problem=problem or None, fix=fix or None, line=line)


def parse_check(text):
    rows, unparsed = [], []
    for line in text.splitlines():
        row = parse_row(line)
        if row:
            rows.append(row)
        else:
            unparsed.append(line)
    return rows, unparsed


def mend_chpasswd_status(steps, rc, fatal):
    """chpasswd's status is printed only when it failed (in the fatal stop);
    a run that went on to its end got status 0 from it."""
    failed = CHPASSWD_FAILED.match(fatal or '')
    for entry in steps:
        if entry['tool'] == '/usr/sbin/chpasswd' and entry['status'] is None:
            if failed:
                entry.update(step(entry['tool'], failed.group(1), entry['stdout'], None))
            elif rc == 0 and entry['stdout'] is not None:
                entry.update(step(entry['tool'], 'exit code: 0', entry['stdout'], None))


def outcome(subcommand, rc, stdout, stderr):
    """What a run of valtoadm came to, from its exit status and output; the
    fields of the module's result, with failed and msg."""
    refused, fatal, location = parse_stderr(stderr)
    result = dict(rc=rc, stdout=stdout, stderr=stderr, refused=None, fatal=None, fatal_location=None,
                  steps=[], unparsed=[], failed=False, changed=False)
    if subcommand == 'check' and rc in (0, 1):
        rows, result['unparsed'] = parse_check(stdout)
        failures = [row['line'] for row in rows if row['status'] == 'FAIL']
        result.update(rows=rows, failures=failures)
        if rc == 1:
            result.update(failed=True, msg='valtoadm check: %d row(s) failed:\n%s' % (len(failures), '\n'.join(failures)))
        return result
    result['steps'], result['unparsed'] = parse_reports(stdout, subcommand)
    mend_chpasswd_status(result['steps'], rc, fatal)
    if rc == 0 and refused is not None:
        result.update(refused=refused, failed=True, msg='valtoadm refused the request: %s' % refused)
    elif rc == 101:
        # Steps that ran before the stop have had their effect.
        result.update(fatal=fatal, fatal_location=location, failed=True, changed=bool(result['steps']),
                      msg='valtoadm stopped: %s [%s]' % (fatal, location) if fatal else
                      'valtoadm stopped (status 101) without its message: %s' % stderr.strip())
    elif rc == 0:
        result['changed'] = True
    else:
        how = 'was ended by signal %d' % -rc if rc < 0 else 'exited with status %d' % rc
        result.update(failed=True, changed=bool(result['steps']), msg='valtoadm %s' % how)
    return result


# ---- what the host can tell without running the request ---------------------

def account_kind(name):
    """'missing', 'hosting' (primary group ht, home /srv/ht/NAME) or 'other'."""
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        return 'missing'
    try:
        ht = grp.getgrnam('ht').gr_gid
    except KeyError:
        return 'other'
    return 'hosting' if entry.pw_gid == ht and entry.pw_dir == '%s/%s' % (HOMES, name) else 'other'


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


def export_owner():
    """The user and group ids export-tor gives the copy, php-valto:ht."""
    try:
        return pwd.getpwnam('php-valto').pw_uid, grp.getgrnam('ht').gr_gid
    except KeyError:
        return None


def export_is_current(user, dirname):
    """Whether the home already holds the onion service's host name as
    export-tor leaves it: php-valto:ht, mode 440, a single link."""
    owner = export_owner()
    if not (owner and USERNAME.match(user) and USERNAME.match(dirname)):
        return False
    source = read_regular('%s/%s/hostname' % (TOR_KEYS, dirname))
    copy = read_regular('%s/%s/ht/%s/hostname' % (HOMES, user, dirname), owner + (0o440, 1))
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


def already_done(module, request):
    """Why the request need not run (the host is as it would leave it), None
    when it must run; fails for a setup-user that valtoadm would stop at
    useradd on."""
    subcommand = request[0]
    name = request[1] if len(request) > 1 else ''
    if subcommand in ('setup-user', 'remove-user') and USERNAME.match(name):
        kind = account_kind(name)
        if subcommand == 'setup-user' and kind == 'hosting':
            return 'the hosting account %s exists already' % name
        if subcommand == 'setup-user' and kind == 'other':
            raise ValueError('an account %s exists and is not a hosting account (primary group ht, home '
                             '/srv/ht/%s): setup-user would stop at useradd' % (name, name))
        if subcommand == 'remove-user' and kind == 'missing':
            return 'there is no account %s' % name
    if subcommand == 'export-tor' and len(request) > 2 and export_is_current(request[1], request[2]):
        return '/srv/ht/%s/ht/%s/hostname is the host name of the onion service already' % (request[1], request[2])
    if subcommand == 'le-install' and certificate_current(module, name):
        return 'the certificate of %s is not yet due for renewal' % name
    return None


# ---- running it ------------------------------------------------------------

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
    empty = dict(refused=None, fatal=None, fatal_location=None, steps=[], unparsed=[])
    try:
        command, data, shown = command_of(module.params)
        reason = already_done(module, module.params['request'])
    except ValueError as error:
        module.fail_json(msg=str(error), changed=False, **empty)
    if reason:
        module.exit_json(changed=False, msg='not run: %s' % reason, **empty)
    subcommand = module.params['request'][0]
    if module.check_mode and subcommand != 'check':
        module.exit_json(changed=True, msg='not run (check mode): %s would run' % ' '.join(shown), **empty)
    rc, stdout, stderr = run(module, command, data)
    result = outcome(subcommand, rc, stdout, stderr)
    result['cmd'] = shown
    if result.pop('failed'):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
