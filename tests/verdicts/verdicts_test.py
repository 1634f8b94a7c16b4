#!/usr/bin/python3
"""The verdicts tool against small reports: what a cell's verdict is, how a report is named as a
cell, how shares of a matrix add up, and how it refuses what it cannot read.

  verdicts_test.py TREE"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape, quoteattr

TREE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(TREE, "verdicts", "verdicts")

PASSED = '<testcase name="{name}" classname="{suite}" />'
FAILED = ('<testcase name="{name}" classname="{suite}"><failure message="cause: {cause_attribute}" type="">'
          '<![CDATA[cause: {cause}\nreproduce with the checker: prog-conformance --gtest_filter={suite}.{name}]]>'
          '</failure></testcase>')
EXPECTED = ('<testcase name="{name}" classname="{suite}"><skipped message="expected to fail: known">'
            '<![CDATA[expected to fail: known\ncause: {cause}]]></skipped></testcase>')
SKIPPED = '<testcase name="{name}" classname="{suite}"><skipped message="no terminal"/></testcase>'
ERROR = ('<testcase name="{name}" classname="{suite}"><error message="the checker failed inside this case">'
         '</error></testcase>')


def report(*cases, properties=None):
    """A report of the cases, each (kind, suite, name[, cause])."""
    body = []
    for kind, suite, name, *cause in cases:
        text = (cause or ["a cause"])[0]
        body.append(kind.format(suite=suite, name=name, cause=text.replace("]]>", ""),
                                cause_attribute=escape(text.split("\n")[0], {'"': "&quot;"})))
    shown = ""
    if properties:
        shown = "<properties>" + "".join(f'<property name={quoteattr(k)} value={quoteattr(v)}/>' for k, v in properties.items()) + \
                "</properties>"
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites name="AllTests">{shown}'
            f'<testsuite name="S">{"".join(body)}</testsuite></testsuites>\n')


def run(*words, check=True):
    done = subprocess.run([TOOL, *words], capture_output=True, text=True, timeout=60)
    if check and done.returncode != 0:
        raise AssertionError(f"verdicts {' '.join(words)} ended {done.returncode}: {done.stderr}")
    return done


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="verdicts-test.")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def cells(self, *paths):
        return [line.split("\t") for line in run("cells", *paths).stdout.splitlines()]


class VerdictOfACell(Folder):
    # As the checker's own last line judges: a runner's failure first, then the checker's own,
    # then whether anything was judged at all.
    ROWS = [
        ("every case passed", [(PASSED, "S", "a"), (SKIPPED, "S", "b")], "holds", "1 judged, 1 skipped"),
        ("a known failure met", [(PASSED, "S", "a"), (EXPECTED, "S", "b")], "holds but for known failures",
         "2 judged, 1 failed as expected, 0 skipped"),
        ("one failure among known ones", [(FAILED, "S", "a"), (EXPECTED, "S", "b")], "BROKEN",
         "2 judged, 1 failed, 1 failed as expected, 0 skipped"),
        ("the checker's own fault alone", [(PASSED, "S", "a"), (ERROR, "S", "b")], "no verdict, the checker failed",
         "1 judged, 1 the checker's own fault, 0 skipped"),
        ("a runner's failure beside the checker's fault", [(FAILED, "S", "a"), (ERROR, "S", "b")], "BROKEN",
         "1 judged, 1 failed, 1 the checker's own fault, 0 skipped"),
        ("every case skipped", [(SKIPPED, "S", "a")], "not judged", "0 judged, 1 skipped"),
    ]

    def test_verdicts(self):
        for label, cases, verdict, counts in self.ROWS:
            with self.subTest(label):
                path = self.write(f"{label}.xml", report(*cases))
                [[_, shown, shown_counts]] = self.cells(path)
                self.assertEqual((shown, shown_counts), (verdict, counts))

    def test_the_fixture_of_every_ending(self):
        [[address, verdict, counts]] = self.cells(os.path.join(TREE, "tests", "verdicts", "every-ending.xml"))
        self.assertEqual((address, verdict), ("run/every-ending/this-run", "BROKEN"))
        self.assertEqual(counts, "4 judged, 2 failed, 1 failed as expected, 1 the checker's own fault, 2 skipped")


class NamingACell(Folder):
    def test_stamp_names_the_cell_and_keeps_every_case(self):
        path = self.write("r.xml", report((PASSED, "S", "a"), (FAILED, "S", "b"), (EXPECTED, "S", "c")))
        known = self.write("known.expect", "S.c  known: the reason\n")
        run("stamp", path, "--expect", known, "group=survey", "row=strace -f", "column=Debian 13",
            "release=Debian 13", "column_order=130")
        run("stamp", path, "row=strace -f (again)")  # a key given again replaces the first
        root = ElementTree.parse(path).getroot()
        properties = {p.get("name"): p.get("value") for p in root.findall("properties/property")}
        self.assertEqual(properties["row"], "strace -f (again)")
        self.assertEqual(properties["known_failures"], "S.c  known: the reason\n")
        self.assertEqual(len(root.findall("properties/property[@name='row']")), 1)
        self.assertEqual(len(list(root.iter("testcase"))), 3)
        self.assertEqual(self.cells(path), [["survey/strace-f-again/debian-13", "BROKEN",
                                             "3 judged, 1 failed, 1 failed as expected, 0 skipped"]])
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith(".")], [], "a temporary file was left")

    def test_a_report_of_several_builds_is_a_cell_of_each(self):
        text = report((PASSED, "glibc-2.36/S", "a"), (FAILED, "glibc-2.41/S", "a"), (PASSED, "glibc-2.41/T", "b"),
                      properties={"group": "matrix", "row": "qemu-user (Debian 13)",
                                  "column glibc-2.36": "Debian 12's build", "column_order glibc-2.36": "3",
                                  "column glibc-2.41": "Debian 13's build", "column_order glibc-2.41": "4"})
        self.assertEqual(self.cells(self.write("m.xml", text)), [
            ["matrix/qemu-user-debian-13/debian-12-s-build", "holds", "1 judged, 0 skipped"],
            ["matrix/qemu-user-debian-13/debian-13-s-build", "BROKEN", "2 judged, 1 failed, 0 skipped"]])

    def test_a_cell_with_no_run(self):
        for verdict in ("not judged", "no package"):
            with self.subTest(verdict):
                path = os.path.join(self.folder, slug := verdict.replace(" ", "-") + ".xml")
                run("empty", path, verdict, "the tool said why", "group=survey", f"row={slug}", "column=unstable")
                self.assertEqual(self.cells(path), [[f"survey/{slug}/unstable", verdict, "the tool said why"]])

    def test_an_unstamped_run_is_named_after_its_launcher(self):
        path = self.write("mine.xml", report((FAILED, "S", "a", 'x\nlaunch: launcher "strace -f {name}", standard output pipe')))
        [[address, _, _]] = self.cells(path)
        self.assertEqual(address, "run/launcher-strace-f-name/this-run")


class Refusals(Folder):
    def test_one_line_and_status_2(self):
        good = self.write("good.xml", report((PASSED, "S", "a"), properties={"group": "survey", "row": "r"}))
        again = self.write("again.xml", report((PASSED, "S", "a"), properties={"group": "survey", "row": "r"}))
        broken = self.write("broken.xml", "<testsuites><testsuite>")
        rows = [
            ("no command", [], "give a command"),
            ("an unknown command", ["draw"], "give a command"),
            ("a report cut off", ["cells", broken], "is no readable JUnit report"),
            ("a report missing", ["page", os.path.join(self.folder, "none.xml")], "does not exist"),
            ("a pair without =", ["stamp", good, "row"], 'is no KEY=VALUE'),
            ("an empty cell's unknown verdict", ["empty", good + ".new", "holds", "why"], 'not "holds"'),
            ("known failures unreadable", ["stamp", good, "--expect", "/nonexistent/x.expect"], "cannot be read"),
            ("two reports of one cell", ["cells", good, again], "are both the cell survey/r/this-run"),
            ("a row's place that is no number", ["cells", self.write("o.xml", report(
                (PASSED, "S", "a"), properties={"row": "r", "order": "first"}))], 'whole number, not "first"'),
            ("a picture to check that is none", ["picture", "--check", broken, good], "is no readable picture"),
        ]
        for label, words, said in rows:
            with self.subTest(label):
                done = run(*words, check=False)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class Page(Folder):
    def test_labels_are_text_never_markup(self):
        path = self.write("r.xml", report((FAILED, "S", "a", "<script>alert(1)</script>"),
                                          properties={"group": "survey", "row": "<img src=x onerror=alert(2)>"}))
        page = os.path.join(self.folder, "page.html")
        run("page", "--out", page, path)
        with open(page, encoding="utf-8") as text:
            shown = text.read()
        self.assertNotIn("<script>alert", shown)
        self.assertNotIn("<img src=x", shown)
        self.assertIn("&lt;img src=x onerror=alert(2)&gt;", shown)
        # Nothing the page would fetch: no source, link or import of another file.
        self.assertIsNone(re.search(r'\b(src|href)="(?!#)[^"]*"|@import|url\(', shown.replace("&lt;img src=x", "")))


class Picture(Folder):
    def test_check_names_each_cell_that_differs(self):
        first = self.write("a/r.xml", report((PASSED, "S", "a"), properties={"group": "survey", "row": "one"}))
        self.write("a/s.xml", report((FAILED, "S", "a"), properties={"group": "survey", "row": "two"}))
        picture = os.path.join(self.folder, "p.svg")
        run("picture", "--out", picture, os.path.join(self.folder, "a"))
        self.assertEqual(run("picture", "--check", picture, os.path.join(self.folder, "a")).returncode, 0)
        self.assertEqual(run("picture", "--check", picture, first).returncode, 0, "a part of the cells is checked alone")
        self.write("b/s.xml", report((PASSED, "S", "a"), properties={"group": "survey", "row": "two"}))
        done = run("picture", "--check", picture, os.path.join(self.folder, "b"), check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("survey/two/this-run: measured holds, the picture gives BROKEN", done.stderr)

    def test_the_same_reports_give_the_same_picture(self):
        self.write("r.xml", report((PASSED, "S", "a"), properties={"group": "matrix", "row": "x", "order": "2"}))
        self.write("s.xml", report((FAILED, "S", "a"), properties={"group": "survey", "row": "y", "order": "1"}))
        one, two = (os.path.join(self.folder, name) for name in ("1.svg", "2.svg"))
        run("picture", "--out", one, self.folder)
        run("picture", "--out", two, os.path.join(self.folder, "s.xml"), os.path.join(self.folder, "r.xml"))
        with open(one, encoding="utf-8") as a, open(two, encoding="utf-8") as b:
            self.assertEqual(a.read(), b.read())


class Table(Folder):
    def test_a_cell_a_verdict_within_250_characters(self):
        self.write("a.xml", report((PASSED, "S", "a"), properties={"group": "survey", "row": "one | two",
                                                                   "column": "Debian 12"}))
        run("empty", os.path.join(self.folder, "b.xml"), "not judged", "x" * 400, "group=survey", "row=three",
            "column=Debian 13")
        lines = run("table", "survey", self.folder).stdout.splitlines()
        self.assertEqual(lines[:2], ["| set-up | Debian 12 | Debian 13 |", "| --- | --- | --- |"])
        self.assertEqual(lines[2], "| one \\| two | holds: 1 judged, 0 skipped | - |")
        long = lines[3].split(" | ")[2].removesuffix(" |")
        self.assertEqual(len(long), 250)
        self.assertTrue(long.startswith("not judged: xxx") and long.endswith("…"))


class Shares(unittest.TestCase):
    # Every cell falls in exactly one share, for any number of shares.
    def test_shares_cover_each_cell_once(self):
        library = os.path.join(TREE, "scripts", "lib", "verdict-cell.sh")
        for shares in (1, 2, 3, 7):
            with self.subTest(shares=shares):
                script = (f'. {library}; for k in $(seq 1 {shares}); do for i in $(seq 0 19); do '
                          f'! in_shard "$k/{shares}" "$i" || echo "$i"; done; done')
                listed = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True).stdout
                self.assertEqual(sorted(map(int, listed.split())), list(range(20)))

    def test_steady_leaves_out_what_differs_from_run_to_run(self):
        with tempfile.TemporaryDirectory() as folder:
            def write(name, text):
                path = os.path.join(folder, name)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
                return path
            plain = write("plain.expect", "S.b  known\n")
            sometimes = write("sometimes.expect", "# sometimes in a comment is no line\nsometimes S.b  a race\n")
            for name, expect in (("steady", plain), ("racy", sometimes)):
                path = write(f"{name}.xml", report((PASSED, "S", "a"), (EXPECTED, "S", "b")))
                run("stamp", path, "--expect", expect, "group=survey", f"row={name}")
            run("empty", os.path.join(folder, "absent.xml"), "not judged", "pid 1234 at 13:45", "group=survey",
                "row=absent")
            lines = run("cells", "--steady", folder).stdout.splitlines()
            self.assertEqual(lines, [
                "survey/absent/this-run\tnot judged\t",
                "survey/racy/this-run\tholds but for known failures\tcounts differ from run to run: a known failure "
                "fails sometimes",
                "survey/steady/this-run\tholds but for known failures\t2 judged, 1 failed as expected, 0 skipped"])

    def test_a_bad_share_is_refused(self):
        library = os.path.join(TREE, "scripts", "lib", "verdict-cell.sh")
        for given in ("0/2", "3/2", "1", "a/b", "1/0", ""):
            with self.subTest(given=given):
                done = subprocess.run(["bash", "-c", f'. {library}; shard_check check-x "{given}"'],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1)

    def test_each_script_refuses_a_bad_share_in_one_line(self):
        scripts = os.path.join(TREE, "scripts")
        rows = [
            ("check-kernels", ["--shard", "0/3"]),
            ("check-matrix", ["--shard", "4/3", "/nonexistent"]),
            ("check-hosts", ["--shard", "1/0"]),
            ("survey-runners", ["--shard", "one/two", "--labels"]),
            ("run-share", ["kernels", "2", "/nonexistent/out"]),
            ("run-share", ["everything", "1/2", "/nonexistent/out"]),
        ]
        for script, words in rows:
            with self.subTest(script=script, words=words):
                done = subprocess.run([os.path.join(scripts, script), *words], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=1)
