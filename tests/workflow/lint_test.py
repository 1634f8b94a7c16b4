#!/usr/bin/python3
"""scripts/lint-workflow against small workflows, each wrong in one way a push would meet late.

  lint_test.py TREE"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TREE = os.path.abspath(sys.argv.pop(1))
LINTER = os.path.join(TREE, "scripts", "lint-workflow")

GOOD = """\
    on: push
    jobs:
      build:
        runs-on: ubuntu-24.04
        strategy:
          matrix:
            share: [1, 2]
        steps:
          - uses: actions/checkout@v4
          - id: first
            run: echo "share ${{ matrix.share }}"
          - run: echo "${{ steps.first.outputs.x }}"
      page:
        needs: build
        runs-on: ubuntu-24.04
        steps:
          - run: echo "${{ needs.build.result }}"
    """


def lint(text):
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as file:
        file.write(textwrap.dedent(text))
        file.flush()
        return subprocess.run([LINTER, file.name], capture_output=True, text=True, timeout=60)


class Linter(unittest.TestCase):
    def test_a_sound_workflow_is_clean(self):
        done = lint(GOOD)
        self.assertEqual(done.returncode, 0, done.stdout)

    # Each row: the good workflow with one fault, and the words that must name it.
    ROWS = [
        ("no trigger", ("    on: push\n", ""), 'no "on"'),
        ("an unknown job key", ("        runs-on: ubuntu-24.04\n        strategy", "        runs_on: x\n        strategy"),
         '"runs_on" is no key of a job'),
        ("a job needing one there is not", ("needs: build", "needs: built"), 'needs "built", which is no job'),
        ("a matrix key there is not", ("matrix.share", "matrix.part"), "matrix.part is no key of the job's matrix"),
        ("needs of a job not needed", ("needs.build.result", "needs.other.result"), "the job does not need other"),
        ("a step id not given before", ("steps.first.outputs", "steps.second.outputs"), "steps.second names no"),
        ("an expression left open", ('share ${{ matrix.share }}', 'share ${{ matrix.share }'), "not closed"),
        ("an unknown context", ("${{ matrix.share }}", "${{ matrixx.share }}"), '"matrixx"'),
        ("a step with run and uses", ("          - uses: actions/checkout@v4\n",
                                      "          - uses: actions/checkout@v4\n            run: ls\n"), "not both"),
        ("an action without its version", ("actions/checkout@v4", "actions/checkout"), "is not OWNER/REPO@REF"),
        ("a script shellcheck refuses", ('echo "${{ steps.first.outputs.x }}"', "cd $HOME/x"), "Double quote"),
        ("event text put into a script", ('echo "${{ needs.build.result }}"', 'echo "${{ github.event.issue.title }}"'),
         "text anyone may write"),
        ("jobs needing each other", ("      build:\n        runs-on", "      build:\n        needs: page\n        runs-on"),
         "in a cycle"),
        ("no YAML", ("    jobs:\n", "    jobs: [\n"), "no YAML"),
    ]

    def test_each_fault_is_named(self):
        for label, (old, new), said in self.ROWS:
            with self.subTest(label):
                self.assertIn(old, GOOD, "the row's fault is not made")
                done = lint(GOOD.replace(old, new, 1))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(said, done.stdout)
                self.assertNotIn("Traceback", done.stdout + done.stderr)

    def test_an_unreadable_file(self):
        done = subprocess.run([LINTER, "/nonexistent/workflow.yml"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(len(done.stderr.splitlines()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=1)
