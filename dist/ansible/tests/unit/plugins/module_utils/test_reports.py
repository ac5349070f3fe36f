"""Unit tests of the reading of valtoadm's output (module_utils/reports.py):
every case of the table of real reports (real_reports.py) read exactly as
the PHP library reads it (dist/php/tests/ReadsReportsTest.php), the places
of the stops between steps, check's rows."""

import os
import re
import unittest

from ansible_collections.valto.valtoadm.plugins.module_utils import reports
from ansible_collections.valto.valtoadm.tests.unit.real_reports import (
    CERTBOT, CHMOD, CHOWN, CHPASSWD, EDQUOTA, EXECUTE, MOUNT_IN_TREE, OK, OPENSSL, REPORTS, SETQUOTA, SYSTEMCTL,
    USERADD, USERDEL, USERMOD, outcome_of, rebuilt)

FAILED = 'assertion failed: output.status.success()'


def silent(tool):
    return (tool, OK, '', '')


ACCOUNT = [silent(USERADD), (CHPASSWD, OK, '', None), silent(CHOWN), silent(CHMOD), silent(EDQUOTA)]
CERTIFICATE = [(OPENSSL, OK, '', '-----\n'), silent(CHMOD), silent(CHOWN), silent(CHMOD), silent(CHOWN)]
# remove-user: usermod and chmod (the suspension), setquota, userdel.
REMOVAL = [silent(USERMOD), silent(CHMOD), silent(SETQUOTA), silent(USERDEL)]
WITHOUT_HOME = [REMOVAL[0], REMOVAL[2], REMOVAL[3]]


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
        result = reports.outcome('reload-tor', -9, 'status: exit code: 0\nstdout: Reloading', '')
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
            tools = [s['tool'] for s in reports.PLANS[subcommand]]
            for message, expected in stops.items():
                with self.subTest(subcommand=subcommand, message=message):
                    read = {}
                    for count in range(len(tools) + 1):
                        text = rebuilt([dict(tool=t, status=OK, stdout='', stderr='') for t in tools[:count]])
                        result = reports.outcome(subcommand, 101, text,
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
            result = reports.outcome('remove-user', 0, report * count, '')
            self.assertEqual((' '.join(os.path.basename(s['tool']) for s in result['steps']), result['ambiguous']),
                             (tools, False))
        for count in (1, 2):
            result = reports.outcome('remove-user', 0, report * count, '')
            self.assertEqual((result['failed'], result['steps']), (True, []))
            self.assertIn('cannot be read as the subcommand', result['msg'])

    def test_output_crowded_with_report_lines_is_read_in_linear_time(self):
        lines = 'status: exit code: 0\nstdout: \nstderr: x\n' * 20000
        stdout = 'status: exit code: 0\nstdout: \nstderr: %s\n' % lines + REPORTS['reload_nginx']['stdout']
        result = reports.outcome('resume-user', 0, stdout, '')
        self.assertEqual((result['ambiguous'], len(result['steps']), rebuilt(result['steps'])), (True, 2, stdout))
        self.assertEqual(result['steps'][0]['stderr'], 'status: exit code: 0\nstdout: \nstderr: x')



class KnowsTheSteps(unittest.TestCase):
    def test_each_step_is_a_tool_of_checks(self):
        # The tools by the paths that valtoadm itself states in check's rows.
        tools = {row['item'][len('tool '):] for row in outcome_of('check_ok')['rows']
                 if row['item'].startswith('tool ')}
        for subcommand, plan in reports.PLANS.items():
            with self.subTest(subcommand):
                self.assertEqual({step['tool'] for step in plan} - tools, set())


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
        rows, unparsed = reports.parse_check('ok    group ht\nokay then\nFAIL\n')
        self.assertEqual([row['item'] for row in rows], ['group ht'])
        self.assertEqual(unparsed, ['okay then', 'FAIL'])

    def test_only_a_line_feed_ends_a_row(self):
        # The host's text that check quotes is valid UTF-8 of any kind.
        for separator in ('\u2028', '\u2029', '\u0085', '\x1c', '\r'):
            with self.subTest(repr(separator)):
                line = 'warn  unit nginx: x' + separator + 'FAIL  group ht: forged; fix: y'
                rows, unparsed = reports.parse_check(line + '\n')
                self.assertEqual(([row['line'] for row in rows], unparsed), ([line], []))
                self.assertEqual(rows[0]['status'], 'warn')

