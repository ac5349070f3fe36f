# The fleet tests' record of a playbook run: every task's and handler's
# result per host, and the recap, as JSON in the file $FLEET_REPORT, beside
# the usual output. ansible-core 2.14 ships no JSON callback.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
name: fleet_report
type: aggregate
short_description: Writes each task's results and the recap to $FLEET_REPORT as JSON
description:
  - For the fleet tests of valtoadm.
requirements:
  - enabled in callbacks_enabled
'''

import json
import os

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'fleet_report'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []
        self.tasks = {}

    def v2_playbook_on_play_start(self, play):
        self.plays.append({'play': {'name': play.get_name()}, 'tasks': []})
        self.tasks = {}

    # Each result is filed under its own task (and handler), named without
    # the role's prefix: with hosts at different points, the linear
    # strategy announces a handler after its results, or not at all.
    def record(self, result, **status):
        task = result._task
        if task._uuid not in self.tasks:
            self.tasks[task._uuid] = {'task': {'name': task.name}, 'hosts': {}}
            self.plays[-1]['tasks'].append(self.tasks[task._uuid])
        # no_log results arrive censored already.
        entry = dict(result._result)
        entry.update(status)
        self.tasks[task._uuid]['hosts'][result._host.get_name()] = entry

    def v2_runner_on_ok(self, result):
        self.record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.record(result, failed=True)

    def v2_runner_on_skipped(self, result):
        self.record(result, skipped=True)

    def v2_runner_on_unreachable(self, result):
        self.record(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        recap = {host: stats.summarize(host) for host in sorted(stats.processed)}
        with open(os.environ['FLEET_REPORT'], 'w') as f:
            json.dump({'plays': self.plays, 'stats': recap}, f, default=str)
