#!/usr/bin/python3
"""The bash completion: it parses, offers the ten subcommands, and offers
only names valtoadm would accept where it offers anything at all."""

import unittest

import pkgtest
from pkgtest import COMPLETION, SUBCOMMANDS, run

# Sources the completion into a clean bash, then for each line of standard
# input (the words of a command line, tab-separated, the last one being the
# word under the cursor) prints what the function offers, sorted, one per
# line, and a line "--" after each answer.
DRIVER = r"""
source "$1"
while IFS= read -r line; do
    IFS=$'\t' read -r -a COMP_WORDS <<< "$line"
    [[ $line == *$'\t' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=${line//$'\t'/ }
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _valtoadm valtoadm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | sed '/^$/d'
    echo --
done
"""

# A host with a few homes and onion services, some of them with names that
# valtoadm refuses. Only the namespace sees it.
LAYOUT = r"""
completion=$1 DRIVER=$2
mount -t tmpfs none /srv
mount -t tmpfs none /var/lib
mkdir -p /srv/ht/alice/ht /srv/ht/bob /srv/ht/lost+found /srv/ht/Carol /srv/ht/dave2
touch /srv/ht/notes
keys=/var/lib/tor-instances/valto/keys
mkdir -p "$keys/blog" "$keys/shop" "$keys/old-site" "$keys/bar"
touch "$keys/stray"
exec /bin/bash --norc --noprofile -c "$DRIVER" bash "$completion"
"""


def complete(lines, layout=False):
    """Answers for each command line (a list of words, the last one under
    the cursor)."""
    given = "".join("\t".join(words) + "\n" for words in lines)
    if layout:
        out = pkgtest.namespace(LAYOUT, COMPLETION, DRIVER, input=given)
    else:
        out = run(["/bin/bash", "--norc", "--noprofile", "-c", DRIVER, "bash", COMPLETION],
                  input=given, text=True)
    if out.returncode != 0 or out.stderr:
        raise AssertionError("bash: %d %s" % (out.returncode, out.stderr))
    answers = out.stdout.split("--\n")
    assert answers[-1] == "", out.stdout
    # One answer for each line: a bash that stopped early must not pass.
    assert len(answers) - 1 == len(lines), out.stdout
    return [a.split() for a in answers[:-1]]


class Completion(unittest.TestCase):
    def test_it_parses(self):
        out = run(["/bin/bash", "-n", COMPLETION], text=True)
        self.assertEqual((out.returncode, out.stderr), (0, ""))

    def test_it_is_bound_to_the_command_without_file_name_fallback(self):
        # Without -o default or -o bashdefault, an empty answer offers nothing:
        # no file names for a password or a domain.
        out = run(["/bin/bash", "--norc", "--noprofile", "-c",
                   'source "$1" && complete -p valtoadm', "bash", COMPLETION], text=True)
        self.assertEqual(out.stdout.strip(), "complete -F _valtoadm valtoadm")

    def test_subcommands(self):
        cases = [
            (["valtoadm", ""], sorted(SUBCOMMANDS)),
            (["valtoadm", "reload-"], ["reload-nginx", "reload-tor", "reload-twins"]),
            (["valtoadm", "s"], ["set-password", "set-quota", "setup-user", "suspend-user"]),
            (["valtoadm", "set"], ["set-password", "set-quota", "setup-user"]),
            (["valtoadm", "r"], ["reload-nginx", "reload-tor", "reload-twins", "remove-user", "resume-user"]),
            (["valtoadm", "l"], ["le-install", "list-users"]),
            (["valtoadm", "e"], ["export-tor"]),
            (["valtoadm", "c"], ["check"]),
            (["valtoadm", "export-tor"], ["export-tor"]),
            (["valtoadm", "x"], []),
            (["valtoadm", "-"], []),
        ]
        answers = complete([words for words, _ in cases])
        for (words, expected), answer in zip(cases, answers):
            with self.subTest(" ".join(words)):
                self.assertEqual(answer, expected)

    def test_nothing_for_accounts_passwords_and_domains(self):
        cases = [
            ["valtoadm", "setup-user", ""],
            ["valtoadm", "setup-user", "alice", ""],
            ["valtoadm", "gemini-new-certificate", ""],
            ["valtoadm", "le-install", ""],
            ["valtoadm", "reload-nginx", ""],
            ["valtoadm", "bogus", ""],
            ["valtoadm", "export-tor", "alice", "blog", ""],
            ["valtoadm", "set-password", "alice", ""],
            ["valtoadm", "remove-user", "alice", ""],
        ]
        for words, answer in zip(cases, complete(cases, layout=True)):
            with self.subTest(" ".join(words)):
                self.assertEqual(answer, [])

    def test_export_tor_offers_homes_and_onion_services(self):
        cases = [
            (["valtoadm", "export-tor", ""], ["alice", "bob"]),
            (["valtoadm", "export-tor", "a"], ["alice"]),
            (["valtoadm", "export-tor", "alice", ""], ["bar", "blog", "shop"]),
            (["valtoadm", "export-tor", "alice", "b"], ["bar", "blog"]),
            (["valtoadm", "export-tor", "alice", "s"], ["shop"]),
        ]
        answers = complete([w for w, _ in cases], layout=True)
        for (words, expected), answer in zip(cases, answers):
            with self.subTest(" ".join(words)):
                self.assertEqual(answer, expected)

    def test_set_password_and_remove_user_offer_homes(self):
        cases = [
            (["valtoadm", "set-password", ""], ["alice", "bob"]),
            (["valtoadm", "set-password", "b"], ["bob"]),
            (["valtoadm", "remove-user", ""], ["alice", "bob"]),
            (["valtoadm", "remove-user", "a"], ["alice"]),
        ]
        answers = complete([w for w, _ in cases], layout=True)
        for (words, expected), answer in zip(cases, answers):
            with self.subTest(" ".join(words)):
                self.assertEqual(answer, expected)

    def test_export_tor_without_the_directories(self):
        # On a host without the layout (or as a user who cannot read it) the
        # answer is empty, not an error.
        cases = [["valtoadm", "export-tor", ""], ["valtoadm", "export-tor", "alice", ""]]
        script = ("mount -t tmpfs none /srv && mount -t tmpfs none /var/lib && "
                  'exec /bin/bash --norc --noprofile -c "$2" bash "$1"')
        given = "".join("\t".join(w) + "\n" for w in cases)
        out = pkgtest.namespace(script, COMPLETION, DRIVER, input=given)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertEqual(out.stdout, "--\n--\n")


if __name__ == "__main__":
    pkgtest.main()
