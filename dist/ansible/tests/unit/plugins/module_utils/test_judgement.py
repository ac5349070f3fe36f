"""Unit tests of what the module tells from the host without running the
request (module_utils/judgement.py): what it takes from list-users'
accounts and check's rows as valtoadm printed them (the table of real
reports, real_reports.py), what it keeps of valtoadm's layout and rules
held to that table, the copy of an onion service's host name that
export-tor leaves, and a certificate certbot holds."""

import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from ansible_collections.valto.valtoadm.plugins.module_utils import judgement
from ansible_collections.valto.valtoadm.tests.unit.real_reports import REPORTS, outcome_of


class ReadsAccounts(unittest.TestCase):
    '''What the module takes from list-users' accounts and check's rows, as
    valtoadm prints them.'''

    def test_what_a_removal_left(self):
        rows = outcome_of('check_accounts')['rows']
        for name, homes, trees in (('frank', ['leftover home /srv/ht/frank'], []),
                                   ('gina', [], ['unfinished removal /srv/ht/.removing/gina.9']),
                                   ('carol', [], []), ('fran', [], []), ('gin', [], [])):
            with self.subTest(name):
                found = judgement.leftovers_of(rows, name)
                self.assertEqual(([r['item'] for r in found[0]], [r['item'] for r in found[1]]), (homes, trees))

    def test_a_fix_that_is_the_request(self):
        users = {u['name']: u for u in outcome_of('list_users_states')['users']}
        cases = [('hank', ['suspend-user', 'hank'], True), ('hank', ['resume-user', 'hank'], True),
                 ('hank', ['suspend-user', 'han'], False), ('erin', ['set-password', 'erin'], False),
                 ('erin', ['suspend-user', 'erin'], False), ('carol', ['suspend-user', 'carol'], False)]
        self.assertEqual([judgement.fixed_by(users[name], request) for name, request, _ in cases],
                         [fixed for _, _, fixed in cases])

    def test_block_limits_are_set_quotas(self):
        # The hard limit a tenth over the soft one, rounded up, in KiB.
        self.assertEqual([judgement.block_limits(m) for m in ('2048', '1', '1048576', '0', '01', '1048577', '-1', 'x')],
                         [(2097152, 2306868), (1024, 1127), (1073741824, 1181116007), None, None, None, None, None])
        quota = outcome_of('list_users_states')['users'][0]['quota']
        self.assertEqual((quota['blocks_soft_kib'], quota['blocks_hard_kib']), judgement.block_limits('2048'))

    def test_the_place_of_an_export_is_a_hosting_accounts_home(self):
        users = outcome_of('list_users_states')['users']
        entries = {'carol': mock.Mock(pw_dir='/srv/ht/carol', pw_gid=500), 'php-valto': mock.Mock(pw_uid=33)}
        with mock.patch.object(judgement.pwd, 'getpwnam', lambda name: entries[name]):
            self.assertEqual(judgement.copy_place(users, 'carol'), ('/srv/ht/carol', (33, 500)))
            self.assertIsNone(judgement.copy_place(users, 'zoe'))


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
        patcher = mock.patch.object(judgement, 'TOR_KEYS', keys)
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
                self.assertEqual(judgement.export_is_current(self.place, 'blog'), current)

    def test_another_owner_no_place_or_a_site_that_is_no_name(self):
        self.write(self.copy, self.ONION)
        self.assertTrue(judgement.export_is_current(self.place, 'blog'))
        self.assertFalse(judgement.export_is_current((self.home, (os.getuid(), os.getgid() + 1)), 'blog'))
        self.assertFalse(judgement.export_is_current(None, 'blog'))
        for site in ('../blog', 'Blog', ''):
            self.assertFalse(judgement.export_is_current(self.place, site))

    def test_a_dirname_is_any_name_of_one_entry(self):
        # valtoadm takes a dirname of any length; one that climbs out of the
        # directories never gets to the files beside them.
        long = 'b' * 40
        os.makedirs(os.path.join(self.tmp, 'keys', long))
        os.makedirs(os.path.join(self.home, 'ht', long))
        for path in (os.path.join(self.tmp, 'keys', long, 'hostname'), os.path.join(self.home, 'ht', long, 'hostname'),
                     os.path.join(self.tmp, 'hostname'), os.path.join(self.home, 'hostname')):
            self.write(path, self.ONION)
        self.assertTrue(judgement.export_is_current(self.place, long))
        self.assertFalse(judgement.export_is_current(self.place, '..'))


class HoldsWhatItKeepsToValtoadm(unittest.TestCase):
    '''What the module keeps of valtoadm's layout and rules, which no query
    states, is what valtoadm itself printed in the table.'''

    def test_the_onion_keys_are_where_export_tor_and_check_say(self):
        self.assertIn(' %s/shop/hostname: missing;' % judgement.TOR_KEYS,
                      REPORTS['export_tor_missing_source']['stderr'])
        items = [row['item'] for row in outcome_of('check_ok')['rows']]
        self.assertIn('directory %s/' % judgement.TOR_KEYS, items)

    def test_the_panel_account_and_openssl_are_checks(self):
        items = [row['item'] for row in outcome_of('check_ok')['rows']]
        self.assertIn('account ' + judgement.PANEL_ACCOUNT, items)
        self.assertIn('tool ' + judgement.OPENSSL, items)

    def test_the_user_names_valtoadm_refuses(self):
        accounts = ('setup-user', 'set-password', 'remove-user', 'suspend-user', 'resume-user', 'set-quota',
                    'export-tor')
        judged = {name: report for name, report in REPORTS.items() if report['argv'][0] in accounts and
                  len(report['argv']) > 1 and not report['stderr'].startswith('sudo: ')}
        self.assertIn('refusal', judged)
        for name, report in judged.items():
            with self.subTest(name):
                refused = report['stderr'] == 'error: The username must be composed only of lowercase letters.\n'
                self.assertEqual(bool(judgement.USERNAME.match(report['argv'][1])), not refused)

    def test_set_quotas_refused_argument(self):
        self.assertEqual(REPORTS['set_quota_refused']['stderr'][:len('error: The quota')], 'error: The quota')
        self.assertIsNone(judgement.block_limits(REPORTS['set_quota_refused']['argv'][2]))


class TellsACertificateIsDue(unittest.TestCase):
    '''le-install need not run while certbot holds a certificate for the
    domain that is not due for renewal, read by openssl.'''

    class Module(object):
        def run_command(self, argv, check_rc, expand_user_and_vars):
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=False)
            return done.returncode, done.stdout, done.stderr

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='valtoadm-live-')
        self.addCleanup(shutil.rmtree, self.tmp)
        self.live = os.path.join(self.tmp, 'live')
        patcher = mock.patch.object(judgement, 'LIVE', self.live)
        patcher.start()
        self.addCleanup(patcher.stop)

    def certificate(self, directory, days):
        os.makedirs(directory)
        subprocess.run([judgement.OPENSSL, 'req', '-x509', '-newkey', 'ed25519', '-nodes', '-subj', '/CN=x',
                        '-days', str(days), '-keyout', os.path.join(directory, 'privkey.pem'),
                        '-out', os.path.join(directory, 'cert.pem')], capture_output=True, check=True)

    def test_cases(self):
        self.certificate(os.path.join(self.live, 'www.example'), 60)
        self.certificate(os.path.join(self.live, 'due.example'), 10)
        self.certificate(os.path.join(self.tmp, 'beside'), 60)
        cases = [('www.example', True), ('due.example', False), ('none.example', False), ('../beside', False),
                 ('..', False), ('', False)]
        self.assertEqual([(domain, judgement.certificate_current(self.Module(), domain)) for domain, _ in cases],
                         cases)

