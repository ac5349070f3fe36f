#!/bin/bash
# set-quota and list-users through the panel on a live host, with the real
# setquota on /srv/ht's quota image: the limits set-quota writes into the
# quota file, as repquota reads them, with the account's inode limits kept,
# and, where the kernel enforces quotas, a write past the new hard limit
# failing; then list-users' document and check's rows saying the same of a
# whole, a suspended, a half-suspended and two half-made accounts, made
# with the real tools as killed requests leave them, and again once check's
# fixes are followed.
# shellcheck disable=SC2154 # panel() sets the p_ variables
source "$(dirname "$0")/lib.sh"

box=$(box_name states)
provision "$box"
panel_up "$box"

# limits NAME: the account's block and inode limits in the quota file.
limits() {
  inbox "$box" repquota -u -v -O csv /srv/ht | awk -F, -v name="$1" '$1 == name { print $5, $6, $9, $10 }'
}

panel "$box" setup-user alice "pass word"
expect_eq "setup-user alice: status" 0 "$p_status"
prototype=$(limits valto-quota)
expect_eq "alice's limits, valto-quota's" "$prototype" "$(limits alice)"

case_ "set-quota"
# MEBIBYTES|BLOCK LIMITS (KiB, the hard one a tenth over, rounded up)
while IFS='|' read -r mebibytes blocks; do
  panel "$box" set-quota alice "$mebibytes"
  expect_eq "set-quota alice $mebibytes: status" 0 "$p_status"
  expect_eq "set-quota alice $mebibytes: stdout" "$QUIET_OK" "$p_stdout"
  expect_eq "set-quota alice $mebibytes: stderr" "" "$p_stderr"
  expect_eq "set-quota alice $mebibytes: limits, the inode ones kept" "$blocks ${prototype#* * }" "$(limits alice)"
done <<'TABLE'
2048|2097152 2306868
1|1024 1127
1048576|1073741824 1181116007
TABLE

case_ "set-quota keeps inode limits of the account's own"
inbox "$box" setquota -u alice 0 0 100 200 /srv/ht
panel "$box" set-quota alice 10
expect_eq "status" 0 "$p_status"
expect_eq "limits" "10240 11264 100 200" "$(limits alice)"

case_ "set-quota refused"
while IFS='|' read -r args refusal; do
  read -r -a argv <<< "$args"
  panel "$box" set-quota "${argv[@]}"
  expect_eq "set-quota $args: status" 0 "$p_status"
  expect_eq "set-quota $args: refusal" "error: $refusal"$'\n' "$p_stderr"
  expect_eq "set-quota $args: stdout" "" "$p_stdout"
done <<'TABLE'
alice 2000000|The quota must be a whole number of mebibytes from 1 to 1048576.
root 5|The user is not a hosting account.
nosuchuser 5|The user does not exist.
TABLE
expect_sudo_denies "$box" <<'LIST'
no mebibytes|set-quota alice 0
a sign|set-quota alice -5
an argument more|set-quota alice 5 6
LIST
expect_eq "limits after the refusals" "10240 11264 100 200" "$(limits alice)"

# The kernels of some machines keep the limits without counting any usage
# (no quota format support): there quotaon fails and nothing can exceed a
# limit. Where it succeeds, a write past the hard limit must fail.
case_ "the kernel enforces the new hard limit"
if inbox "$box" quotaon -pu /srv/ht | grep -q ' is on$' || why=$(inbox "$box" quotaon -u /srv/ht 2>&1); then
  panel "$box" set-quota alice 1
  expect_eq "set-quota alice 1: status" 0 "$p_status"
  as_alice() { inbox "$box" setpriv --reuid=alice --regid=ht --clear-groups "$@"; }
  as_alice dd if=/dev/zero of=/srv/ht/alice/ht/small bs=64K count=8 conv=fsync status=none ||
    fail_ "a write within the limits failed"
  rc=0
  out=$(as_alice dd if=/dev/zero of=/srv/ht/alice/ht/big bs=64K count=32 conv=fsync status=none 2>&1) || rc=$?
  [ "$rc" != 0 ] || fail_ "2 MiB more were written past a hard limit of 1127 KiB"
  expect_contains "dd's error" "Disk quota exceeded" "$out"
  inbox "$box" rm -f /srv/ht/alice/ht/small /srv/ht/alice/ht/big
else
  echo "skipped [$current]: this kernel does not enforce quotas: ${why:-quotaon failed}" >&2
fi

# The states a killed request leaves, made with the real tools: suspend-user
# killed before its chmod, setup-user killed right after useradd, and
# setup-user killed before edquota.
case_ "accounts in every state"
panel "$box" setup-user bob "pass word"
panel "$box" suspend-user bob
expect_eq "suspend-user bob: status" 0 "$p_status"
panel "$box" setup-user carol "pass word"
inbox "$box" usermod --lock --expiredate 1 carol
inbox "$box" useradd dave --create-home --skel /usr/local/share/valto/skel --base-dir /srv/ht --gid ht \
  --shell /usr/sbin/nologin
inbox "$box" useradd erin --create-home --skel /usr/local/share/valto/skel --base-dir /srv/ht --gid ht \
  --shell /usr/sbin/nologin
inbox "$box" sh -c 'printf "erin:pass word" | chpasswd && chown root:root /srv/ht/erin && chmod 755 /srv/ht/erin'

# agree: list-users' document and check's rows, both through the panel,
# account by account: the same accounts, and each check row the one its
# state and problems make (an active account's plain ok, a suspended one's
# ok with its note, an incomplete one's FAIL with every problem, joined by
# ", ", and each fix once, joined by ", then "); each quota the quota
# file's. Prints NAME STATE per account.
agree() {
  local answer
  answer=$(inbox "$box" "$BOX_TESTS/panel/ask" list-users) || { fail_ "no answer to list-users"; return 1; }
  panel "$box" check
  /usr/bin/python3 - "$answer" "$p_stdout" "$(inbox "$box" repquota -u -v -O csv /srv/ht)" <<'PY'
import csv, io, json, re, sys

answer, check, report = sys.argv[1:]
a = json.loads(answer)
document = (a.get("result") or {}).get("document")
if not isinstance(document, dict):
    sys.exit("list-users through the panel gave no document: %s" % answer)
rows = {}
for line in check.splitlines():
    m = re.match(r"(ok|warn|FAIL) +hosting account ([a-z]+)(: |$)", line)
    if m:
        rows[m.group(2)] = line
quotas = {r["User"]: r for r in csv.DictReader(io.StringIO(report))}
users = document["users"]
bad = []
names = [u["name"] for u in users]
if names != sorted(rows):
    bad.append("accounts: list-users %s, check %s" % (names, sorted(rows)))
for u in users:
    name, problems = u["name"], [p.split("; fix: ", 1) for p in u["problems"]]
    if u["state"] == "active" and not problems:
        want = "ok    hosting account %s" % name
    elif u["state"] == "suspended" and not problems:
        want = "ok    hosting account %s: suspended; if it was being removed: valtoadm remove-user %s" % (name, name)
    elif u["state"] == "incomplete" and problems and all(len(p) == 2 for p in problems):
        fixes = []
        for _, fix in problems:
            if fix not in fixes:
                fixes.append(fix)
        want = "FAIL  hosting account %s: %s; fix: %s" % (name, ", ".join(p for p, _ in problems), ", then ".join(fixes))
    else:
        want = "(no row for state %r with problems %r)" % (u["state"], u["problems"])
    if rows.get(name) != want:
        bad.append("%s: check says %r, list-users %r" % (name, rows.get(name), want))
    # An account that the quota file has no line for has no quota.
    q, r = u["quota"], quotas.get(name)
    fields = ("BlockUsed", "BlockSoftLimit", "BlockHardLimit", "FileUsed", "FileSoftLimit", "FileHardLimit")
    keys = ("blocks_used_kib", "blocks_soft_kib", "blocks_hard_kib", "inodes_used", "inodes_soft", "inodes_hard")
    if (q is None) != (r is None) or (q is not None and [q[k] for k in keys] != [int(r[f]) for f in fields]):
        bad.append("%s: list-users' quota %r, the quota file's %r" % (name, q, r))
    print(name, u["state"])
for b in bad:
    print("disagree:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
# problems NAME: the account's problems in list-users' document, a line each.
problems() {
  inbox "$box" "$BOX_TESTS/panel/ask" list-users | /usr/bin/python3 -c '
import json, sys
for u in json.load(sys.stdin)["result"]["document"]["users"]:
    if u["name"] == sys.argv[1]:
        print("\n".join(u["problems"]))' "$1"
}

states=$(agree) || fail_ "list-users and check disagree"
expect_eq "the states" "alice active
bob suspended
carol incomplete
dave incomplete
erin incomplete" "$states"
expect_eq "the half-suspended account's problem" \
  "half suspended (password locked, account expired; not: home closed); fix: valtoadm suspend-user carol, or valtoadm resume-user carol" \
  "$(problems carol)"
dave=$(problems dave)
expect_contains "the account useradd alone made: its home" "home /srv/ht/dave is dave:ht 0755, not root:root 0755; fix: chown root:root /srv/ht/dave && chmod 755 /srv/ht/dave" "$dave"
expect_contains "the account useradd alone made: its password" "password locked or empty; fix: valtoadm set-password dave" "$dave"
expect_contains "the account useradd alone made: its quota" "no quota limits; fix: edquota -p valto-quota dave" "$dave"
expect_eq "the account without its quota: one problem" 1 "$(problems erin | grep -c .)"
expect_contains "the account without its quota" "no quota limits; fix: edquota -p valto-quota erin" "$(problems erin)"

case_ "check's fixes followed"
panel "$box" suspend-user carol
expect_eq "suspend-user carol: status" 0 "$p_status"
inbox "$box" sh -c 'chown root:root /srv/ht/dave && chmod 755 /srv/ht/dave'
panel "$box" --stdin "pass word"$'\n' set-password dave
expect_eq "set-password dave: status" 0 "$p_status"
inbox "$box" edquota -p valto-quota dave
inbox "$box" edquota -p valto-quota erin
states=$(agree) || fail_ "list-users and check disagree"
expect_eq "the states" "alice active
bob suspended
carol suspended
dave active
erin active" "$states"

finish
