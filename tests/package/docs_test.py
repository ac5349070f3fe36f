#!/usr/bin/python3
"""The README and the pages under doc/: every link leads to a file and a
heading that are there, and wherever the documents count the subcommands,
the count is the program's. The list of subcommands that the other package
tests hold the manual, the completion and the sudoers example to is the
program's own table, in its order; tools/try knows the same list, and the
PHP library and the Ansible module have a plan for each."""

import glob
import os
import re
import unittest

import pkgtest
from pkgtest import SOURCE_DIR, SUBCOMMANDS

NUMBERS = {w: n for n, w in enumerate(
    "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen".split())}


def read(*parts):
    with open(os.path.join(SOURCE_DIR, *parts)) as f:
        return f.read()


def markdown_files():
    return [os.path.join(SOURCE_DIR, "README.md")] + sorted(
        glob.glob(os.path.join(SOURCE_DIR, "doc", "*.md")))


def anchors(path):
    """The anchors a Markdown renderer gives the headings of a file."""
    with open(path) as f:
        headings = re.findall(r"^#+ (.+)$", f.read(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


def relative_links(path):
    with open(path) as f:
        text = f.read()
    return [l for l in re.findall(r"\]\(([^)\s]+)\)", text) if not re.match(r"\w+:", l)]


class Links(unittest.TestCase):
    def test_every_link_leads_to_a_file_and_heading_that_are_there(self):
        for source in markdown_files():
            for link in relative_links(source):
                with self.subTest(source=os.path.relpath(source, SOURCE_DIR), link=link):
                    target, _, anchor = link.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(source), target))
                    self.assertTrue(os.path.exists(path), path)
                    if anchor:
                        self.assertIn(anchor, anchors(path))

    def test_readme_links_every_page_under_doc(self):
        linked = {os.path.normpath(l) for l in relative_links(
            os.path.join(SOURCE_DIR, "README.md"))}
        pages = {os.path.relpath(p, SOURCE_DIR) for p in markdown_files()[1:]}
        self.assertEqual(pages - linked, set())


class Counts(unittest.TestCase):
    def test_every_count_of_subcommands_is_the_programs(self):
        # "N subcommands" counts them all; "N request subcommands" those that
        # change the host, all but check and list-users.
        texts = {"doc/valtoadm.8": pkgtest.render_page()}
        for path in markdown_files() + [pkgtest.SUDOERS]:
            with open(path) as f:
                texts[os.path.relpath(path, SOURCE_DIR)] = f.read()
        expected = {"": len(SUBCOMMANDS), "request ": len(SUBCOMMANDS) - 2}
        found = 0
        for name, text in texts.items():
            for word, kind in re.findall(r"\b(\w+)\s+(request\s+)?subcommands\b",
                                         " ".join(text.split()), re.I):
                if word.lower() not in NUMBERS and not word.isdigit():
                    continue
                found += 1
                with self.subTest(name, words=word + " " + kind + "subcommands"):
                    count = int(word) if word.isdigit() else NUMBERS[word.lower()]
                    self.assertEqual(count, expected[kind.lower()])
        self.assertGreater(found, 0, "no count of the subcommands found")


class SubcommandList(unittest.TestCase):
    def test_the_tests_list_is_the_programs_table(self):
        with open(os.path.join(SOURCE_DIR, "src", "main.cpp")) as f:
            source = f.read()
        table = source[source.index("constexpr Subcommand subcommands[] = {"):]
        table = table[:table.index("};")]
        self.assertEqual(re.findall(r'\{"([a-z-]+)", ', table), list(SUBCOMMANDS))

    def test_the_sudoers_example_has_a_rule_for_each(self):
        with open(pkgtest.SUDOERS) as f:
            rules = re.findall(r"^Cmnd_Alias \w+ = /usr/sbin/valtoadm \^?([a-z-]+)", f.read(), re.M)
        self.assertEqual(sorted(rules), sorted(SUBCOMMANDS))

    def test_tools_try_knows_each(self):
        with open(os.path.join(SOURCE_DIR, "tools", "try")) as f:
            known = re.search(r'^known_subcommands=" (.*) "$', f.read(), re.M)
        self.assertIsNotNone(known, "tools/try has no known_subcommands line")
        self.assertEqual(known.group(1).split(), list(SUBCOMMANDS))

    def test_the_clients_plan_each(self):
        # A subcommand the PHP library or the Ansible module has no plan for
        # is one whose output they cannot read.
        php = read("dist", "php", "src", "Plan.php")
        steps = php[php.index("private const STEPS = ["):]
        steps = steps[:steps.index("\n    ];")]
        own = re.search(r"OWN_OUTPUT = \[(.*?)\];", php).group(1)
        module = read("dist", "ansible", "plugins", "module_utils", "reports.py")
        plans = module[module.index("PLANS = {"):module.index("\n}\n")]
        module_own = re.search(r"^OWN_OUTPUT = \((.*?)\)$", module, re.M).group(1)
        for name, keys, rest in (("Plan.php", steps, own), ("reports.py", plans, module_own)):
            with self.subTest(name):
                planned = re.findall(r"^ {8}'([a-z-]+)' =>", keys, re.M) or \
                    re.findall(r"^ {4}'([a-z-]+)':", keys, re.M)
                self.assertEqual(sorted(planned + re.findall(r"'([a-z-]+)'", rest)), sorted(SUBCOMMANDS))

    def test_the_php_client_has_a_method_for_each(self):
        methods = re.findall(r"public function (\w+)\(", read("dist", "php", "src", "Client.php"))
        camel = {re.sub(r"-(\w)", lambda m: m.group(1).upper(), s) for s in SUBCOMMANDS}
        self.assertEqual(camel - set(methods), set())


if __name__ == "__main__":
    pkgtest.main()
