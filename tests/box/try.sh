#!/bin/bash
# tools/try itself, once for each subcommand, each in a box of its own that
# it lays out with the box tests' provisioning: the request carried out (no
# refusal, no fatal stop, status 0) and what it changed shown; for
# set-password, remove-user, suspend-user, resume-user and set-quota (and
# export-tor) the account it acts on made first, and said so.
source "$(dirname "$0")/lib.sh"

deb_file > /dev/null || exit 1
export VALTOADM_TRY_BUILD=${VALTOADM_TRY_BUILD:-$(dirname "${VALTOADM_DEB_DIR:?}")}
# A test installs nothing on this machine; tools/test has installed the
# packages.
export VALTOADM_TRY_NO_INSTALL=1
# tools/try falls back to the sandbox where no box boots; that is not what
# this test is about.
probe=$(box_name tryprobe)
up "$probe"
"$BOX" down "$probe"
boxes=()

work=$(mktemp -d)
trap 'rm -rf "$work"; down_all' EXIT

# ARGS|WHAT THE OUTPUT SHOWS, in this order, each after the one before ($ at
# the end: where a line ends).
table=$(cat <<'TABLE'
setup-user alice correcthorse|== valtoadm setup-user alice <password>|  passwd: alice:x:|  drwxr-xr-x root       root     /srv/ht/alice$|/srv/ht/alice/ht/index.gmi$
set-password alice|== making the account alice first|== valtoadm set-password alice|sent username:password to chpasswd|  shadow before: alice:|  shadow after:  alice:|  (a new hash: the password changed)|  the password given verifies against it$
remove-user alice|== making the account alice first|== the account before: alice:x:|== valtoadm remove-user alice|  passwd: no account alice$|  home: no /srv/ht/alice$|: no line for user id
suspend-user alice|== making the account alice first|== the account before|  password: not locked|== valtoadm suspend-user alice|== what changed|  password: locked (a ! before the hash)$|  account expires: day 1, 1970-01-02$|  home: root:root 700$|  valtoadm check: ok    hosting account alice: suspended;
resume-user alice|== making the account alice first|== suspending it|  password: locked|  home: root:root 700$|== valtoadm resume-user alice|== what changed|  password: not locked$|  account expires: never$|  home: root:root 755$|  valtoadm check: ok    hosting account alice$
set-quota alice 2048|== making the account alice first|== valtoadm set-quota alice 2048|  quota before: blocks soft 1048576 KiB, hard 1153434 KiB; inodes soft 65536, hard 72090$|  quota after:  blocks soft 2097152 KiB, hard 2306868 KiB; inodes soft 65536, hard 72090$
list-users|== valtoadm list-users|{"users": []}$|  nothing: list-users only reads
reload-nginx|== valtoadm reload-nginx|  before: nginx |  after:  nginx |  (a reload keeps nginx's master and starts new workers)
reload-tor|== valtoadm reload-tor|  before: tor@valto |  after:  tor@valto |  onion services:
reload-twins|== valtoadm reload-twins|  before: twins |  after:  twins |  certificate served now:    
gemini-new-certificate gemini.example|== valtoadm gemini-new-certificate gemini.example|  -r-------- twins      twins    /var/local/twins/tls/gemini.example.crt$|  subject=CN = gemini.example$|  key: ED25519 Private-Key:
le-install www.box.test|== valtoadm le-install www.box.test|Successfully received certificate.|  subject=CN = www.box.test$|  issuer=CN = Pebble Intermediate CA
export-tor alice blog|== making the account alice first|== valtoadm export-tor alice blog|  -r--r----- php-valto  ht       /srv/ht/alice/ht/blog/hostname$|  host name: |.onion$|  (the same bytes as tor's
check|== valtoadm check|ok    unit nginx$|  nothing: check only reads
TABLE
)

# try N ARGS: tools/try ARGS, its output in $work/N.out and status in $work/N.rc.
try() {
  local n=$1 input=/dev/null rc=0
  shift
  if [ "$1" = set-password ]; then input=$work/$n.in; printf 'new pass word\n' > "$input"; fi
  VALTOADM_TRY_BOX=$lane_box "$BOX_TOOLS/try" "$@" < "$input" > "$work/$n.out" 2>&1 || rc=$?
  echo "$rc" > "$work/$n.rc"
}

# Two lanes of boxes, one after the other in each, so that the whole stays
# well within the test's time on a loaded machine.
lanes=(a b)
for lane in 0 1; do
  (
    lane_box=$(box_name "try${lanes[lane]}")
    n=0
    while IFS='|' read -r args _; do
      if ((n % 2 == lane)); then
        read -r -a argv <<< "$args"
        try "$n" "${argv[@]}"
      fi
      n=$((n + 1))
    done <<< "$table"
  ) &
done
wait

# in_order LABEL TEXT FRAGMENT...: each FRAGMENT in TEXT after the one
# before it.
in_order() {
  local label=$1 rest=$2 f
  shift 2
  for f; do
    [[ $f == *'$' ]] && f=${f%'$'}$'\n'
    if [[ $rest == *"$f"* ]]; then
      rest=${rest#*"$f"}
    else
      fail_ "$label: lacks \"$f\" (after what came before)"
      return 1
    fi
  done
}

n=0
while IFS='|' read -r args wants; do
  case_ "tools/try $args"
  IFS='|' read -r -a fragments <<< "$wants"
  out=$(cat "$work/$n.out"; echo)
  expect_eq "status" 0 "$(cat "$work/$n.rc")" || printf '%s\n' "$out" >&2
  expect_contains "valtoadm's status" "== valtoadm exited with status 0"$'\n' "$out"
  expect_lacks "a refusal" $'\nerror: ' "$out"
  expect_lacks "a fatal stop" "valtoadm: fatal:" "$out"
  expect_lacks "a line of check that failed" $'\nFAIL  ' "$out"
  in_order "the output" "$out" "${fragments[@]}" || printf '%s\n' "$out" >&2
  sub=${args%% *}
  case $sub in
    reload-nginx|reload-tor|reload-twins)
      before=$(sed -n 's/^  before: [^ ]* \([0-9]*\).*/\1/p' <<< "$out")
      after=$(sed -n 's/^  after:  [^ ]* \([0-9]*\).*/\1/p' <<< "$out")
      [[ $before =~ ^[1-9][0-9]*$ ]] || fail_ "no main PID before: $before"
      # twins cannot reload: a new server answers; the others keep theirs.
      if [ "$sub" = reload-twins ]; then
        [ "$before" != "$after" ] || fail_ "the same server $before runs on"
      else
        expect_eq "the same main process" "$before" "$after"
      fi
      ;;
  esac
  case $sub in
    reload-nginx)
      workers() { sed -n "s/^  $1 *nginx [0-9]*, workers //p" <<< "$out" | tr ' ' '\n' | sort; }
      [ -n "$(workers after:)" ] || fail_ "no workers after the reload"
      expect_eq "workers of before the reload left" "" "$(comm -12 <(workers before:) <(workers after:))"
      ;;
    reload-twins)
      expect_match "the certificate served" '([0-9A-F]{2}:){31}[0-9A-F]{2}' \
        "$(sed -n 's/^  certificate served now: *//p' <<< "$out")"
      ;;
  esac
  n=$((n + 1))
done <<< "$table"

expect_eq "boxes left by tools/try" "" "$("$BOX" list | grep -E "^vt-try[ab]-$$\$" || true)"

finish
