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
CERTBOT, CHPASSWD = '/usr/bin/certbot', '/usr/sbin/chpasswd'

# name: (failed, changed, refused, fatal, the source file of fatal_location,
#        steps as (tool, status, stdout, stderr))
EXPECTED = {
    'reload_nginx': (False, True, None, None, None, [(SYSTEMCTL, OK, '', '')]),
    'setup_user': (False, True, None, None, None, [
        ('/usr/sbin/useradd', OK, '', ''), (CHPASSWD, OK, '', None), (CHOWN, OK, '', ''), (CHMOD, OK, '', ''),
        ('/usr/sbin/edquota', OK, '', '')]),
    'setup_user_exists': (True, True, None, 'assertion failed: output.status.success()',
                          'src/ops/accounts.cpp',
                          [('/usr/sbin/useradd', 'exit code: 9', '', "useradd: user 'carol' already exists\n")]),
    'set_password': (False, True, None, None, None, [(CHPASSWD, OK, '', None)]),
    'set_password_empty': (True, True, None, 'chpasswd did not succeed: exit code: 1', 'src/ops/accounts.cpp',
                           [(CHPASSWD, 'exit code: 1', '', None)]),
    'refusal': (True, False, 'The username must be composed only of lowercase letters.', None, None, []),
    'not_root': (True, False, 'Must be run as root.', None, None, []),
    'unknown_subcommand': (True, False, "This subcommand doesn't exists.", None, None, []),
    'missing_argument': (True, False, None, 'missing argument 3: 3 arguments present', 'src/ops/arguments.cpp', []),
    'export_tor_missing_source': (
        True, False, None,
        'onion service host name /var/lib/tor-instances/valto/keys/shop/hostname: missing; fix: give the service '
        'a HiddenServiceDir /var/lib/tor-instances/valto/keys/shop line and a HiddenServicePort line in '
        '/etc/tor/instances/valto/torrc, then valtoadm reload-tor', 'src/ops/onion_export.cpp', []),
    'gemini_new_certificate': (False, True, None, None, None, [
        (OPENSSL, OK, '', '-----\n'), (CHMOD, OK, '', ''), (CHOWN, OK, '', ''), (CHMOD, OK, '', ''),
        (CHOWN, OK, '', '')]),
    'reload_twins_stopped': (True, True, None, 'assertion failed: output.status.success()',
                             'src/ops/services.cpp',
                             [(SYSTEMCTL, 'exit code: 1', '', 'twins.service is not active, cannot reload.\n')]),
    'le_install_killed': (True, True, None, 'assertion failed: output.status.success()', 'src/ops/web_cert.cpp',
                          [(CERTBOT, 'signal: 9', '', '')]),
    'remove_user': (False, True, None, None, None, [(CHMOD, OK, '', ''), ('/usr/sbin/setquota', OK, '', ''),
                                                     ('/usr/sbin/userdel', OK, '', '')]),
    'remove_user_missing': (True, False, 'The user does not exist.', None, None, []),
}


def subcommand_of(name):
    return REPORTS[name]['argv'][0]


def outcome_of(name):
    report = REPORTS[name]
    return valtoadm.outcome(subcommand_of(name), report['exit_status'], report['stdout'], report['stderr'])


def location_in(source):
    """A stop's location in that source file: file, line and column."""
    return None if source is None else re.compile(r'%s:\d+:\d+\Z' % re.escape(source))


class ReadsRealOutput(unittest.TestCase):
    def test_table_of_requests(self):
        for name, (failed, changed, refused, fatal, source, steps) in EXPECTED.items():
            with self.subTest(name):
                result = outcome_of(name)
                self.assertEqual((result['failed'], result['changed']), (failed, changed))
                self.assertEqual((result['refused'], result['fatal']), (refused, fatal))
                if source is None:
                    self.assertIsNone(result['fatal_location'])
                else:
                    self.assertRegex(result['fatal_location'], location_in(source))
                    self.assertTrue(REPORTS[name]['stderr'].endswith(' [%s]\n' % result['fatal_location']))
                self.assertEqual([(s['tool'], s['status'], s['stdout'], s['stderr']) for s in result['steps']], steps)
                self.assertEqual(result['unparsed'], [])
                self.assertEqual(result['rc'], REPORTS[name]['exit_status'])
                if failed:
                    self.assertIn(refused or fatal or 'valtoadm', result['msg'])

    def test_every_case_of_the_table_fails_the_task_as_it_ended(self):
        # The table is shared with the PHP library's tests: whatever a case
        # holds (hostile tool output, sudo's own refusals), the task fails
        # exactly when valtoadm did not carry the request out.
        for name, report in REPORTS.items():
            with self.subTest(name):
                result = outcome_of(name)
                refused = report['exit_status'] == 0 and report['stdout'] == '' and \
                    report['stderr'].startswith('error: ')
                self.assertEqual(result['failed'], report['exit_status'] != 0 or refused)
                self.assertEqual(result['refused'] is not None, refused)
                self.assertEqual(result['fatal'] is not None, report['exit_status'] == 101)

    def test_tool_output_of_several_lines_is_whole(self):
        # certbot's stdout has blank lines and ends with one; its stderr ends
        # with a line feed of its own before the report's.
        for name, status in (('le_install', OK), ('le_install_not_due', 'exit code: 1')):
            with self.subTest(name):
                result = outcome_of(name)
                report = REPORTS[name]['stdout']
                [certbot] = result['steps']
                self.assertEqual((certbot['tool'], certbot['status']), (CERTBOT, status))
                self.assertEqual(report, 'status: %s\nstdout: %s\nstderr: %s\n'
                                 % (status, certbot['stdout'], certbot['stderr']))
                self.assertIn('\n\n', certbot['stdout'])
                self.assertTrue(certbot['stderr'].startswith('Saving debug log to /var/log/letsencrypt/'))
                self.assertTrue(certbot['stderr'].endswith('\n'))

    def test_status_is_split_into_exit_code_and_signal(self):
        self.assertEqual([(s['exit_code'], s['signal']) for s in outcome_of('le_install_killed')['steps']], [(None, 9)])
        self.assertEqual([(s['exit_code'], s['signal']) for s in outcome_of('setup_user_exists')['steps']], [(9, None)])
        self.assertEqual(outcome_of('set_password_empty')['steps'][0]['exit_code'], 1)

    def test_a_report_cut_short_keeps_what_was_printed(self):
        result = valtoadm.outcome('reload-tor', -9, 'status: exit code: 0\nstdout: Reloading', '')
        self.assertEqual(result['steps'][0]['stdout'], 'Reloading')
        self.assertEqual(result['steps'][0]['stderr'], None)
        self.assertEqual((result['failed'], result['msg']), (True, 'valtoadm was ended by signal 9'))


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
with open(os.environ['STANDIN_RECORD'], 'a') as f:
    f.write(json.dumps({'argv': sys.argv[1:], 'stdin': sys.stdin.read()}) + '\\n')
sys.stdout.write(os.environ.get('STANDIN_STDOUT', ''))
sys.stderr.write(os.environ.get('STANDIN_STDERR', ''))
sys.exit(int(os.environ.get('STANDIN_RC', '0')))
'''


class RunsTheModule(unittest.TestCase):
    """main() as Ansible runs it, with a stand-in for valtoadm that records
    its arguments and standard input."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='valtoadm-module-')
        self.addCleanup(shutil.rmtree, self.tmp)
        self.standin = os.path.join(self.tmp, 'valtoadm')
        with open(self.standin, 'w') as f:
            f.write(STANDIN)
        os.chmod(self.standin, 0o755)
        self.record = os.path.join(self.tmp, 'record')
        env = {'STANDIN_RECORD': self.record, 'STANDIN_STDOUT': 'status: exit code: 0\nstdout: \nstderr: \n',
               'HOME': '/home-of-the-module'}
        # The module logs its invocation to the system log; not from a test.
        for patcher in (mock.patch.dict(os.environ, env),
                        mock.patch.object(basic.AnsibleModule, '_log_invocation', lambda self: None)):
            patcher.start()
            self.addCleanup(patcher.stop)

    def module(self, check_mode=False, **args):
        args.setdefault('executable', self.standin)
        args['_ansible_check_mode'] = check_mode
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(SystemExit):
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
        result = self.module(request=['setup-user', 'alice'], password=odd)
        self.assertEqual(self.runs(), [{'argv': ['setup-user', 'alice', odd], 'stdin': ''}])
        self.assertEqual(result['cmd'], [self.standin, 'setup-user', 'alice', '********'])
        self.assertNotIn(odd, json.dumps(result))
        self.module(request=['export-tor', '~alice', '$HOME'])
        self.assertEqual(self.runs()[1]['argv'], ['export-tor', '~alice', '$HOME'])

    def test_set_password_sends_it_on_standard_input_alone(self):
        with mock.patch.dict(os.environ, {'STANDIN_STDOUT': 'sent username:password to chpasswd\n'
                                                            'chpasswd responded with:\n'}):
            result = self.module(request=['set-password', 'alice'], password='new $HOME pass')
        self.assertEqual(self.runs(), [{'argv': ['set-password', 'alice'], 'stdin': 'new $HOME pass\n'}])
        self.assertEqual((result['changed'], result.get('failed', False)), (True, False))
        self.assertEqual([s['tool'] for s in result['steps']], [CHPASSWD])

    def test_refusal_and_fatal_stop_fail_the_task(self):
        cases = [(REPORTS['refusal'], 'x', r'valtoadm refused the request: The username must be composed only of '
                                           r'lowercase letters\.\Z', False),
                 (REPORTS['reload_twins_stopped'], None, r'valtoadm stopped: assertion failed: '
                                                         r'output\.status\.success\(\) \[src/ops/services\.cpp:\d+:\d+\]\Z',
                  True)]
        for report, password, message, changed in cases:
            with self.subTest(message), mock.patch.dict(os.environ, {
                    'STANDIN_STDOUT': report['stdout'], 'STANDIN_STDERR': report['stderr'],
                    'STANDIN_RC': str(report['exit_status'])}):
                result = self.module(request=report['argv'][:2], password=password)
                self.assertEqual((result['failed'], result['changed']), (True, changed))
                self.assertRegex(result['msg'], message)

    def test_check_mode_runs_check_alone(self):
        result = self.module(check_mode=True, request=['reload-nginx'])
        self.assertEqual((result['changed'], self.runs()), (True, []))
        with mock.patch.dict(os.environ, {'STANDIN_STDOUT': 'ok    group ht\n'}):
            result = self.module(check_mode=True, request=['check'])
        self.assertEqual(([r['argv'] for r in self.runs()], result['changed'], result['rows'][0]['item']),
                         ([['check']], False, 'group ht'))

    def test_requests_the_host_shows_done_are_not_run(self):
        cases = [('hosting', ['setup-user', 'alice'], 'secret', False, 'the hosting account alice exists already'),
                 ('missing', ['remove-user', 'alice'], None, False, 'there is no account alice'),
                 ('other', ['setup-user', 'alice'], 'secret', True, 'an account alice exists and is not a hosting'),
                 ('other', ['remove-user', 'alice'], None, None, None),
                 ('missing', ['setup-user', 'alice'], 'secret', None, None),
                 ('hosting', ['remove-user', 'alice'], None, None, None)]
        for kind, argv, password, failed, message in cases:
            with self.subTest(kind=kind, argv=argv), mock.patch.object(valtoadm, 'account_kind', lambda name: kind):
                before = len(self.runs())
                result = self.module(request=argv, password=password)
                ran = len(self.runs()) > before
                if message is None:
                    self.assertTrue(ran)
                    continue
                self.assertFalse(ran)
                self.assertEqual((result.get('failed', False), result['changed']), (failed, False))
                self.assertIn(message, result['msg'])


class TellsAnExportIsCurrent(unittest.TestCase):
    """export-tor need not run when the home holds the host name already as
    export-tor leaves it; anything else the user may have put there runs it."""

    ONION = b'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz2345.onion\n'

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='valtoadm-export-')
        self.addCleanup(shutil.rmtree, self.tmp)
        keys, homes = os.path.join(self.tmp, 'keys'), os.path.join(self.tmp, 'ht')
        os.makedirs(os.path.join(keys, 'blog'))
        self.site = os.path.join(homes, 'alice', 'ht', 'blog')
        os.makedirs(self.site)
        self.write(os.path.join(keys, 'blog', 'hostname'), self.ONION)
        self.copy = os.path.join(self.site, 'hostname')
        for name, value in (('TOR_KEYS', keys), ('HOMES', homes),
                            ('export_owner', lambda: (os.getuid(), os.getgid()))):
            patcher = mock.patch.object(valtoadm, name, value)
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
                self.assertEqual(valtoadm.export_is_current('alice', 'blog'), current)

    def test_names_that_are_no_user_or_site(self):
        self.write(self.copy, self.ONION)
        self.assertTrue(valtoadm.export_is_current('alice', 'blog'))
        for user, site in (('..', 'blog'), ('alice', '../blog'), ('Alice', 'blog')):
            self.assertFalse(valtoadm.export_is_current(user, site))


if __name__ == '__main__':
    unittest.main()
