# -*- coding: utf-8 -*-
# The running of valtoadm: the argument vector and standard input of a
# request, run with no shell, and the module's own questions to valtoadm
# (list-users' accounts, check's rows), which change nothing.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible_collections.valto.valtoadm.plugins.module_utils.reports import outcome


class Failed(Exception):
    """The module cannot carry the request out: its msg, and result fields."""

    def __init__(self, msg, **fields):
        Exception.__init__(self, msg)
        self.fields = fields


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


def ask(module, executable, subcommand):
    """What valtoadm's own judgement of the host says: list-users' accounts
    or check's rows. They change nothing and run in check mode too."""
    rc, stdout, stderr = run(module, [executable, subcommand], None)
    result = outcome(subcommand, rc, stdout, stderr)
    if subcommand == 'check' and 'rows' in result:
        # Rows only from output read whole: a line that is no row may be
        # text of the host's that made the others what they seem.
        if result['unparsed']:
            raise Failed('cannot judge the host: valtoadm check printed a line that is no row: %r'
                         % result['unparsed'][0])
        return result['rows']
    if result['failed'] or 'users' not in result:
        raise Failed('cannot judge the host: valtoadm %s: %s' % (subcommand, result.get('msg')))
    return result['users']

