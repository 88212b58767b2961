#!/usr/bin/env python3
"""Benchmarks for ruletab against peers measured in the same run.

    python3 bench/bench.py io [ROWS]     read and write a large table: ruletab vs sqlite3

Inputs are generated under bench/work/ (ignored by git). Every tool's output is checked to
hold the same rows before any figure is printed. Times are wall-clock seconds, memory the peak
resident set of the tool's process.
"""
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(HERE, "work")
RULETAB = os.environ.get("RULETAB", os.path.join(HERE, "..", "build", "release", "ruletab"))


def measure(argv, stdout=subprocess.DEVNULL):
    """Runs argv; returns (seconds, peak MB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return seconds, usage.ru_maxrss / 1024


def ensure_sqlite3():
    if shutil.which("sqlite3") is None:
        subprocess.run(["apt-get", "update"], check=True)
        subprocess.run(["apt-get", "install", "-y", "sqlite3"], check=True)


def write_io_input(rows, folder):
    rng = random.Random(1)
    text = os.path.join(folder, "in.txt")
    csv = os.path.join(folder, "big.csv")
    with open(text, "w") as t, open(csv, "w") as c:
        t.write("\nbig(A,B,C)\n")
        c.write("A,B,C\n")
        chunk = []
        for i in range(rows):
            chunk.append(f"user{rng.randrange(rows // 10 + 1)},item{rng.randrange(10000)},{rng.randrange(1000)}\n")
            if len(chunk) == 100000:
                t.writelines(chunk)
                c.writelines(chunk)
                chunk = []
        t.writelines(chunk)
        c.writelines(chunk)
    return text, csv


def sorted_lines(path, skip_blank=True):
    with open(path, newline="") as f:
        lines = [line.rstrip("\r\n") for line in f]
    return sorted(line for line in lines if line or not skip_blank)


def bench_io(rows):
    folder = os.path.join(WORK, "io")
    os.makedirs(folder, exist_ok=True)
    ensure_sqlite3()
    text, csv = write_io_input(rows, folder)
    print(f"input: {os.path.getsize(text) / 1e6:.0f} MB, {rows:,} rows")

    out = os.path.join(folder, "out.txt")
    exported = os.path.join(folder, "sqlite.csv")
    results = {
        "ruletab": measure([RULETAB, text, out]),
        "sqlite3": measure(["sqlite3", ":memory:", "-cmd", ".mode csv", "-cmd",
                            f".import {csv} big", "-cmd", f".once {exported}",
                            "SELECT * FROM big;"]),
    }
    ours = [line for line in sorted_lines(out) if line != "big(A,B,C)"]
    if ours != sorted_lines(exported):
        sys.exit("the outputs differ")
    print("same rows: yes")
    for tool, (seconds, mb) in results.items():
        print(f"{tool:8} {seconds:7.2f} s {mb:8.0f} MB")
    print(f"sqlite3 / ruletab time: {results['sqlite3'][0] / results['ruletab'][0]:.2f}")


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("io",):
        sys.exit(__doc__)
    if sys.argv[1] == "io":
        bench_io(int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000)


if __name__ == "__main__":
    main()
