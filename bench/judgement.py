#!/usr/bin/python3
"""The checker's own cost: its whole plain judgement, its slowest cases and its judgement under
qemu-user on this host, each run several times and told as the median and the spread (the least
and the most), on one processor (taskset -c 0, so the checker judges one case at a time) and on
all the processors it may use, and the speed-up between them. Usage: judgement.py CHECKER [RUNS],
RUNS 7 by default."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

SLOWEST = 8


def usage(problem):
    print(f"judgement.py: {problem}\nusage: judgement.py CHECKER [RUNS]", file=sys.stderr)
    sys.exit(2)


def timed_runs(checker, runs, words, directory, one_processor):
    """Wall times of whole runs, and each case's times, from the report every run writes."""
    totals, cases = [], {}
    pinned = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] if one_processor else []
    for run in range(runs):
        report = os.path.join(directory, f"run-{run}.xml")
        start = time.monotonic()
        done = subprocess.run([*pinned, checker, f"--gtest_output=xml:{report}", *words], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, check=False)
        totals.append(time.monotonic() - start)
        if done.returncode not in (0, 3):
            sys.exit(f"judgement.py: the checker ended with status {done.returncode}: {done.stderr.strip()}")
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            cases.setdefault(f"{case.get('classname')}.{case.get('name')}", []).append(float(case.get("time")))
    return totals, cases


def told(times):
    return f"median {statistics.median(times):.2f} s, spread {min(times):.2f} to {max(times):.2f} s"


def main():
    if len(sys.argv) not in (2, 3):
        usage("give the checker, and the number of runs if not 7")
    checker = sys.argv[1]
    if not os.access(checker, os.X_OK):
        usage(f"{checker} is not an executable checker")
    runs = sys.argv[2] if len(sys.argv) == 3 else "7"
    if not runs.isdigit() or not 1 <= int(runs) <= 1000:
        usage(f"the number of runs must be a whole number from 1 to 1000, not \"{runs}\"")
    runs = int(runs)
    processors = len(os.sched_getaffinity(0))
    if shutil.which("taskset") is None:
        usage("taskset is missing (Debian: util-linux), and the runs on one processor need it")
    with tempfile.TemporaryDirectory() as directory:
        one, cases = timed_runs(checker, runs, [], directory, True)
        every, _ = timed_runs(checker, runs, [], directory, False)
        print(f"plain judgement, {len(cases)} cases, {runs} runs:")
        print(f"  one processor: {told(one)}")
        print(f"  {processors} processors: {told(every)}; speed-up {statistics.median(one) / statistics.median(every):.2f}")
        print(f"slowest cases on one processor, median of {runs} runs (spread):")
        slowest = sorted(cases.items(), key=lambda item: statistics.median(item[1]), reverse=True)[:SLOWEST]
        for name, times in slowest:
            print(f"  {statistics.median(times):.3f} s ({min(times):.3f} to {max(times):.3f})  {name}")
        rest = sum(statistics.median(times) for _, times in cases.items()) - statistics.median(slowest[0][1])
        print(f"  every case but the slowest, their medians summed: {rest:.2f} s")
        if shutil.which("qemu-x86_64") is None:
            print("under qemu-user: not measured, no qemu-x86_64 on this host (Debian: qemu-user)")
            return
        emulated = ["--launcher", "qemu-x86_64 -0 {name}"]
        one, _ = timed_runs(checker, runs, emulated, directory, True)
        every, _ = timed_runs(checker, runs, emulated, directory, False)
        print(f"under qemu-user (--launcher \"qemu-x86_64 -0 {{name}}\"), {runs} runs:")
        print(f"  one processor: {told(one)}")
        print(f"  {processors} processors: {told(every)}; speed-up {statistics.median(one) / statistics.median(every):.2f}")

main()
