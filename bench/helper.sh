#!/bin/bash
# The reload written the way such helpers usually are in bash: standard output
# through command substitution, standard error through a temporary file, then
# the same three report lines that valtoadm prints. Unlike valtoadm it drops
# trailing line feeds and NUL bytes and passes ill-formed UTF-8 through as is.
err_file=$(mktemp)
out=$(/usr/bin/systemctl reload nginx </dev/null 2>"$err_file")
rc=$?
err=$(<"$err_file")
rm -f "$err_file"
if (( rc > 128 )); then
  status="signal: $((rc - 128))"
else
  status="exit code: $rc"
fi
printf 'status: %s\nstdout: %s\nstderr: %s\n' "$status" "$out" "$err"
(( rc == 0 )) || exit 101
