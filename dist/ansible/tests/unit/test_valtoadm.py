"""Unit tests of the valtoadm module: its reading of valtoadm's output, the
command it runs, and what it decides without running anything.

They read what valtoadm printed (exit status, standard output and standard
error) for real requests: the table that tests/reports/capture writes for the
build under test, into the build tree, and names in VALTOADM_REPORTS (CTest's
fixture "reports" does both). It holds result reports, the chpasswd
hand-off, refusals, fatal stops, a tool killed by a signal, check's rows and
sudo's own refusals, so that these tests follow the program, source
positions of its stops included.

Run with Debian's python3, which has ansible-core, as root:
    tests/reports/capture /tmp/reports.json
    VALTOADM_REPORTS=/tmp/reports.json /usr/bin/python3 -m unittest discover -s dist/ansible/tests/unit
"""

import contextlib
import io
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import types
import unittest
from unittest import mock

import yaml

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_PATH = os.path.join(HERE, '..', '..', 'plugins', 'modules', 'valtoadm.py')
valtoadm = types.ModuleType('valtoadm_module')
with open(MODULE_PATH, encoding='utf-8') as f:
    exec(compile(f.read(), MODULE_PATH, 'exec'), valtoadm.__dict__)

if not os.environ.get('VALTOADM_REPORTS'):
    raise SystemExit('VALTOADM_REPORTS names no table of reports: write one with tests/reports/capture (see above)')
with open(os.environ['VALTOADM_REPORTS'], encoding='utf-8') as f:
    REPORTS = json.load(f)

OK = 'exit code: 0'
SYSTEMCTL, OPENSSL, CHMOD, CHOWN = '/usr/bin/systemctl', '/usr/bin/openssl', '/usr/bin/chmod', '/usr/bin/chown'
CERTBOT, CHPASSWD, USERADD, EDQUOTA = '/usr/bin/certbot', '/usr/sbin/chpasswd', '/usr/sbin/useradd', '/usr/sbin/edquota'
USERMOD, SETQUOTA, USERDEL = '/usr/sbin/usermod', '/usr/sbin/setquota', '/usr/sbin/userdel'
FAILED = 'assertion failed: output.status.success()'
EXECUTE = 'failed to execute process: No such file or directory (os error 2, ENOENT)'


def silent(tool):
    return (tool, OK, '', '')


ACCOUNT = [silent(USERADD), (CHPASSWD, OK, '', None), silent(CHOWN), silent(CHMOD), silent(EDQUOTA)]
CERTIFICATE = [(OPENSSL, OK, '', '-----\n'), silent(CHMOD), silent(CHOWN), silent(CHMOD), silent(CHOWN)]
# remove-user: usermod and chmod (the suspension), setquota, userdel.
REMOVAL = [silent(USERMOD), silent(CHMOD), silent(SETQUOTA), silent(USERDEL)]
WITHOUT_HOME = [REMOVAL[0], REMOVAL[2], REMOVAL[3]]
MOUNT_IN_TREE = '/srv/ht/.removing/dave.7/home/m is a mount point; unmount it first'


def certbot(name):
    """certbot's one report, of many lines with one stderr line only, split there."""
    match = re.match(r'status: [^\n]*\nstdout: (.*)\nstderr: (.*)\n\Z', REPORTS[name]['stdout'], re.S)
    assert REPORTS[name]['stdout'].count('\nstderr: ') == 1 and match, name
    return match.group(1), match.group(2)


# name: (refused, fatal (a compiled pattern for one holding an inode number), the source file of
#        fatal_location, whether another reading fits, steps as (tool, status, stdout, stderr)), the same
#        readings as the PHP library's (dist/php/tests/ReadsReportsTest.php)
EXPECTED = {
    'reload_nginx': (None, None, None, False, [silent(SYSTEMCTL)]),
    'setup_user': (None, None, None, False, ACCOUNT),
    'set_password': (None, None, None, False, [(CHPASSWD, OK, '', None)]),
    'gemini_new_certificate': (None, None, None, False, CERTIFICATE),
    'le_install': (None, None, None, False, [(CERTBOT, OK) + certbot('le_install')]),
    'remove_user': (None, None, None, False, REMOVAL),
    'remove_user_without_home': (None, None, None, False, WITHOUT_HOME),
    'suspend_user': (None, None, None, False, [silent(USERMOD), silent(CHMOD)]),
    'resume_user': (None, None, None, False, [silent(CHMOD), silent(USERMOD)]),
    'set_quota': (None, None, None, False, [silent(SETQUOTA)]),
    # usermod refuses with exit status 0 and its reason on standard error:
    # valtoadm stops after its report.
    'resume_user_no_password': (None, 'assertion failed: output.status.success() and output.stderr.is_empty()', 'src/ops/account_life.cpp', False, [silent(CHMOD), (
        USERMOD, OK, '', "usermod: unlocking the user's password would result in a passwordless account.\n"
                         "You should set a password with usermod -p to unlock this user's password.\n")]),
    'export_tor': (None, None, None, False, []),
    'reload_tor_multiline': (None, None, None, False, [
        (SYSTEMCTL, OK, 'first line\n\nthird line\n\ufffd\n', 'warning: one\nwarning: two')]),
    'reload_nginx_report_lines': (None, None, None, False, [
        (SYSTEMCTL, OK, 'status: exit code: 1\nstdout: all is well\n', 'status: signal: 9\nstdout: \n')]),
    'setup_user_hostile': (None, None, None, False, [
        (USERADD, OK, 'sent username:password to chpasswd\nchpasswd responded with:\nstatus: exit code: 0\n'
                      'stdout: \n', 'stdout: none\n'),
        (CHPASSWD, OK, '', None), silent(CHOWN), silent(CHMOD), (EDQUOTA, OK, 'stdout: x\nstderr: y\n', '')]),
    'setup_user_unterminated_chpasswd': (None, None, None, False, [
        silent(USERADD), (CHPASSWD, OK, 'Password changed for carol', None), silent(CHOWN), silent(CHMOD),
        silent(EDQUOTA)]),
    'remove_user_fake_status': (None, FAILED, 'src/ops/accounts.cpp', False, REMOVAL[:2] + [
        (SETQUOTA, OK, 'quota cleared\nstatus: exit code: 6\nstdout: \n', ''),
        (USERDEL, 'exit code: 8', '', 'userdel: user carol is currently used by process 4242\n')]),
    # The stop comes where userdel, setquota or usermod would start:
    # setquota's stderr holds a report that is no step's, and so a stderr
    # line, at which its stdout may end too.
    'remove_user_userdel_missing': (None, EXECUTE, 'src/ops/accounts.cpp', True, REMOVAL[:2] + [
        (SETQUOTA, OK, '', 'done\nstatus: exit code: 0\nstdout: \nstderr: ')]),
    # More than one reading: the one whose fields end earliest.
    'reload_tor_stderr_line_in_stdout': (None, None, None, True, [(SYSTEMCTL, OK, 'one', 'two\n\nstderr: three\n')]),
    'setup_user_fake_report_from_chpasswd': (None, None, None, True, [
        silent(USERADD), (CHPASSWD, OK, '', None),
        (CHOWN, OK, '', '\nPassword changedstatus: exit code: 0\nstdout: \nstderr: '), silent(CHMOD),
        silent(EDQUOTA)]),
    # Where the reading is fooled (the PHP library's README): chmod may be
    # left out, and the reading with the most steps takes setquota's stderr
    # for its report and chmod's.
    'remove_user_without_home_userdel_missing': (None, EXECUTE, 'src/ops/accounts.cpp', False, [
        REMOVAL[0], (CHMOD, OK, '', 'done'), REMOVAL[2]]),
    'refusal': ('The username must be composed only of lowercase letters.', None, None, False, []),
    'not_root': ('Must be run as root.', None, None, False, []),
    'unknown_subcommand': ("This subcommand doesn't exists.", None, None, False, []),
    'remove_user_missing': ('The user does not exist.', None, None, False, []),
    'set_password_two_lines': ('The password must be a single line.', None, None, False, []),
    'set_quota_refused': ('The quota must be a whole number of mebibytes from 1 to 1048576.', None, None, False, []),
    'missing_argument': (None, 'missing argument 3: 3 arguments present', 'src/ops/arguments.cpp', False, []),
    'export_tor_missing_source': (
        None, 'onion service host name /var/lib/tor-instances/valto/keys/shop/hostname: missing; fix: give the '
        'service a HiddenServiceDir /var/lib/tor-instances/valto/keys/shop line and a HiddenServicePort line in '
        '/etc/tor/instances/valto/torrc, then valtoadm reload-tor', 'src/ops/onion_export.cpp', False, []),
    'setup_user_exists': (None, FAILED, 'src/ops/accounts.cpp', False, [
        (USERADD, 'exit code: 9', '', "useradd: user 'carol' already exists\n")]),
    'setup_user_empty_password': (None, 'chpasswd did not succeed: exit code: 1', 'src/ops/accounts.cpp', False, [
        silent(USERADD), (CHPASSWD, 'exit code: 1', '', None), silent(CHOWN), silent(CHMOD), silent(EDQUOTA)]),
    # The user's name quoted as it is, line feed and all, from the emptying
    # of the renamed home after userdel.
    'remove_user_name_with_line_feed': (
        None, re.compile(r"couldn't remove /srv/ht/\.removing/carol\.\d+/home/ht/a\nvaltoadm: fatal: b "
                         r"\[x\.cpp:1:1\]: Operation not permitted \(os error 1\)\Z"), 'src/ops/removal.cpp', False,
        REMOVAL),
    # Before any step; after userdel; before any step for a name without its
    # account, whose removal finishes the trees left first.
    'remove_user_mount_point': (None, '/srv/ht/carol/ht/m is a mount point; unmount it first', 'src/ops/removal.cpp',
                                False, []),
    'remove_user_leftover_tree_mount': (None, MOUNT_IN_TREE, 'src/ops/removal.cpp', False, REMOVAL),
    'remove_user_missing_leftover_tree_mount': (None, MOUNT_IN_TREE, 'src/ops/removal.cpp', False, []),
    'suspend_user_no_home': (None, FAILED, 'src/ops/account_life.cpp', False, [
        silent(USERMOD), (CHMOD, 'exit code: 1', '', "/usr/bin/chmod: cannot access '/srv/ht/carol': No such file "
                                                   "or directory\n")]),
    'set_password_empty': (None, 'chpasswd did not succeed: exit code: 1', 'src/ops/accounts.cpp', False,
                           [(CHPASSWD, 'exit code: 1', '', None)]),
    'reload_twins_stopped': (None, FAILED, 'src/ops/services.cpp', False, [
        (SYSTEMCTL, 'exit code: 1', '', 'twins.service is not active, cannot reload.\n')]),
    'gemini_new_certificate_chown_fails': (None, FAILED, 'src/ops/gemini_cert.cpp', False, CERTIFICATE[:2] + [
        (CHOWN, 'exit code: 1', '', "chown: invalid user: 'twins:twins'\n")]),
    'le_install_not_due': (None, FAILED, 'src/ops/web_cert.cpp', False, [
        (CERTBOT, 'exit code: 1') + certbot('le_install_not_due')]),
    'le_install_killed': (None, FAILED, 'src/ops/web_cert.cpp', False, [(CERTBOT, 'signal: 9', '', '')]),
    'reload_nginx_time_bound': (None, '/usr/bin/systemctl did not end within 4 seconds', 'src/ops/services.cpp', False,
                                [(SYSTEMCTL, 'signal: 15', 'reloading\n', '')]),
    'set_password_chpasswd_not_utf8': (None, "couldn't read chpasswd stdout: stream did not contain valid UTF-8",
                                       'src/ops/accounts.cpp', False, [(CHPASSWD, None, None, None)]),
    'setup_user_chpasswd_time_bound': (None, '/usr/sbin/chpasswd did not end within 4 seconds', 'src/ops/accounts.cpp',
                                       False, [silent(USERADD), (CHPASSWD, None, None, None)]),
}
# Read by the tests of check's rows, list-users' accounts and sudo's refusals.
ELSEWHERE = ('check_ok', 'check_fails_and_warns', 'check_accounts', 'list_users', 'list_users_states',
             'sudo_password_required', 'sudo_command_not_found')


def subcommand_of(name):
    return REPORTS[name]['argv'][0]


def outcome_of(name):
    report = REPORTS[name]
    return valtoadm.outcome(subcommand_of(name), report['exit_status'], report['stdout'], report['stderr'])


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


class ReadsRealOutput(unittest.TestCase):
    def test_every_case_of_the_table_is_read_exactly(self):
        for name, (refused, fatal, source, ambiguous, steps) in EXPECTED.items():
            with self.subTest(name):
                report = REPORTS[name]
                result = outcome_of(name)
                if hasattr(fatal, 'match'):
                    self.assertRegex(result['fatal'], fatal)
                    fatal = result['fatal']
                self.assertEqual((result['refused'], result['fatal'], result['ambiguous']), (refused, fatal, ambiguous))
                if source is None:
                    self.assertIsNone(result['fatal_location'])
                else:
                    self.assertRegex(result['fatal_location'], r'\A%s:\d+:\d+\Z' % re.escape(source))
                    self.assertTrue(report['stderr'].endswith(' [%s]\n' % result['fatal_location']))
                self.assertEqual([(s['tool'], s['status'], s['stdout'], s['stderr']) for s in result['steps']], steps)
                self.assertEqual(rebuilt(result['steps']), report['stdout'])
                self.assertEqual((result['unparsed'], result['rc']), ([], report['exit_status']))
                # Steps that ran have had their effect.
                self.assertEqual(result['changed'], report['exit_status'] == 0 and refused is None or bool(steps))
                if result['failed']:
                    self.assertIn(refused or fatal, result['msg'])

    def test_no_case_of_the_table_goes_unread(self):
        self.assertEqual(set(REPORTS) - set(EXPECTED) - set(ELSEWHERE), set())

    def test_every_case_of_the_table_fails_the_task_as_it_ended(self):
        # Whatever a case holds (hostile tool output, sudo's own refusals),
        # the task fails exactly when valtoadm did not carry the request out.
        for name, report in REPORTS.items():
            with self.subTest(name):
                result = outcome_of(name)
                refused = report['exit_status'] == 0 and report['stdout'] == '' and \
                    report['stderr'].startswith('error: ')
                self.assertEqual(result['failed'], report['exit_status'] != 0 or refused)
                self.assertEqual(result['refused'] is not None, refused)
                self.assertEqual(result['fatal'] is not None, report['exit_status'] == 101)

    def test_status_is_split_into_exit_code_and_signal(self):
        self.assertEqual([(s['exit_code'], s['signal']) for s in outcome_of('le_install_killed')['steps']], [(None, 9)])
        self.assertEqual([(s['exit_code'], s['signal']) for s in outcome_of('setup_user_exists')['steps']], [(9, None)])
        self.assertEqual([(s['exit_code'], s['signal']) for s in outcome_of('setup_user_chpasswd_time_bound')['steps']],
                         [(0, None), (None, None)])

    def test_output_of_a_run_that_was_killed_is_kept_unread(self):
        # Cut anywhere, a report cannot be told from its first lines.
        result = valtoadm.outcome('reload-tor', -9, 'status: exit code: 0\nstdout: Reloading', '')
        self.assertEqual((result['failed'], result['changed'], result['msg']), (True, True,
                                                                                 'valtoadm was ended by signal 9'))
        self.assertEqual((result['steps'], result['unparsed']), ([], ['status: exit code: 0', 'stdout: Reloading']))


class PlacesAStop(unittest.TestCase):
    """Where a stop between two steps comes, by its message, as the PHP
    library places it (dist/php/tests/ReadsFormsTest.php): subcommand =>
    {message: {number of reports (each a tool's that succeeded, silently)
    => the tools read, "?" when the text alone cannot tell them from
    another reading}}. A number that is not there is not read as that many
    steps."""

    ERROR = ': Operation not permitted (os error 1)'
    DENIED = ': Permission denied (os error 13, EACCES)'
    STOPS = {
        'remove-user': {
            '3 processes of carol were still running after 10 seconds of ending them': {1: 'usermod'},
            "couldn't end the user's processes" + ERROR: {1: 'usermod'},
            "couldn't read /proc" + ERROR: {1: 'usermod', 2: 'usermod chmod'},
            "couldn't remove /tmp/x" + ERROR: {1: 'usermod', 2: 'usermod chmod'},
            "couldn't remove /run/user/1001" + ERROR: {1: 'usermod', 2: 'usermod chmod'},
            '/var/tmp/d was written to while it was being removed': {1: 'usermod', 2: 'usermod chmod'},
            'the user has processes running again; stopped while removing /dev/shm': {1: 'usermod', 2: 'usermod chmod'},
            "couldn't remove SysV message queue 3" + ERROR: {1: 'usermod', 2: 'usermod chmod'},
            '/tmp/m is a mount point; unmount it first': {0: '', 1: 'usermod', 2: 'usermod chmod'},
            '/srv/ht/carol/ht/m is a mount point; unmount it first': {0: ''},
            "couldn't make /srv/ht/.removing" + ERROR: {0: ''},
            "couldn't remove /srv/ht/carol" + ERROR: {2: 'usermod setquota', 3: 'usermod chmod setquota'},
            "couldn't lock /srv/ht/.removing/carol.12" + ERROR: {2: 'usermod setquota', 3: 'usermod chmod setquota'},
            "couldn't remove /srv/ht/.removing/carol.12/home/x" + ERROR: {
                0: '', 3: 'usermod setquota userdel', 4: 'usermod chmod setquota userdel'},
            'Failed to chmod /srv/ht/<username> to 700' + DENIED: {1: 'usermod'},
            EXECUTE: {0: '', 1: 'usermod', 2: 'usermod chmod ?', 3: 'usermod chmod setquota'},
            '/usr/sbin/setquota did not end within 120 seconds': {2: 'usermod setquota', 3: 'usermod chmod setquota'},
            'a stop this module does not know': {0: '', 1: 'usermod', 2: 'usermod chmod ?',
                                                 3: 'usermod chmod setquota ?', 4: 'usermod chmod setquota userdel'},
        },
        'suspend-user': {
            '3 processes of carol were still running after 10 seconds of ending them': {1: 'usermod'},
            "couldn't read /proc" + ERROR: {1: 'usermod'},
            'Failed to chmod /srv/ht/<username> to 700' + DENIED: {1: 'usermod'},
            EXECUTE: {0: ''},
        },
        'resume-user': {'Failed to chmod /srv/ht/<username> to 755' + DENIED: {0: ''}, EXECUTE: {1: 'chmod'}},
        'set-quota': {EXECUTE: {0: ''}},
        'setup-user': {
            '/srv/ht/carol already exists but there is no account carol; remove or move it first': {
                0: '', 1: 'useradd', 2: 'useradd chpasswd', 3: 'useradd chpasswd chown',
                4: 'useradd chpasswd chown chmod', 5: 'useradd chpasswd chown chmod edquota'},
            "couldn't spawn chpasswd" + ERROR: {1: 'useradd'},
            "couldn't write to chpasswd stdin: Broken pipe (os error 32)": {1: 'useradd'},
            "couldn't wait for chpasswd" + ERROR: {2: 'useradd chpasswd'},
            'Failed to chown /srv/ht/<username> to root:root' + DENIED: {2: 'useradd chpasswd'},
            'Failed to chmod /srv/ht/<username> to 755' + DENIED: {3: 'useradd chpasswd chown'},
            EXECUTE: {0: '', 4: 'useradd chpasswd chown chmod'},
        },
        'gemini-new-certificate': {
            'openssl did not make /var/local/twins/tls/a.example.key: it is empty': {1: 'openssl'},
            "couldn't check /var/local/twins/tls/a.example.crt" + ERROR: {1: 'openssl'},
            'Failed to change key file mode to 400' + DENIED: {1: 'openssl', 3: 'openssl chmod chown'},
            'Failed to chown key file to twins:twins' + DENIED: {2: 'openssl chmod', 4: 'openssl chmod chown chmod'},
            EXECUTE: {0: ''},
        },
        'reload-tor': {'Error while reloading Tor config: No such file or directory (os error 2, ENOENT)': {0: ''}},
    }

    def test_a_stop_between_steps_is_placed_by_its_message(self):
        for subcommand, stops in self.STOPS.items():
            tools = [s['tool'] for s in valtoadm.PLANS[subcommand]]
            for message, expected in stops.items():
                with self.subTest(subcommand=subcommand, message=message):
                    read = {}
                    for count in range(len(tools) + 1):
                        text = rebuilt([dict(tool=t, status=OK, stdout='', stderr='') for t in tools[:count]])
                        result = valtoadm.outcome(subcommand, 101, text,
                                                  'valtoadm: fatal: %s [src/ops/x.cpp:1:1]\n' % message)
                        # Unreadable, the message is why.
                        if not result['msg'].startswith('valtoadm stopped: ') or len(result['steps']) != count:
                            continue
                        read[count] = ' '.join([os.path.basename(s['tool']) for s in result['steps']] +
                                               (['?'] if result['ambiguous'] else []))
                    self.assertEqual(read, expected)

    def test_a_removal_without_a_home_is_read_without_its_chmod(self):
        report = 'status: exit code: 0\nstdout: \nstderr: \n'
        for count, tools in ((3, 'usermod setquota userdel'), (4, 'usermod chmod setquota userdel')):
            result = valtoadm.outcome('remove-user', 0, report * count, '')
            self.assertEqual((' '.join(os.path.basename(s['tool']) for s in result['steps']), result['ambiguous']),
                             (tools, False))
        for count in (1, 2):
            result = valtoadm.outcome('remove-user', 0, report * count, '')
            self.assertEqual((result['failed'], result['steps']), (True, []))
            self.assertIn('cannot be read as the subcommand', result['msg'])

    def test_output_crowded_with_report_lines_is_read_in_linear_time(self):
        lines = 'status: exit code: 0\nstdout: \nstderr: x\n' * 20000
        stdout = 'status: exit code: 0\nstdout: \nstderr: %s\n' % lines + REPORTS['reload_nginx']['stdout']
        result = valtoadm.outcome('resume-user', 0, stdout, '')
        self.assertEqual((result['ambiguous'], len(result['steps']), rebuilt(result['steps'])), (True, 2, stdout))
        self.assertEqual(result['steps'][0]['stderr'], 'status: exit code: 0\nstdout: \nstderr: x')


class DocumentsWhatItDoes(unittest.TestCase):
    """ansible-doc shows DOCUMENTATION and RETURN; they must be the module's
    own options and results."""

    def test_documented_options_are_the_modules(self):
        documented = yaml.safe_load(valtoadm.DOCUMENTATION)['options']
        self.assertEqual(set(documented), set(valtoadm.OPTIONS))
        for name, option in valtoadm.OPTIONS.items():
            with self.subTest(name):
                doc = documented[name]
                for key in ('type', 'elements', 'default'):
                    self.assertEqual(doc.get(key), option.get(key))
                self.assertEqual(doc.get('required', False), option.get('required', False))

    def test_every_result_is_documented(self):
        documented = set(yaml.safe_load(valtoadm.RETURN))
        for name in REPORTS:
            with self.subTest(name):
                keys = set(outcome_of(name)) - {'failed', 'changed', 'msg'}
                self.assertEqual(keys - documented, set())
        step_keys = set(yaml.safe_load(valtoadm.RETURN)['steps']['contains'])
        self.assertEqual(set(outcome_of('setup_user')['steps'][0]), step_keys)
        row_keys = set(yaml.safe_load(valtoadm.RETURN)['rows']['contains'])
        self.assertEqual(set(outcome_of('check_ok')['rows'][0]), row_keys)


class ReadsCheck(unittest.TestCase):
    def test_all_ok_with_a_note(self):
        result = outcome_of('check_ok')
        self.assertEqual((result['failed'], result['changed'], result['failures']), (False, False, []))
        self.assertEqual(len(result['rows']), len(REPORTS['check_ok']['stdout'].splitlines()))
        self.assertTrue(all(row['status'] == 'ok' for row in result['rows']))
        quota = [row for row in result['rows'] if row['item'] == 'user quotas on /srv/ht']
        self.assertEqual(quota[0]['problem'], 'limits are kept in /srv/ht/aquota.user, but this kernel cannot '
                                              'enforce them (no quota format support)')
        self.assertEqual(quota[0]['fix'], None)
        self.assertIn({'status': 'ok', 'item': 'hosting account carol', 'problem': None, 'fix': None,
                       'line': 'ok    hosting account carol'}, result['rows'])

    def test_fail_and_warn_rows(self):
        result = outcome_of('check_fails_and_warns')
        self.assertEqual((result['failed'], result['changed'], result['rc']), (True, False, 1))
        rows = {row['item']: row for row in result['rows'] if row['status'] != 'ok'}
        self.assertEqual(sorted((row['status'], item) for item, row in rows.items()), [
            ('FAIL', 'hosting account carol'),
            ('FAIL', 'key and certificate /var/local/twins/tls/old.example.{key,crt}'),
            ('FAIL', 'unit twins'),
            ('warn', 'timer certbot.timer')])
        pair = rows['key and certificate /var/local/twins/tls/old.example.{key,crt}']
        self.assertEqual(pair['problem'], '/var/local/twins/tls/old.example.key is root:root 0644, not twins:twins '
                                          '0400, /var/local/twins/tls/old.example.crt: missing')
        self.assertEqual(pair['fix'], 'valtoadm gemini-new-certificate old.example')
        self.assertEqual(rows['unit twins']['fix'], 'systemctl enable --now twins, or run prepare-host')
        self.assertEqual(result['failures'], [line for line in REPORTS['check_fails_and_warns']['stdout'].splitlines()
                                              if line.startswith('FAIL  ')])
        self.assertEqual(result['msg'], 'valtoadm check: 3 row(s) failed:\n' + '\n'.join(result['failures']))

    def test_a_line_that_is_no_row(self):
        rows, unparsed = valtoadm.parse_check('ok    group ht\nokay then\nFAIL\n')
        self.assertEqual([row['item'] for row in rows], ['group ht'])
        self.assertEqual(unparsed, ['okay then', 'FAIL'])


class BuildsTheCommand(unittest.TestCase):
    def command(self, argv, password=None, executable='/usr/sbin/valtoadm'):
        return valtoadm.command_of(dict(request=argv, password=password, executable=executable))

    def test_passwords(self):
        self.assertEqual(self.command(['setup-user', 'alice'], 'pass word'),
                         (['/usr/sbin/valtoadm', 'setup-user', 'alice', 'pass word'], None,
                          ['/usr/sbin/valtoadm', 'setup-user', 'alice', '********']))
        # set-password: the password on standard input only, with the line
        # feed valtoadm reads a line up to.
        self.assertEqual(self.command(['set-password', 'alice'], 'pass word'),
                         (['/usr/sbin/valtoadm', 'set-password', 'alice'], b'pass word\n',
                          ['/usr/sbin/valtoadm', 'set-password', 'alice']))
        self.assertEqual(self.command(['set-password', 'alice'], '')[1], b'\n')

    def test_refused_shapes(self):
        cases = [
            ([], None, '/usr/sbin/valtoadm', 'request needs the subcommand'),
            (['reload-nginx'], None, 'valtoadm', 'executable must be an absolute path'),
            (['reload-nginx'], 'secret', '/usr/sbin/valtoadm', 'password is for setup-user and set-password only'),
            (['setup-user', 'alice', 'secret'], 'secret', '/usr/sbin/valtoadm', 'the password goes in password'),
            (['setup-user', 'alice', 'secret'], None, '/usr/sbin/valtoadm', 'the password goes in password'),
            (['set-password'], 'secret', '/usr/sbin/valtoadm', 'the subcommand and the user name'),
            (['setup-user', 'alice'], None, '/usr/sbin/valtoadm', 'setup-user needs password'),
        ]
        for argv, password, executable, message in cases:
            with self.subTest(argv=argv, executable=executable):
                with self.assertRaises(ValueError) as raised:
                    self.command(argv, password, executable)
                self.assertIn(message, str(raised.exception))


STANDIN = '''#!/usr/bin/python3
import json, os, sys
record = os.environ['STANDIN_RECORD']
runs = [json.loads(line) for line in open(record)] if os.path.exists(record) else []
subcommand = sys.argv[1] if len(sys.argv) > 1 else ''
with open(record, 'a') as f:
    f.write(json.dumps({'argv': sys.argv[1:], 'stdin': sys.stdin.read()}) + '\\n')
# The answers of each subcommand in turn, the last one again and again.
answers = json.loads(os.environ.get('STANDIN_ANSWERS', '{}')).get(subcommand) or [[0, '', '']]
rc, stdout, stderr = answers[min(len(answers) - 1, sum(r['argv'][:1] == [subcommand] for r in runs))]
sys.stdout.write(stdout)
sys.stderr.write(stderr)
sys.exit(rc)
'''


def answer(name):
    report = REPORTS[name]
    return [report['exit_status'], report['stdout'], report['stderr']]


def users_answer(**states):
    # list_users_states with the accounts' states changed as given
    # (NAME=STATE or NAME=None for an account gone): what a request leaves.
    users = []
    for user in json.loads(REPORTS['list_users_states']['stdout'])['users']:
        state = states.get(user['name'], user['state'])
        if state:
            users.append(dict(user, state=state, problems=[] if state != 'incomplete' else user['problems']))
    for name, state in states.items():
        if state and name not in [u['name'] for u in users]:
            users.append(dict(name=name, uid=1100, state=state, problems=[], quota=None))
    return [0, json.dumps({'users': users}) + '\n', '']


REPORT = [0, 'status: exit code: 0\nstdout: \nstderr: \n', '']


class RunsTheModule(unittest.TestCase):
    '''main() as Ansible runs it, with a stand-in for valtoadm that records
    its arguments and standard input and answers each subcommand with real
    output of the table (list_users_states: carol active with 2048 MiB,
    dave suspended, erin incomplete, hank half suspended; check_accounts:
    a home frank without its account, the rest of gina's removed home).'''

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='valtoadm-module-')
        self.addCleanup(shutil.rmtree, self.tmp)
        self.standin = os.path.join(self.tmp, 'valtoadm')
        with open(self.standin, 'w') as f:
            f.write(STANDIN)
        os.chmod(self.standin, 0o755)
        self.record = os.path.join(self.tmp, 'record')
        env = {'STANDIN_RECORD': self.record, 'HOME': '/home-of-the-module'}
        # The module logs its invocation to the system log; not from a test.
        for patcher in (mock.patch.dict(os.environ, env),
                        mock.patch.object(basic.AnsibleModule, '_log_invocation', lambda self: None)):
            patcher.start()
            self.addCleanup(patcher.stop)

    def module(self, answers=None, check_mode=False, **args):
        if os.path.exists(self.record):
            os.unlink(self.record)
        answers = dict({'list-users': [answer('list_users_states')], 'check': [answer('check_accounts')]},
                       **(answers or {}))
        args.setdefault('executable', self.standin)
        args['_ansible_check_mode'] = check_mode
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(SystemExit), \
                mock.patch.dict(os.environ, {'STANDIN_ANSWERS': json.dumps(answers)}):
            valtoadm.main()
        return json.loads(out.getvalue())

    def runs(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_arguments_reach_valtoadm_as_they_are(self):
        # No shell and no expansion: a password may hold $, ~ and quotes.
        odd = "$HOME ~ `id` $(id) ;|&'\""
        result = self.module({'list-users': [answer('list_users_states'), users_answer(alice='active')]},
                             request=['setup-user', 'alice'], password=odd)
        self.assertEqual(self.runs()[1], {'argv': ['setup-user', 'alice', odd], 'stdin': ''})
        self.assertEqual(result['cmd'], [self.standin, 'setup-user', 'alice', '********'])
        self.assertNotIn(odd, json.dumps(result))
        self.module(request=['export-tor', '~alice', '$HOME'])
        self.assertEqual(self.runs(), [{'argv': ['export-tor', '~alice', '$HOME'], 'stdin': ''}])

    def test_set_password_sends_it_on_standard_input_alone(self):
        result = self.module({'set-password': [answer('set_password')]}, request=['set-password', 'alice'],
                             password='new $HOME pass')
        self.assertEqual(self.runs(), [{'argv': ['set-password', 'alice'], 'stdin': 'new $HOME pass\n'}])
        self.assertEqual((result['changed'], result.get('failed', False)), (True, False))
        self.assertEqual([s['tool'] for s in result['steps']], [CHPASSWD])

    def test_refusal_and_fatal_stop_fail_the_task(self):
        cases = [('refusal', 'x', r'valtoadm refused the request: The username must be composed only of '
                                  r'lowercase letters\.\Z', False),
                 ('reload_twins_stopped', None, r'valtoadm stopped: assertion failed: output\.status\.success\(\) '
                                                r'\[src/ops/services\.cpp:\d+:\d+\]\Z', True)]
        for name, password, message, changed in cases:
            with self.subTest(name):
                argv = REPORTS[name]['argv'][:2]
                result = self.module({argv[0]: [answer(name)]}, request=argv, password=password)
                self.assertEqual((result['failed'], result['changed']), (True, changed))
                self.assertRegex(result['msg'], message)

    def test_list_users_returns_the_accounts(self):
        result = self.module(request=['list-users'])
        self.assertEqual((result['changed'], result.get('failed', False), [r['argv'] for r in self.runs()]),
                         (False, False, [['list-users']]))
        self.assertEqual(result['users'], json.loads(REPORTS['list_users_states']['stdout'])['users'])

    # request, answers, the subcommands run in turn, failed, changed, the message (a part of it)
    DECISIONS = [
        (['setup-user', 'carol'], {}, ['list-users'], False, False,
         'not run: the hosting account carol exists already'),
        (['setup-user', 'dave'], {}, ['list-users'], False, False, 'exists already (suspended)'),
        # A half-made account is no account done: check's faults, with their fixes.
        (['setup-user', 'erin'], {}, ['list-users'], True, False,
         'the hosting account erin is incomplete, as check finds it:\n- home /srv/ht/erin is erin:ht 0755, '),
        (['setup-user', 'erin'], {}, ['list-users'], True, False,
         '- password locked or empty; fix: valtoadm set-password erin (the password on standard input)\n'),
        (['setup-user', 'zoe'], {'list-users': [answer('list_users_states'), users_answer(zoe='active')],
                                 'setup-user': [answer('setup_user')]},
         ['list-users', 'setup-user', 'list-users'], False, True, None),
        # setup-user carried out, yet what it left is not what it makes.
        (['setup-user', 'zoe'], {'list-users': [answer('list_users_states'), users_answer(zoe='incomplete')],
                                 'setup-user': [answer('setup_user')]},
         ['list-users', 'setup-user', 'list-users'], True, True,
         'valtoadm setup-user zoe carried the request out, but the hosting account zoe is incomplete'),
        (['suspend-user', 'dave'], {}, ['list-users'], False, False, 'not run: the hosting account dave is suspended'),
        (['suspend-user', 'carol'], {'list-users': [answer('list_users_states'), users_answer(carol='suspended')],
                                     'suspend-user': [answer('suspend_user')]},
         ['list-users', 'suspend-user', 'list-users'], False, True, None),
        (['suspend-user', 'erin'], {}, ['list-users'], True, False, 'the hosting account erin is incomplete'),
        # Half suspended: check's fix is the request itself.
        (['suspend-user', 'hank'], {'list-users': [answer('list_users_states'), users_answer(hank='suspended')],
                                    'suspend-user': [answer('suspend_user')]},
         ['list-users', 'suspend-user', 'list-users'], False, True, None),
        (['resume-user', 'carol'], {}, ['list-users'], False, False, 'not run: the hosting account carol is active'),
        (['resume-user', 'dave'], {'list-users': [answer('list_users_states'), users_answer(dave='active')],
                                   'resume-user': [answer('resume_user')]},
         ['list-users', 'resume-user', 'list-users'], False, True, None),
        (['resume-user', 'hank'], {'list-users': [answer('list_users_states'), users_answer(hank='active')],
                                   'resume-user': [answer('resume_user')]},
         ['list-users', 'resume-user', 'list-users'], False, True, None),
        # usermod refuses to unlock with exit status 0: valtoadm stops on
        # its message, and the task fails with the stop.
        (['resume-user', 'dave'], {'list-users': [answer('list_users_states')],
                                   'resume-user': [answer('resume_user_no_password')]},
         ['list-users', 'resume-user'], True, True, 'output.stderr.is_empty()'),
        (['set-quota', 'carol', '2048'], {}, ['list-users'], False, False,
         'not run: the block limits of carol are 2048 MiB already'),
        (['set-quota', 'carol', '1024'], {'set-quota': [answer('set_quota')]}, ['list-users', 'set-quota'], False,
         True, None),
        (['set-quota', 'dave', '2048'], {'set-quota': [answer('set_quota')]}, ['list-users', 'set-quota'], False,
         True, None),
        (['set-quota', 'carol', '0'], {'set-quota': [answer('set_quota_refused')]}, ['list-users', 'set-quota'], True,
         False, 'valtoadm refused the request: The quota must be a whole number'),
        (['remove-user', 'erin'], {'remove-user': [answer('remove_user')]}, ['list-users', 'remove-user'], False,
         True, None),
        (['remove-user', 'zoe'], {}, ['list-users', 'check'], False, False, 'not run: there is no hosting account zoe'),
        # A home left without its account: no removal takes it.
        (['remove-user', 'frank'], {}, ['list-users', 'check'], True, False,
         'there is no hosting account frank, but check finds what remove-user does not take:\n'
         'warn  leftover home /srv/ht/frank: there is no account frank, so setup-user frank stops on it; fix: '),
        # The rest of a removed home: remove-user finishes it, and refuses the name.
        (['remove-user', 'gina'], {'remove-user': [answer('remove_user_missing')]},
         ['list-users', 'check', 'remove-user'], False, True,
         'there is no account gina; remove-user finished what earlier removals left'),
        (['remove-user', 'gina'], {'remove-user': [answer('remove_user_missing_leftover_tree_mount')]},
         ['list-users', 'check', 'remove-user'], True, False, 'valtoadm stopped: ' + MOUNT_IN_TREE),
        # Without valtoadm's judgement, no judgement.
        (['suspend-user', 'carol'], {'list-users': [answer('not_root')]}, ['list-users'], True, False,
         'cannot judge the host: valtoadm list-users: valtoadm refused the request: Must be run as root.'),
        # Names valtoadm refuses are its to refuse.
        (['suspend-user', 'Carol'], {'suspend-user': [answer('refusal')]}, ['suspend-user'], True, False,
         'valtoadm refused the request'),
    ]

    def test_requests_are_judged_by_list_users(self):
        documented = set(yaml.safe_load(valtoadm.RETURN)) | {'changed', 'failed', 'msg', 'invocation'}
        for request, answers, calls, failed, changed, message in self.DECISIONS:
            with self.subTest(request=request, answers=sorted(answers), message=message):
                result = self.module(answers, request=request, password='pw' if request[0] == 'setup-user' else None)
                self.assertEqual([r['argv'][0] for r in self.runs()], calls)
                self.assertEqual((result.get('failed', False), result['changed']), (failed, changed), result.get('msg'))
                if message:
                    self.assertIn(message, result['msg'])
                self.assertEqual(set(result) - documented, set())

    def test_check_mode_runs_what_changes_nothing(self):
        result = self.module(check_mode=True, request=['reload-nginx'])
        self.assertEqual((result['changed'], self.runs()), (True, []))
        result = self.module(check_mode=True, request=['suspend-user', 'carol'])
        self.assertEqual(([r['argv'] for r in self.runs()], result['changed']), ([['list-users']], True))
        result = self.module(check_mode=True, request=['suspend-user', 'dave'])
        self.assertEqual((result['changed'], result['msg']), (False, 'not run: the hosting account dave is suspended '
                                                                     'already'))
        result = self.module({'check': [[0, 'ok    group ht\n', '']]}, check_mode=True, request=['check'])
        self.assertEqual(([r['argv'] for r in self.runs()], result['changed'], result['rows'][0]['item']),
                         ([['check']], False, 'group ht'))

    def test_export_tor_asks_where_the_home_is(self):
        with mock.patch.object(valtoadm, 'export_is_current', lambda place, dirname: place == ('/h', (1, 2))), \
                mock.patch.object(valtoadm, 'copy_place',
                                  lambda users, user: ('/h', (1, 2)) if valtoadm.account_named(users, user) else None):
            result = self.module(request=['export-tor', 'carol', 'blog'])
            self.assertEqual((result['changed'], result['msg'], [r['argv'] for r in self.runs()]),
                             (False, 'not run: /h/ht/blog/hostname is the host name of the onion service already',
                              [['list-users']]))
            self.module(request=['export-tor', 'zoe', 'blog'])
            self.assertEqual([r['argv'] for r in self.runs()], [['list-users'], ['export-tor', 'zoe', 'blog']])


class ReadsAccounts(unittest.TestCase):
    '''What the module takes from list-users' accounts and check's rows, as
    valtoadm prints them.'''

    def test_what_a_removal_left(self):
        rows = outcome_of('check_accounts')['rows']
        for name, homes, trees in (('frank', ['leftover home /srv/ht/frank'], []),
                                   ('gina', [], ['unfinished removal /srv/ht/.removing/gina.9']),
                                   ('carol', [], []), ('fran', [], []), ('gin', [], [])):
            with self.subTest(name):
                found = valtoadm.leftovers_of(rows, name)
                self.assertEqual(([r['item'] for r in found[0]], [r['item'] for r in found[1]]), (homes, trees))

    def test_a_fix_that_is_the_request(self):
        users = {u['name']: u for u in outcome_of('list_users_states')['users']}
        cases = [('hank', ['suspend-user', 'hank'], True), ('hank', ['resume-user', 'hank'], True),
                 ('hank', ['suspend-user', 'han'], False), ('erin', ['set-password', 'erin'], False),
                 ('erin', ['suspend-user', 'erin'], False), ('carol', ['suspend-user', 'carol'], False)]
        self.assertEqual([valtoadm.fixed_by(users[name], request) for name, request, _ in cases],
                         [fixed for _, _, fixed in cases])

    def test_block_limits_are_set_quotas(self):
        # The hard limit a tenth over the soft one, rounded up, in KiB.
        self.assertEqual([valtoadm.block_limits(m) for m in ('2048', '1', '1048576', '0', '01', '1048577', '-1', 'x')],
                         [(2097152, 2306868), (1024, 1127), (1073741824, 1181116007), None, None, None, None, None])
        quota = outcome_of('list_users_states')['users'][0]['quota']
        self.assertEqual((quota['blocks_soft_kib'], quota['blocks_hard_kib']), valtoadm.block_limits('2048'))

    def test_the_place_of_an_export_is_a_hosting_accounts_home(self):
        users = outcome_of('list_users_states')['users']
        entries = {'carol': mock.Mock(pw_dir='/srv/ht/carol', pw_gid=500), 'php-valto': mock.Mock(pw_uid=33)}
        with mock.patch.object(valtoadm.pwd, 'getpwnam', lambda name: entries[name]):
            self.assertEqual(valtoadm.copy_place(users, 'carol'), ('/srv/ht/carol', (33, 500)))
            self.assertIsNone(valtoadm.copy_place(users, 'zoe'))


class TellsAnExportIsCurrent(unittest.TestCase):
    '''export-tor need not run when the home holds the host name already as
    export-tor leaves it; anything else the user may have put there runs it.'''

    ONION = b'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz2345.onion\n'

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='valtoadm-export-')
        self.addCleanup(shutil.rmtree, self.tmp)
        keys = os.path.join(self.tmp, 'keys')
        os.makedirs(os.path.join(keys, 'blog'))
        self.home = os.path.join(self.tmp, 'ht', 'alice')
        self.place = (self.home, (os.getuid(), os.getgid()))
        self.site = os.path.join(self.home, 'ht', 'blog')
        os.makedirs(self.site)
        self.write(os.path.join(keys, 'blog', 'hostname'), self.ONION)
        self.copy = os.path.join(self.site, 'hostname')
        patcher = mock.patch.object(valtoadm, 'TOR_KEYS', keys)
        patcher.start()
        self.addCleanup(patcher.stop)

    def write(self, path, data, mode=0o440):
        with open(path, 'wb') as f:
            f.write(data)
        os.chmod(path, mode)

    def test_cases(self):
        elsewhere = os.path.join(self.tmp, 'elsewhere')
        os.makedirs(elsewhere)
        self.write(os.path.join(elsewhere, 'hostname'), self.ONION)
        cases = {
            'the same copy': (lambda: self.write(self.copy, self.ONION), True),
            'no copy': (lambda: None, False),
            'another host name': (lambda: self.write(self.copy, self.ONION.replace(b'a', b'b')), False),
            'mode 644': (lambda: self.write(self.copy, self.ONION, 0o644), False),
            'a link to a right copy': (lambda: os.symlink(os.path.join(elsewhere, 'hostname'), self.copy), False),
            'a hard link to it': (lambda: os.link(os.path.join(elsewhere, 'hostname'), self.copy), False),
            'a FIFO': (lambda: os.mkfifo(self.copy), False),
            'the site a link': (lambda: (shutil.rmtree(self.site), os.symlink(elsewhere, self.site)), False),
        }
        for name, (arrange, current) in cases.items():
            with self.subTest(name):
                if os.path.lexists(self.site) and not os.path.islink(self.site):
                    shutil.rmtree(self.site)
                elif os.path.islink(self.site):
                    os.unlink(self.site)
                os.makedirs(self.site)
                arrange()
                self.assertEqual(valtoadm.export_is_current(self.place, 'blog'), current)

    def test_another_owner_no_place_or_a_site_that_is_no_name(self):
        self.write(self.copy, self.ONION)
        self.assertTrue(valtoadm.export_is_current(self.place, 'blog'))
        self.assertFalse(valtoadm.export_is_current((self.home, (os.getuid(), os.getgid() + 1)), 'blog'))
        self.assertFalse(valtoadm.export_is_current(None, 'blog'))
        for site in ('../blog', 'Blog', ''):
            self.assertFalse(valtoadm.export_is_current(self.place, site))


if __name__ == '__main__':
    unittest.main()
