"""Unit tests of the module valtoadm: its documentation against its options
and results, and main() as Ansible runs it, against a stand-in for
valtoadm that answers with real output of the table of reports
(real_reports.py)."""

import contextlib
import io
import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

import yaml

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.valto.valtoadm.plugins.module_utils import judgement
from ansible_collections.valto.valtoadm.plugins.modules import valtoadm
from ansible_collections.valto.valtoadm.tests.unit.real_reports import (
    CHPASSWD, MOUNT_IN_TREE, REPORTS, answer, outcome_of)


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
        (['remove-user', 'zoe'], {'check': [[0, 'ok    group ht\nnot a row\n', '']]}, ['list-users', 'check'], True,
         False, "cannot judge the host: valtoadm check printed a line that is no row: 'not a row'"),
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
        with mock.patch.object(judgement, 'export_is_current', lambda place, dirname: place == ('/h', (1, 2))), \
                mock.patch.object(judgement, 'copy_place',
                                  lambda users, user: ('/h', (1, 2)) if judgement.account_named(users, user) else None):
            result = self.module(request=['export-tor', 'carol', 'blog'])
            self.assertEqual((result['changed'], result['msg'], [r['argv'] for r in self.runs()]),
                             (False, 'not run: /h/ht/blog/hostname is the host name of the onion service already',
                              [['list-users']]))
            self.module(request=['export-tor', 'zoe', 'blog'])
            self.assertEqual([r['argv'] for r in self.runs()], [['list-users'], ['export-tor', 'zoe', 'blog']])

