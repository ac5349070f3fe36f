# -*- coding: utf-8 -*-
# What the host can tell without running the request: whether it already is
# as the request would leave it, by valtoadm's own judgement of the hosting
# accounts (list-users, and check's rows for a name without an account) and
# by the files a copy or a certificate leaves, and whether a request carried
# out left its account as it should.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import pwd
import re
import stat

from ansible_collections.valto.valtoadm.plugins.module_utils.runner import Failed, ask

# valtoadm's rule of a user name (setup-user's, which every request on an
# account follows): 1 to 31 letters a to z. No query of valtoadm states it
# and its manual says it in words; the module needs it where its judgement
# would otherwise stand in for valtoadm's refusal of a name that can never
# be an account's, remove-user's above all. The unit tests hold it to
# valtoadm's own refusals in the table of real reports.
USERNAME = re.compile(r'[a-z]{1,31}\Z')

# What export-tor reads and leaves: the onion services' directory, the sites'
# directory of a home, the copy's owner and mode, and the most it copies.
# Neither list-users nor check names them by what they are: check lists the
# keys among its directories and the account among its accounts, and the
# host's layout declaration leaves the keys out (the tor instance's account
# owns them) and lists the account and the skeleton's ht/ without saying
# what export-tor does with them. valtoadm(8) states them, under export-tor
# and FILES. The unit tests hold the directory to check's row of it and to
# export-tor's own stop, the account to check's rows.
TOR_KEYS = '/var/lib/tor-instances/valto/keys'
SITES = 'ht'
PANEL_ACCOUNT = 'php-valto'
COPY_MODE = 0o440
HOST_NAME_LIMIT = 4096

# certbot's, not valtoadm's: where it keeps a domain's certificate and when
# it renews it (30 days before the end, its default); openssl by the path
# that check's tool rows give.
LIVE = '/etc/letsencrypt/live'
RENEW_BEFORE_SECONDS = 30 * 24 * 3600
OPENSSL = '/usr/bin/openssl'

# set-quota's rule of its argument and the limits it sets (valtoadm(8)), to
# compare list-users' limits with; the unit tests hold them to set-quota's
# refusal and to the limits list-users shows after it.
QUOTA_MEBIBYTES_MAX = 1048576

# The state each request leaves an account in, as list-users names it.
LEAVES = {'setup-user': 'active', 'suspend-user': 'suspended', 'resume-user': 'active'}


def account_named(users, name):
    return next((user for user in users if user['name'] == name), None)


def problems_of(user):
    return '\n'.join('- ' + problem for problem in user['problems'])


def fixed_by(user, request):
    """Whether check names the request itself as the fix of every fault of
    the account: a half-suspended one, for suspend-user or resume-user."""
    named = re.compile(r'(?<![\w-])valtoadm %s(?![\w-])' % re.escape(' '.join(request)))
    return bool(user['problems']) and all(named.search(p.rpartition('; fix: ')[2]) for p in user['problems'])


def leftovers_of(rows, name):
    """check's rows of what a removal of the name left: a home without its
    account (which only that name's setup-user stops on and no remove-user
    takes), and the rest of a removed home (which remove-user finishes)."""
    homes = [row for row in rows if row['item'].startswith('leftover home ') and row['item'].endswith('/' + name)]
    trees = [row for row in rows if row['item'].startswith('unfinished removal ')
             and row['item'].rpartition('/')[2].split('.')[0] == name]
    return homes, trees


def block_limits(mebibytes):
    """The block limits set-quota sets, in KiB: the soft limit, and the hard
    one a tenth over it, rounded up; None for a quota valtoadm refuses."""
    if not re.match(r'[1-9][0-9]{0,6}\Z', mebibytes) or int(mebibytes) > QUOTA_MEBIBYTES_MAX:
        return None
    soft = int(mebibytes) * 1024
    return soft, soft + (soft + 9) // 10


def judge_account(module, executable, request):
    """For a request on a hosting account, from list-users (and check's rows
    for a name without an account): why it need not run, or None; raises
    Failed where it cannot leave the account as asked."""
    subcommand, name = request[0], request[1] if len(request) > 1 else ''
    if not USERNAME.match(name):
        return None  # valtoadm refuses it
    user = account_named(ask(module, executable, 'list-users'), name)
    if subcommand == 'remove-user':
        return None if user else judge_removed(module, executable, name)
    if user is None:
        return None
    wanted = LEAVES.get(subcommand)
    if subcommand == 'set-quota':
        limits = block_limits(request[2]) if len(request) > 2 else None
        quota = user['quota']
        if limits and quota and (quota['blocks_soft_kib'], quota['blocks_hard_kib']) == limits:
            return 'the block limits of %s are %s MiB already' % (name, request[2])
    elif user['state'] == 'incomplete' and not fixed_by(user, request[:2]):
        raise Failed('the hosting account %s is incomplete, as check finds it:\n%s' % (name, problems_of(user)),
                     account=user)
    elif subcommand == 'setup-user' and user['state'] != 'incomplete':
        return 'the hosting account %s exists already%s' % (name, ' (suspended)' if user['state'] == 'suspended'
                                                            else '')
    elif wanted and user['state'] == wanted:
        return 'the hosting account %s is %s already' % (name, wanted)
    return None


def judge_removed(module, executable, name):
    """remove-user of a name without a hosting account: done, unless check
    finds a home of that name left, or the rest of its removed home."""
    homes, trees = leftovers_of(ask(module, executable, 'check'), name)
    if homes:
        raise Failed('there is no hosting account %s, but check finds what remove-user does not take:\n%s'
                     % (name, '\n'.join(row['line'] for row in homes)), leftovers=[row['line'] for row in homes])
    if trees:
        return None  # remove-user finishes them, then refuses the name
    return 'there is no hosting account %s' % name


def verify(module, executable, request, result):
    """After a request carried out: list-users' judgement of the account it
    was to leave in a state; fails the result where it is not in it."""
    wanted = LEAVES.get(request[0])
    if not wanted or result['failed']:
        return
    name = request[1]
    user = account_named(ask(module, executable, 'list-users'), name)
    result['account'] = user
    if user is None:
        result.update(failed=True, msg='valtoadm %s carried the request out, but list-users has no hosting '
                                       'account %s' % (' '.join(request), name))
    elif user['state'] != wanted:
        result.update(failed=True, msg='valtoadm %s carried the request out, but the hosting account %s is %s, as '
                                       'check finds it:\n%s' % (' '.join(request), name, user['state'],
                                                                problems_of(user)))


def finished_removal(request, result):
    """remove-user of a name without an account finishes what earlier
    removals left (the rest of its removed home, say), and then refuses the
    name: what remove-user is for is done."""
    if request[0] == 'remove-user' and result['refused'] == 'The user does not exist.':
        result.update(refused=None, failed=False, changed=True,
                      msg='there is no account %s; remove-user finished what earlier removals left' % request[1])


def one_name(text):
    """Whether a request's dirname or domain names one entry of a directory,
    as the module's own reads below put it into a path. Whether valtoadm
    takes it is valtoadm's to say: it refuses the others before it runs
    anything, and no file that valtoadm leaves has such a name."""
    return text not in ('', '.', '..') and '/' not in text and '\0' not in text


def open_nofollow(path):
    """A descriptor of the file at the absolute path, no link followed on
    the way (the hosting user owns the directories below the home, and the tor
    account those below its instance), or None."""
    parts = [part for part in path.split('/') if part]
    directory = os.open('/', os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in parts[:-1]:
            below = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
            os.close(directory)
            directory = below
        # Never wait on a FIFO planted at the name.
        return os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY,
                       dir_fd=directory)
    except OSError:
        return None
    finally:
        os.close(directory)


def read_regular(path, want=None):
    """The bytes of a regular file (at most the host name limit) or None;
    with want, only if its owner, group, mode and link count are those."""
    fd = open_nofollow(path)
    if fd is None:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > HOST_NAME_LIMIT:
            return None
        if want and (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), info.st_nlink) != want:
            return None
        return os.read(fd, HOST_NAME_LIMIT + 1)
    finally:
        os.close(fd)


def copy_place(users, user):
    """Where export-tor puts its copy for a hosting account that list-users
    names, and the owner it gives it: the account's home and primary group
    (those of a hosting account are valtoadm's homes and group), the panel's
    account; None otherwise."""
    if not account_named(users, user):
        return None
    try:
        entry, panel = pwd.getpwnam(user), pwd.getpwnam(PANEL_ACCOUNT)
    except KeyError:
        return None
    return entry.pw_dir, (panel.pw_uid, entry.pw_gid)


def export_is_current(place, dirname):
    """Whether the home already holds the onion service's host name as
    export-tor leaves it: the panel's account and the hosting group, mode
    440, a single link."""
    if not (place and one_name(dirname)):
        return False
    home, owner = place
    source = read_regular('%s/%s/hostname' % (TOR_KEYS, dirname))
    copy = read_regular('%s/%s/%s/hostname' % (home, SITES, dirname), owner + (COPY_MODE, 1))
    return source is not None and source == copy


def certificate_current(module, domain):
    """Whether certbot holds a certificate for the domain that is not due
    for renewal (certbot renews 30 days before the end by default). certbot
    then keeps it where prepare-host's settings are in cli.ini, and asks
    what to do elsewhere, where with no answer on standard input le-install
    fails."""
    if not one_name(domain):
        return False
    certificate = '%s/%s/cert.pem' % (LIVE, domain)
    if not os.path.isfile(certificate):
        return False
    rc, _, _ = module.run_command([OPENSSL, 'x509', '-checkend', str(RENEW_BEFORE_SECONDS), '-noout',
                                   '-in', certificate], check_rc=False, expand_user_and_vars=False)
    return rc == 0


def already_done(module, executable, request):
    """Why the request need not run (the host is as it would leave it), None
    when it must run; raises Failed where it cannot leave the host so."""
    subcommand = request[0]
    if subcommand in ('setup-user', 'remove-user', 'suspend-user', 'resume-user', 'set-quota'):
        return judge_account(module, executable, request)
    if subcommand == 'export-tor' and len(request) > 2 and USERNAME.match(request[1]):
        place = copy_place(ask(module, executable, 'list-users'), request[1])
        if export_is_current(place, request[2]):
            return '%s/%s/%s/hostname is the host name of the onion service already' % (place[0], SITES, request[2])
    if subcommand == 'le-install' and len(request) > 1 and certificate_current(module, request[1]):
        return 'the certificate of %s is not yet due for renewal' % request[1]
    return None
