#!/usr/bin/python3
"""The checker's own cost and its critical path: the whole plain judgement, and the judgement
under qemu-user on this host, each run several times on one processor, on two and on all the
processors it may use (taskset, so the checker spreads its cases over that many), told as the
median and the spread (the least and the most), with the speed-up over one processor.

For each it tells the critical path from the checker's report, whose cases carry their launches,
the time those took where they ran, and who ran them: the longest case, which no number of
processors shortens; the cases the command judged itself, one at a time, beside no helper; and the
rest, spread over the processors. Given bench/launch_cost and the program, each is set against its
floor: its launches times the spawn floor (posix_spawn to wait4 of the program, its output on a
terminal), the rest's divided among the processors; the judgement's floor is the larger of the
longest case's and the whole's so divided.

Usage: judgement.py CHECKER [RUNS] [--floor LAUNCH_COST PROGRAM], RUNS 7 by default."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

USAGE = "usage: judgement.py CHECKER [RUNS] [--floor LAUNCH_COST PROGRAM]"
FLOOR_ROUNDS = "300"


def usage(problem):
    print(f"judgement.py: {problem} ({USAGE})", file=sys.stderr)
    sys.exit(2)


def parse_arguments(words):
    floor = None
    if "--floor" in words:
        at = words.index("--floor")
        if len(words) < at + 3:
            usage("--floor takes two paths: bench/launch_cost and the program it spawns")
        floor = words[at + 1:at + 3]
        words = words[:at] + words[at + 3:]
    if len(words) not in (1, 2):
        usage("give the checker, and the number of runs if not 7")
    checker = words[0]
    if not os.access(checker, os.X_OK):
        usage(f"{checker} is not an executable checker")
    runs = words[1] if len(words) == 2 else "7"
    if not runs.isdigit() or not 1 <= int(runs) <= 1000:
        usage(f"the number of runs must be a whole number from 1 to 1000, not \"{runs}\"")
    if floor is not None:
        for path in floor:
            if not os.access(path, os.X_OK):
                usage(f"{path} is not an executable file (--floor LAUNCH_COST PROGRAM)")
    return checker, int(runs), floor


def spawn_floor(launch_cost, program):
    """Microseconds from posix_spawn to wait4 of the program, as bench/launch_cost measures it."""
    done = subprocess.run([launch_cost, program, FLOOR_ROUNDS], capture_output=True, text=True, check=False)
    found = re.search(r"^\| floor: `posix_spawn` to `wait4`[^|]*\| (\d+) \|$", done.stdout, re.MULTILINE)
    if done.returncode != 0 or found is None:
        sys.exit(f"judgement.py: {launch_cost} gave no spawn floor (status {done.returncode}): {done.stderr.strip()}")
    return int(found.group(1))


class Case:
    """One case of one run, from the report: its launches, their time where they ran, who ran it.
    A checker older than these properties gives only the case's time in the command, to the
    millisecond: the case's own on one processor, its wait for the helpers on more."""

    def __init__(self, element):
        properties = {each.get("name"): each.get("value") for each in element.iter("property")}
        told = "launches" in properties
        self.launches = int(properties["launches"]) if told else None
        self.seconds = int(properties.get("launch_microseconds", "0")) / 1e6 if told else float(element.get("time"))
        self.judged_by = properties.get("judged_by", "")


def timed_runs(checker, runs, words, directory, processors):
    """Wall times of whole runs held to the first `processors` allowed, and each run's cases."""
    allowed = sorted(os.sched_getaffinity(0))[:processors]
    pinned = ["taskset", "-c", ",".join(str(each) for each in allowed)]
    totals, reports = [], []
    for run in range(runs):
        report = os.path.join(directory, f"run-{run}.xml")
        start = time.monotonic()
        done = subprocess.run([*pinned, checker, f"--gtest_output=xml:{report}", *words], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, check=False)
        totals.append(time.monotonic() - start)
        if done.returncode not in (0, 3):
            sys.exit(f"judgement.py: the checker ended with status {done.returncode}: {done.stderr.strip()}")
        reports.append({f"{case.get('classname')}.{case.get('name')}": Case(case)
                        for case in ElementTree.parse(report).getroot().iter("testcase")})
    return totals, reports


def told(times):
    return f"median {statistics.median(times):.3f} s, spread {min(times):.3f} to {max(times):.3f} s"


def against(seconds, floor_seconds):
    if floor_seconds is None:
        return ""
    return f"; floor {floor_seconds:.3f} s, {seconds / floor_seconds:.2f} times it" if floor_seconds > 0 else ""


def critical_path(reports, processors, floor_us):
    """The longest case, the cases the command judged itself, and the rest, by their medians."""
    names = reports[0].keys()
    median = {name: statistics.median(report[name].seconds for report in reports if name in report)
              for name in names}
    counted = any(report[name].launches is not None for report in reports for name in names)
    launches = {name: reports[0][name].launches or 0 for name in names}
    if not counted:
        if processors > 1:
            return ["  (a checker that does not tell its cases' launches: their times are only told on one processor)"], None
        launches = {name: 0 for name in names}
    launched = [name for name in names if launches[name] > 0 or not counted]
    floor = (lambda count: count * floor_us / 1e6) if floor_us is not None and counted else (lambda count: None)
    lines = []
    if not launched:
        return ["  no case launched the program"], None
    longest = max(launched, key=lambda name: median[name])
    lines.append(f"  the longest case: {longest}, " + (f"{launches[longest]} launches, " if counted else "")
                 + f"{median[longest]:.3f} s"
                 f"{against(median[longest], floor(launches[longest]))}")
    # With helpers, a case the command ran itself was not spread; with one processor, all are.
    alone = [name for name in launched if processors > 1 and
             all(report[name].judged_by == "this process" for report in reports if name in report)]
    if processors > 1:
        alone_seconds = sum(median[name] for name in alone)
        alone_launches = sum(launches[name] for name in alone)
        lines.append(f"  judged by the command itself, one at a time: {len(alone)} cases, {alone_launches} launches, "
                     f"{alone_seconds:.3f} s{against(alone_seconds, floor(alone_launches)) if alone else ''}"
                     + (f" ({', '.join(sorted(alone)[:3])}{', …' if len(alone) > 3 else ''})" if alone else ""))
    rest = [name for name in launched if name != longest and name not in alone]
    rest_seconds = sum(median[name] for name in rest)
    rest_launches = sum(launches[name] for name in rest)
    spread = rest_seconds / processors
    rest_floor = floor(rest_launches)
    lines.append(f"  the rest: {len(rest)} cases, " + (f"{rest_launches} launches, " if counted else "")
                 + f"{rest_seconds:.3f} s"
                 + (f", {spread:.3f} s a processor" if processors > 1 else "")
                 + against(spread, rest_floor / processors if rest_floor is not None else None))
    all_launches = sum(launches[name] for name in launched)
    whole_floor = None
    if floor_us is not None and counted:
        whole_floor = max(floor(launches[longest]), floor(all_launches) / processors)
    return lines, whole_floor


def judged(title, checker, runs, words, directory, counts, floor_us):
    print(f"{title}, {runs} runs each:")
    one = None
    for processors in counts:
        totals, reports = timed_runs(checker, runs, words, directory, processors)
        one = one if one is not None else statistics.median(totals)
        speed_up = f"; speed-up {one / statistics.median(totals):.2f}" if processors > 1 else ""
        lines, whole_floor = critical_path(reports, processors, floor_us)
        floor_words = (f"; its floor {whole_floor:.3f} s, {statistics.median(totals) / whole_floor:.2f} times it"
                       if whole_floor else "")
        print(f" {processors} processor{'s' if processors > 1 else ''}: {told(totals)}{speed_up}{floor_words}")
        for line in lines:
            print(line)


def main():
    checker, runs, floor = parse_arguments(sys.argv[1:])
    if shutil.which("taskset") is None:
        usage("taskset is missing (Debian: util-linux), and the runs on one and two processors need it")
    allowed = len(os.sched_getaffinity(0))
    counts = sorted({1, min(2, allowed), allowed})
    floor_us = spawn_floor(*floor) if floor is not None else None
    if floor_us is not None:
        print(f"spawn floor: {floor_us} µs a launch (bench/launch_cost, median of {FLOOR_ROUNDS})")
    else:
        print("spawn floor: not measured (give --floor LAUNCH_COST PROGRAM)")
    with tempfile.TemporaryDirectory() as directory:
        judged("plain judgement", checker, runs, [], directory, counts, floor_us)
        if shutil.which("qemu-x86_64") is None:
            print("under qemu-user: not measured, no qemu-x86_64 on this host (Debian: qemu-user)")
            return
        # Under the emulator a launch costs the emulator's own start, which the spawn floor is not.
        judged("under qemu-user (--launcher \"qemu-x86_64 -0 {name}\")", checker, runs,
               ["--launcher", "qemu-x86_64 -0 {name}"], directory, counts, None)


main()
