#!/bin/bash
# setup-user with the host's real useradd, chpasswd, chown and chmod; edquota
# is the sandbox's stand-in (see setup-user-quota.sh for the real one).
# Usage, inside tools/sandbox: setup-user.sh VALTOADM
source "$(dirname "$0")/lib.sh"

# A skeleton with more than the sandbox's ht/index.gmi: a dot file, a nested
# directory and a file with its own mode, so the copy is seen whole.
skel=/usr/local/share/valto/skel
printf 'umask 027\n' > "$skel/.profile"
mkdir -p "$skel/ht/public"
printf 'hello\n' > "$skel/ht/public/hello.txt"
chmod 600 "$skel/ht/public/hello.txt"
ht_gid=$(getent group ht | cut -d: -f3)

# The stand-in names the tool and its arguments on one line.
edquota_report() { # USER: sets REPLY to an ERE for it
  printf -v REPLY 'status: exit code: 0\nstdout: stand-in for %sedquota%s-p valto-quota %s%s\n\nstderr: \n' \
    "$LINE" "$LINE" "$1" "$LINE"
}
# Every tool up to edquota succeeds and prints nothing.
until_edquota="${QUIET_OK}sent username:password to chpasswd
chpasswd responded with:
${QUIET_OK}${QUIET_OK}"

# --- A new account, for passwords that chpasswd takes ------------------------
# name|password|a wrong password that must not verify
while IFS='|' read -r name password wrong; do
  case_ "setup-user $name"
  run setup-user "$name" "$password"
  expect_rc 0
  expect_eq "reports before edquota's" "$until_edquota" "${out:0:${#until_edquota}}"
  edquota_report "$name"
  expect_match "edquota's report" "$REPLY" \
    "${out:${#until_edquota}}"
  expect_eq "stderr" "" "$err"

  IFS=: read -r _ _ _ gid _ home shell <<< "$(getent passwd "$name")"
  expect_eq "passwd entry" "$ht_gid /srv/ht/$name /usr/sbin/nologin" "$gid $home $shell"
  hash_verifies "$name" "$password" || fail_ "stored hash does not verify the password"
  ! hash_verifies "$name" "$wrong" || fail_ "stored hash verifies the wrong password too"

  expect_meta "/srv/ht/$name" root:root 755 directory
  expect_meta "/srv/ht/$name/.profile" "$name:ht" 644
  expect_meta "/srv/ht/$name/ht" "$name:ht" 755 directory
  expect_meta "/srv/ht/$name/ht/public" "$name:ht" 755 directory
  expect_meta "/srv/ht/$name/ht/public/hello.txt" "$name:ht" 600
  cmp -s "$skel/ht/index.gmi" "/srv/ht/$name/ht/index.gmi" ||
    fail_ "ht/index.gmi is not the skeleton's"
  cmp -s "$skel/ht/public/hello.txt" "/srv/ht/$name/ht/public/hello.txt" ||
    fail_ "ht/public/hello.txt is not the skeleton's"
done <<'EOF'
alice|correct horse battery staple|correct horse battery
carol|a:b::c:|a
dave|pässwörd ✓ 日本語 🙂|passwort ✓ 日本語 🙂
EOF

# --- The same name again: useradd refuses, chpasswd never runs --------------
case_ "setup-user alice again"
before=$(shadow_line alice)
run setup-user alice 'another password'
expect_rc 101
report want 'exit code: 9' '' "useradd: user 'alice' already exists"$'\n'
expect_eq "stdout" "$want" "$out"
expect_match "stderr" "$TOOL_FAILED"$'\n' "$err"
expect_eq "shadow line" "$before" "$(shadow_line alice)"
hash_verifies alice 'correct horse battery staple' || fail_ "the first password no longer verifies"

# --- Passwords that pass valtoadm's rules but not chpasswd's -----------------
# The account and its home are made all the same; the run then ends with a
# fatal stop naming chpasswd's status, after chown, chmod and edquota ran.
# name|password|chpasswd's words
long=$("$PY" -c 'print("\U0001F600" * 1023, end="")')
while IFS='|' read -r name password words; do
  case_ "setup-user $name, password refused by chpasswd"
  run setup-user "$name" "$password"
  expect_rc 101
  expect_eq "reports before edquota's" "$until_edquota" "${out:0:${#until_edquota}}"
  edquota_report "$name"
  expect_match "edquota's report" "$REPLY" \
    "${out:${#until_edquota}}"
  expect_contains "chpasswd's words on stderr" "$words" "$err"
  expect_contains "chpasswd's words on stderr" "chpasswd: (line 1, user $name) password not changed" "$err"
  expect_match "fatal stop, last on stderr" \
    ".*"$'\n'"valtoadm: fatal: chpasswd did not succeed: exit code: 1${FATAL_AT}"$'\n' "$err"
  expect_eq "password field (locked, as useradd left it)" "!" "$(shadow_line "$name" | cut -d: -f2)"
  expect_meta "/srv/ht/$name" root:root 755 directory
done <<EOF
erin||No password has been supplied.
frank|$long|You must choose a shorter password.
EOF

# --- The same request twice at once, as a panel's double submit -------------
# The first run is held for two seconds just before it starts useradd (strace
# delays that exec), and the second starts meanwhile: it must wait for the
# first to finish, then useradd refuses the account that now exists, so the
# first password stays and the uid under the home is the account's own.
case_ "setup-user submitted twice"
(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
   strace -qq -f -o /dev/null -P /usr/sbin/useradd -e trace=execve -e inject=execve:delay_enter=2000000 \
   "$VALTOADM" setup-user twice 'first password' >/run/twice.out 2>&1 </dev/null
 echo $? >/run/twice.rc) &
# The first run's child, still named valtoadm, waits in its exec of useradd.
until [ "$(grep -lx valtoadm /proc/[0-9]*/comm 2>/dev/null | wc -l)" -ge 2 ]; do sleep 0.01; done
run setup-user twice 'second password'
wait
expect_eq "first run's status" 0 "$(cat /run/twice.rc)"
expect_rc 101
expect_match "second run's report" 'status: exit code: 9
stdout: 
stderr: useradd: user .twice. already exists
.*' "$out"
expect_eq "accounts named twice" 1 "$(grep -c '^twice:' /etc/passwd)"
uid=$(id -u twice)
expect_eq "owner of the skeleton's copy" "$uid" "$(stat -c %u /srv/ht/twice/ht)"
hash_verifies twice 'first password' || fail_ "the first password does not verify"
hash_verifies twice 'second password' && fail_ "the second password verifies"
expect_meta /srv/ht/twice root:root 755 directory

finish
