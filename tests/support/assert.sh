# shellcheck shell=bash
# The checks of the shell test scripts (tests/box and tests/real, through
# their lib.sh); sourced, not run.
#
# Checks record failures and go on, so that one run shows everything that is
# wrong; `finish` turns them into the exit status. Each check returns 1 when
# it failed, so that a script can skip what depends on it.

failures=0
current=

# case_ NAME: labels the checks that follow in failure messages.
case_() { current=$1; }

fail_() {
  failures=$((failures + 1))
  printf 'FAIL [%s] %s\n' "$current" "$1" >&2
}

# show_ TEXT: TEXT unambiguously, a line each (sed's `l`: escapes for bytes
# that are not printable, `$` where a line ends), and whether it ends in a
# line feed.
show_() {
  printf '%s' "$1" | sed -n 'l 0' | sed 's/^/    /'
  [[ -z $1 || $1 == *$'\n' ]] || printf '    (no line feed at the end)\n'
}

expect_eq() { # LABEL EXPECTED ACTUAL
  [ "$2" == "$3" ] && return 0
  fail_ "$1"
  printf '  expected:\n' >&2; show_ "$2" >&2
  printf '  actual:\n' >&2; show_ "$3" >&2
  return 1
}

expect_match() { # LABEL ERE ACTUAL  (the whole of ACTUAL must match)
  [[ $3 =~ ^$2$ ]] && return 0
  fail_ "$1: does not match /$2/"
  printf '  actual:\n' >&2; show_ "$3" >&2
  return 1
}

expect_contains() { # LABEL FIXED-TEXT ACTUAL
  [[ $3 == *"$2"* ]] && return 0
  fail_ "$1: lacks \"$2\""
  printf '  actual:\n' >&2; show_ "$3" >&2
  return 1
}

expect_lacks() { # LABEL FIXED-TEXT ACTUAL
  [[ $3 != *"$2"* ]] && return 0
  fail_ "$1: unexpectedly holds \"$2\""
  return 1
}

finish() {
  if [ "$failures" -ne 0 ]; then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
  fi
  exit 0
}
