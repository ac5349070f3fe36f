"""Unit tests of the running of valtoadm (module_utils/runner.py): the
argument vector and standard input of a request, and the shapes of a
request that are refused before anything runs."""

import unittest

from ansible_collections.valto.valtoadm.plugins.module_utils import runner


class BuildsTheCommand(unittest.TestCase):
    def command(self, argv, password=None, executable='/usr/sbin/valtoadm'):
        return runner.command_of(dict(request=argv, password=password, executable=executable))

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
