#!/usr/bin/python3
"""results.py REPORT QUERY...: answers from the JSON report of an
ansible-playbook run (callback/fleet_report.py), for what the fleet tests
check from the outside: the recap, and which tasks ran and how (what the
tasks returned, the collection's integration targets check in the run).

  stats HOST             ok=N changed=N failures=N unreachable=N
  status HOST TASK       changed, ok, failed, skipped, or absent when the
                         task did not run on HOST
  changed HOST           the names of the tasks that changed on HOST, one a line

Task names are unique in the playbook and its role; handlers count as tasks.
"""
import json
import sys


def results(report, host, task):
    found = [t['hosts'][host] for play in report['plays'] for t in play['tasks']
             if t['task']['name'] == task and host in t['hosts']]
    if len(found) > 1:
        sys.exit('task %r ran %d times on %s' % (task, len(found), host))
    return found[0] if found else None


def status(result):
    if result is None:
        return 'absent'
    if result.get('failed'):
        return 'failed'
    if result.get('skipped'):
        return 'skipped'
    return 'changed' if result.get('changed') else 'ok'


def main(path, query, *args):
    try:
        with open(path) as f:
            report = json.load(f)
    except (OSError, ValueError) as error:
        sys.exit('no report of the run in %s: %s' % (path, error))
    if query == 'stats':
        s = report['stats'].get(args[0], {})
        print(' '.join('%s=%d' % (k, s.get(k, 0)) for k in ('ok', 'changed', 'failures', 'unreachable')))
    elif query == 'status':
        print(status(results(report, args[0], args[1])))
    elif query == 'changed':
        for play in report['plays']:
            for t in play['tasks']:
                if status(t['hosts'].get(args[0])) == 'changed':
                    print(t['task']['name'])
    else:
        sys.exit('unknown query %s' % query)


if __name__ == '__main__':
    main(*sys.argv[1:])
