#!/bin/bash
# reload-nginx, reload-tor and reload-twins with the host's real systemctl
# (run the sandbox with --real /usr/bin/systemctl). No systemd runs in the
# sandbox, so systemctl refuses: its own words are in the report and the run
# ends with status 101.
# Usage, inside tools/sandbox: reload.sh VALTOADM
source "$(dirname "$0")/lib.sh"

# subcommand unit
while read -r subcommand unit; do
  case_ "$subcommand"
  run_traced "$subcommand"
  expect_rc 101
  expect_eq "programs started" "\"/usr/bin/systemctl\", [\"/usr/bin/systemctl\", \"reload\", \"$unit\"]" "$execs"
  expect_match "report" "status: exit code: [1-9][0-9]*
stdout: 
stderr: System has not been booted with systemd as init system \\(PID 1\\)\\. Can't operate\\.
.*
" "$out"
  expect_match "stderr" "$TOOL_FAILED"$'\n' "$err"
done <<'LIST'
reload-nginx nginx
reload-tor tor@valto
reload-twins twins
LIST

finish
