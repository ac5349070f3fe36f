"""What valtoadm printed (exit status, standard output and standard error)
for real requests, which the unit tests read: the table that
tests/reports/capture writes for the build under test, into the build tree.
It holds result reports, the chpasswd hand-off, refusals, fatal stops, a
tool killed by a signal, check's rows, list-users' accounts and sudo's own
refusals, so that the tests follow the program, source positions of its
stops included.

The table is $VALTOADM_REPORTS, or reports.json beside this file: ansible-test
passes none of its caller's variables on to the tests, so CTest's
fleet.module_unit puts a link to the build's table there, in the copy of
the collection it runs them in. By hand, as root, in a checkout:
    tests/reports/capture build/reports.json
    tests/fleet/units.sh build/reports.json
"""

import json
import os

from ansible_collections.valto.valtoadm.plugins.module_utils import reports

TABLE = os.environ.get('VALTOADM_REPORTS') or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           'reports.json')
if not os.path.exists(TABLE):
    raise SystemExit('no table of reports at %s: write one with tests/reports/capture (see %s)' % (TABLE, __file__))
with open(TABLE, encoding='utf-8') as f:
    REPORTS = json.load(f)

OK = 'exit code: 0'
SYSTEMCTL, OPENSSL, CHMOD, CHOWN = '/usr/bin/systemctl', '/usr/bin/openssl', '/usr/bin/chmod', '/usr/bin/chown'
CERTBOT, CHPASSWD, USERADD, EDQUOTA = '/usr/bin/certbot', '/usr/sbin/chpasswd', '/usr/sbin/useradd', '/usr/sbin/edquota'
USERMOD, SETQUOTA, USERDEL = '/usr/sbin/usermod', '/usr/sbin/setquota', '/usr/sbin/userdel'
EXECUTE = 'failed to execute process: No such file or directory (os error 2, ENOENT)'
MOUNT_IN_TREE = '/srv/ht/.removing/dave.7/home/m is a mount point; unmount it first'


def outcome_of(name):
    report = REPORTS[name]
    return reports.outcome(report['argv'][0], report['exit_status'], report['stdout'], report['stderr'])


def rebuilt(steps):
    """The standard output valtoadm prints for these steps: any reading must give the text back."""
    text = ''
    for s in steps:
        if s['tool'] != CHPASSWD:
            text += 'status: %s\nstdout: %s\nstderr: %s\n' % (s['status'], s['stdout'], s['stderr'])
        else:
            text += 'sent username:password to chpasswd\n'
            if s['stdout'] is not None:
                text += 'chpasswd responded with:\n' + s['stdout']
    return text


def answer(name):
    """The case as a stand-in of valtoadm answers it: status, stdout, stderr."""
    report = REPORTS[name]
    return [report['exit_status'], report['stdout'], report['stderr']]
