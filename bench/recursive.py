#!/usr/bin/env python3
"""Recursive workloads: ruletab --fixpoint against recursive CTEs (UNION, set semantics) in
DuckDB and sqlite3, measured in the same run, every tool's rows checked to be the same.
ruletab and DuckDB are timed as the best of three runs taken in turns (so are semi-naive and
naive repetition), sqlite3 once; a DuckDB run that fails (out of memory) is reported and left.
Inputs go where bench.py puts them (RULETAB_BENCH_WORK).

    python3 bench/recursive.py [R1 R2 R3 | R2=3000 ...]

  R1 ancestors over a random forest of N = 10^5 and 10^6 nodes (each node's parent drawn among
     earlier nodes; sqlite3 at 10^5 only); also --fixpoint=naive at 10^5, every pass re-reading
     every row, for the whole run and for the passes alone
  R2 reachability in a random directed graph with cycles: 3,000 nodes, 6,000 edges, and
     30,000 nodes, 60,000 edges (without sqlite3)
  R3 same generation over a random tree of 10^4 nodes
"""
import itertools
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def forest(rng, n):
    return [(f"n{i}", f"n{rng.randrange(i)}") for i in range(1, n)]


def workload(name, n):
    """(rules, {table: rows}, head, recursive SQL select of columns x, y)"""
    rng = random.Random(n * 10 + int(name[1]))
    if name == "R1":
        return ("anc(X,Y):-par(X,Y)\nanc(X,Y):-par(X,Z),anc(Z,Y)", {"par": forest(rng, n)}, "anc(X,Y)",
                "WITH RECURSIVE anc(x, y) AS (SELECT c0, c1 FROM par UNION "
                "SELECT p.c0, a.y FROM par p JOIN anc a ON p.c1 = a.x) SELECT x, y FROM anc")
    if name == "R2":
        edges = set()
        while len(edges) < 2 * n:
            edges.add((f"v{rng.randrange(n)}", f"v{rng.randrange(n)}"))
        return ("reach(X,Y):-edge(X,Y)\nreach(X,Y):-reach(X,Z),edge(Z,Y)", {"edge": sorted(edges)},
                "reach(X,Y)",
                "WITH RECURSIVE reach(x, y) AS (SELECT c0, c1 FROM edge UNION "
                "SELECT r.x, e.c1 FROM reach r JOIN edge e ON r.y = e.c0) SELECT x, y FROM reach")
    if name == "R3":
        return ("sg(X,Y):-par(X,P),par(Y,P)\nsg(X,Y):-par(X,A),sg(A,B),par(Y,B)",
                {"par": forest(rng, n)}, "sg(X,Y)",
                "WITH RECURSIVE sg(x, y) AS (SELECT a.c0, b.c0 FROM par a JOIN par b ON a.c1 = b.c1 "
                "UNION SELECT a.c0, b.c0 FROM par a JOIN sg s ON a.c1 = s.x "
                "JOIN par b ON b.c1 = s.y) SELECT x, y FROM sg")
    raise ValueError(name)


def prepare(name, n):
    folder = os.path.join(bench.WORK, f"{name}-{n}")
    os.makedirs(folder, exist_ok=True)
    rules, tables, head, select = workload(name, n)
    query = f"SELECT * FROM ({select}) ORDER BY x || y, x, y"
    bench.write_inputs(folder, rules, {t: (["A", "B"], rows) for t, rows in tables.items()}, query)
    return folder, head


def same_rows(ours, theirs):
    """The number of rows when the two sequences are equal, else None."""
    count = 0
    for a, b in itertools.zip_longest(ours, theirs):
        if a != b:
            return None
        count += 1
    return count


def prepare_in_child(name, n):
    """Writes the inputs from a process of its own: a tool's peak memory counts the memory of
    the process it was forked from, which must not hold the generated rows."""
    import subprocess
    out = subprocess.run([sys.executable, __file__, "_prepare", name, str(n)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.split("\n")
    return out[0], out[1]


def stages(folder, mode):
    """The run's own clock (--explain=json), in ms: reading, the passes, writing, the whole."""
    import json
    import subprocess
    out = subprocess.run([bench.RULETAB, mode, "--no-echo", "--explain=json", f"{folder}/in.txt",
                          f"{folder}/stages.txt"], check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    log = json.loads([line for line in out.splitlines() if line.startswith("{")][-1])  # after any warnings
    return {"read": log["read"]["ms"], "passes": sum(run["ms"] for run in log["pass_runs"]),
            "write": log["write"]["ms"], "total": log["total_ms"]}


def compare_naive(folder, n):
    """--fixpoint against --fixpoint=naive (every pass re-reading every row), best of three in
    turns: the whole run, then the passes alone (what the two modes differ in; reading, the
    final sort and writing are the same work in both)."""
    semi, naive = bench.best_in_turns(3, [
        [bench.RULETAB, "--fixpoint", f"{folder}/in.txt", f"{folder}/out.txt"],
        [bench.RULETAB, "--fixpoint=naive", f"{folder}/in.txt", f"{folder}/naive.txt"]])
    if open(f"{folder}/naive.txt", "rb").read() != open(f"{folder}/out.txt", "rb").read():
        sys.exit("R1: naive and semi-naive outputs differ")
    print(f"R1 {n:>7} naive repetition {naive[0]:.2f} s against {semi[0]:.2f} s: semi-naive is "
          f"{naive[0] / semi[0]:.1f}x faster", flush=True)
    fast = [stages(folder, "--fixpoint") for _ in range(3)]
    slow = [stages(folder, "--fixpoint=naive") for _ in range(3)]
    best = lambda runs, key: min(run[key] for run in runs)
    rest = lambda runs: min(run["total"] - run["passes"] for run in runs)
    print(f"R1 {n:>7} the passes: {best(slow, 'passes'):.0f} ms against {best(fast, 'passes'):.0f} ms, "
          f"{best(slow, 'passes') / best(fast, 'passes'):.1f}x; the rest of the run (reading "
          f"{best(fast, 'read'):.0f} ms, the final sort, writing {best(fast, 'write'):.0f} ms) "
          f"{rest(fast):.0f} ms in both", flush=True)


# Sizes per workload; sqlite3 (twenty to thirty times slower than DuckDB here) is left out of
# the sizes where it would take minutes.
SIZES = {"R1": [100_000, 1_000_000], "R2": [3_000, 30_000], "R3": [10_000]}
WITHOUT_SQLITE = {("R1", 1_000_000), ("R2", 30_000)}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "_prepare":
        folder, head = prepare(sys.argv[2], int(sys.argv[3]))
        print(folder)
        print(head)
        return
    runs = []  # (workload, N), from arguments NAME (every size of it) or NAME=N
    for arg in sys.argv[1:] or ["R1", "R2", "R3"]:
        name, _, n = arg.partition("=")
        runs += [(name, int(n))] if n else [(name, size) for size in SIZES[name]]
    bench.ensure_sqlite3()
    bench.ensure_duckdb()
    cell = lambda r: f"{r[0]:7.2f} s {r[1]:6.0f} MB" if r else f"{'-':>17}"
    print(f"{'':11}{'ruletab':>17}{'DuckDB':>18}{'sqlite3':>18}   DuckDB/ruletab")
    for name, n in runs:
        folder, head = prepare_in_child(name, n)
        ours, duck = bench.best_in_turns(3, [
            [bench.RULETAB, "--fixpoint", f"{folder}/in.txt", f"{folder}/out.txt"],
            ["node", os.path.join(bench.PEERS, "run.mjs"), f"{folder}/duckdb.sql"]], may_fail=(1,))
        peers = ["duckdb"] if duck else []  # here DuckDB runs out of memory on R2 at 30,000 nodes
        lite = None
        if (name, n) not in WITHOUT_SQLITE:
            lite = bench.measure_script(["sqlite3", ":memory:"], f"{folder}/sqlite.sql")
            peers.append("sqlite")
        count = None
        for peer in peers:
            count = same_rows(bench.table_rows(f"{folder}/out.txt", head), bench.peer_rows(f"{folder}/{peer}.csv"))
            if count is None:
                sys.exit(f"{name} N={n}: {peer} rows differ from ruletab's")
        versus = (f"{duck[0] / ours[0]:5.1f}x time {duck[1] / ours[1]:5.1f}x memory" if duck
                  else f"{'DuckDB failed':>28}")
        rows = f"{count:,} rows, same in all" if count is not None else "no peer to compare rows with"
        print(f"{name} {n:>7} {cell(ours)} {cell(duck)} {cell(lite)}   {versus}   {rows}", flush=True)
        if name == "R1" and n == 100_000:
            compare_naive(folder, n)


if __name__ == "__main__":
    main()
