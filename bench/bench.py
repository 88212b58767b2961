#!/usr/bin/env python3
"""Benchmarks for ruletab against peers measured in the same run.

    python3 bench/bench.py io [ROWS]           read and write a large table: ruletab vs sqlite3
    python3 bench/bench.py workloads [N ...]   rules W1-W6: ruletab (default threads and one)
                                               vs DuckDB vs sqlite3 (below 10^7) vs the floor
                                               (N defaults to 100000 1000000 10000000)
    python3 bench/bench.py literal [N ...]     the reference evaluation beside the fast one
                                               (N defaults to 1000 10000)
    python3 bench/bench.py sql [N ...]         rules W1-W5: ruletab vs the script of
                                               `ruletab --sql` run by sqlite3, DuckDB,
                                               PostgreSQL and sharded PostgreSQL
                                               (N defaults to 1000000)

The peers install themselves on first use: sqlite3 from Debian's packages, DuckDB from the npm
registry (@duckdb/node-api) into bench/peers/.

Inputs are generated under bench/work/ (ignored by git), or in the folder RULETAB_BENCH_WORK
names. Every tool's output is checked to hold the same rows before any figure is printed.
Times are wall-clock seconds, memory the peak resident set of the tool's process. ruletab and
DuckDB are timed as the best of three runs, taken in turns after one untimed run, sqlite3 (ten
times slower) once.
"""
import filecmp
import hashlib
import inspect
import itertools
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.environ.get("RULETAB_BENCH_WORK", os.path.join(HERE, "work"))
RULETAB = os.environ.get("RULETAB", os.path.join(HERE, "..", "build", "release", "ruletab"))


def measure(argv, stdout=subprocess.DEVNULL, may_fail=False):
    """Runs argv; returns (seconds, peak MB), or None where it failed and `may_fail`."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        if may_fail:
            print(f"{argv[0]} failed after {seconds:.1f} s at {usage.ru_maxrss / 1024:.0f} MB",
                  file=sys.stderr, flush=True)
            return None
        sys.exit(f"{argv[0]} failed with status {status}")
    return seconds, usage.ru_maxrss / 1024


def best_in_turns(runs, argvs, may_fail=()):
    """For each argv, the fastest of `runs` runs, with that run's peak memory (the machine's
    noise only ever adds time); the runs are taken in turns, one of each argv, then again. An
    argv whose index is in `may_fail` gives None once it has failed (it is not run again)."""
    results = [[] for _ in argvs]
    for _ in range(runs):
        for k, (argv, result) in enumerate(zip(argvs, results)):
            if None not in result:
                result.append(measure(argv, may_fail=k in may_fail))
    return [None if None in result else min(result, key=lambda r: r[0]) for result in results]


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


# ---------------------------------------------------------------------------------------------
# Rule workloads

PEERS = os.path.join(HERE, "peers")
DUCKDB_VERSION = "1.5.6-r.1"


def ensure_duckdb():
    if not os.path.isdir(os.path.join(PEERS, "node_modules", "@duckdb", "node-api")):
        os.makedirs(PEERS, exist_ok=True)
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", PEERS,
                        f"@duckdb/node-api@{DUCKDB_VERSION}"], check=True)
    shutil.copy(os.path.join(HERE, "duckdb_run.mjs"), os.path.join(PEERS, "run.mjs"))


def distinct_pairs(rng, count, left, right):
    pairs = set()
    while len(pairs) < count:
        pairs.add((rng.randrange(left), rng.randrange(right)))
    return list(pairs)


SHIPPED = "'''shipped'''"  # the SQL literal of the stored value 'shipped', quotes included


def workload(name, n):
    """(rule, {table: (columns, rows)}, SQL select whose columns are h0, h1, ...)"""
    rng = random.Random(n * 10 + int(name[1]))
    if name == "W1":
        rows = [(f"n{a}", f"n{b}") for a, b in distinct_pairs(rng, n, n // 10, n // 10)]
        return ("gp(X,Z):-par(X,Y),par(Y,Z)", {"par": (["A", "B"], rows)},
                "SELECT DISTINCT a.c0 AS h0, b.c1 AS h1 FROM par a JOIN par b ON a.c1 = b.c0")
    if name == "W2":
        rows = [(f"n{a}", f"n{b}") for a, b in distinct_pairs(rng, n, n // 2, n // 2)]
        return ("p3(X,W):-e(X,Y),e(Y,Z),e(Z,W)", {"e": (["A", "B"], rows)},
                "SELECT DISTINCT a.c0 AS h0, c.c1 AS h1 FROM e a JOIN e b ON a.c1 = b.c0 "
                "JOIN e c ON b.c1 = c.c0")
    if name == "W3":
        rows = [(f"u{rng.randrange(n // 10)}", f"i{rng.randrange(10000)}", str(rng.randrange(1000)))
                for _ in range(n)]
        return ("big(X,Y):-m(X,Y,V),V>500", {"m": (["A", "B", "C"], rows)},
                "SELECT DISTINCT c0 AS h0, c1 AS h1 FROM m WHERE CAST(c2 AS INTEGER) > 500")
    if name == "W4":
        statuses = ["'shipped'", "'paid'", "'new'", "'packed'", "'returned'", "'lost'",
                    "'cancelled'", "'held'"]
        orders = [(f"o{i}", f"c{rng.randrange(n // 10)}", rng.choice(statuses)) for i in range(n)]
        items = [(f"o{rng.randrange(n)}", f"p{rng.randrange(1000)}") for _ in range(n)]
        return ("bought(C,P):-ord(O,C,S),item(O,P),S='shipped'",
                {"ord": (["O", "C", "S"], orders), "item": (["O", "P"], items)},
                "SELECT DISTINCT o.c1 AS h0, i.c1 AS h1 FROM ord o JOIN item i ON o.c0 = i.c0 "
                f"WHERE o.c2 = {SHIPPED}")
    if name == "W5":
        a = [(f"k{rng.randrange(n // 10)}", str(rng.randrange(10000))) for _ in range(n)]
        b = [(f"k{rng.randrange(n // 10)}", str(rng.randrange(10000))) for _ in range(n)]
        return ("q(X,Y,Z):-a(X,Y),b(X,Z),Y<Z", {"a": (["K", "V"], a), "b": (["K", "V"], b)},
                "SELECT DISTINCT a.c0 AS h0, a.c1 AS h1, b.c1 AS h2 FROM a JOIN b ON a.c0 = b.c0 "
                "WHERE CAST(a.c1 AS INTEGER) < CAST(b.c1 AS INTEGER)")
    if name == "W6":
        rows = [(f"b{i}", f"x{rng.randrange(n)}") for i in range(n)]
        tables = {"big": (["A", "B"], rows)}
        for i in range(1, 51):
            tables[f"s{i}"] = (["A", "B"], [(f"s{i}-{k}", f"y{rng.randrange(n)}") for k in range(20)])
        return ("\n".join(f"big(A,B):-s{i}(A,B)" for i in range(1, 51)), tables,
                "SELECT DISTINCT c0 AS h0, c1 AS h1 FROM big",
                [f"INSERT INTO big SELECT * FROM s{i}" for i in range(1, 51)])
    raise ValueError(name)


def write_inputs(folder, rules, tables, query, inserts=()):
    """Writes the ruletab input (rules, then the tables) and the peers' CSV files and scripts:
    each loads the tables, runs `inserts`, and writes the rows of `query` to its CSV file."""
    with open(os.path.join(folder, "in.txt"), "w") as f:
        f.write(rules + "\n\n")
        for table, (columns, rows) in tables.items():
            f.write(f"{table}({','.join(columns)})\n")
            f.writelines(",".join(row) + "\n" for row in rows)
            f.write("\n")
    duck, lite = [], [".mode csv"]
    for table, (columns, rows) in tables.items():
        csv = os.path.join(folder, f"{table}.csv")
        with open(csv, "w") as f:
            f.write(",".join(f"c{i}" for i in range(len(columns))) + "\n")
            f.writelines(",".join(row) + "\n" for row in rows)
        duck.append(f"CREATE TABLE {table} AS SELECT * FROM read_csv('{csv}', header = true, "
                    f"all_varchar = true, quote = '\"', escape = '\"')")
        lite.append(f".import {csv} {table}")
    duck += inserts
    lite += [statement + ";" for statement in inserts]
    duck.append(f"COPY ({query}) TO '{folder}/duckdb.csv' (HEADER false)")
    lite += [f".once {folder}/sqlite.csv", query + ";"]
    with open(os.path.join(folder, "duckdb.sql"), "w") as f:
        f.write(";\n".join(duck) + ";\n")
    with open(os.path.join(folder, "sqlite.sql"), "w") as f:
        f.write("\n".join(lite) + "\n")


def prepare(name, n):
    """Writes the ruletab input and the peers' CSV files and scripts (untimed), unless the
    folder holds those that the same generator wrote."""
    folder = os.path.join(WORK, f"{name}-{n}")
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "generator.sha256")
    source = hashlib.sha256((inspect.getsource(workload) + inspect.getsource(write_inputs) +
                             inspect.getsource(prepare)).encode()).hexdigest()
    if os.path.exists(stamp) and open(stamp).read() == source:
        return folder
    if os.path.exists(stamp):
        os.remove(stamp)
    rule, tables, select, *more = workload(name, n)
    inserts = more[0] if more else []
    width = select.count(" AS h")
    heads = [f"h{i}" for i in range(width)]
    query = f"SELECT * FROM ({select}) ORDER BY {' || '.join(heads)}, {', '.join(heads)}"
    write_inputs(folder, rule, tables, query, inserts)
    with open(stamp, "w") as f:
        f.write(source)
    return folder


def head_rows(path, rule):
    """The rows of the rule's head table in a ruletab output file, one by one."""
    return table_rows(path, rule[:rule.index(")") + 1])


def table_rows(path, head):
    """The rows of the table whose header line is `head` in a ruletab output file, one by one
    (read as they come: a list of millions of rows would stay in this process's memory, which
    every tool started after it counts as its own peak)."""
    with open(path, newline="") as f:
        lines = (line.rstrip("\n") for line in f)
        for line in lines:
            if line == head:
                break
        for line in lines:
            if line == "":
                return
            yield line


def peer_rows(path):
    with open(path, newline="") as f:
        for line in f:
            line = line.rstrip("\n").rstrip("\r")
            if line:
                yield line


def measure_script(argv, script):
    with open(script) as stdin:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return time.perf_counter() - start, usage.ru_maxrss / 1024


def in_child(*args):
    """Runs a step of this script in a process of its own. The benchmark process stays small:
    a child's peak memory counts the memory of the process it was forked from."""
    out = subprocess.run([sys.executable, __file__, *map(str, args)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return out.strip()


def check(name, n, peers):
    """Exits with a message unless every peer's output holds the same rows, in the same order,
    as ruletab's; prints their number. Rows are compared as they are read: at N = 10^7 a
    workload derives 100 million."""
    folder = os.path.join(WORK, f"{name}-{n}")
    rule = workload_rule(name)
    count = 0
    for peer in peers:
        count = 0
        for ours, theirs in itertools.zip_longest(head_rows(f"{folder}/out.txt", rule),
                                                  peer_rows(f"{folder}/{peer}.csv")):
            if ours != theirs:
                sys.exit(f"{name} N={n}: {peer} differs from ruletab at row {count + 1}: "
                         f"{theirs!r} against {ours!r}")
            count += 1
    print(count)


def workload_rule(name):
    return {"W1": "gp(X,Z):-par(X,Y),par(Y,Z)", "W2": "p3(X,W):-e(X,Y),e(Y,Z),e(Z,W)",
            "W3": "big(X,Y):-m(X,Y,V),V>500",
            "W4": "bought(C,P):-ord(O,C,S),item(O,P),S='shipped'",
            "W5": "q(X,Y,Z):-a(X,Y),b(X,Z),Y<Z", "W6": "big(A,B):-s1(A,B)"}[name]


def floor(folder):
    """Reading the input and writing a file as large as ruletab's output, through user space
    (dd, so no in-kernel copy): what no evaluation can go below."""
    return measure(["sh", "-c", f"dd if={folder}/in.txt of=/dev/null bs=1M status=none && "
                    f"dd if={folder}/out.txt of={folder}/floor.txt bs=1M status=none && "
                    f"rm {folder}/floor.txt"])


def bench_workloads(sizes):
    """ruletab at its default threads and at one, DuckDB at its default, sqlite3 (below
    10^7 rows), and the floor; then how each one's time grows with N."""
    ensure_sqlite3()
    ensure_duckdb()
    print(f"{'':11}{'ruletab':>17}{'ruletab 1 thread':>20}{'DuckDB':>18}{'sqlite3':>18}{'floor':>9}"
          f"   DuckDB/ruletab  ruletab/floor")
    cell = lambda r: f"{r[0]:7.2f} s {r[1]:6.0f} MB" if r else f"{'-':>17}"
    times = {}
    for n in sizes:
        # A run varies by a third from one to the next on a noisy machine, at 10^7 rows too:
        # every tool takes the best of three. The tools take turns, round by round, after one
        # run that is not timed: the first run after the last workload's checks (which fill
        # and free gigabytes of memory) is slowed by the machine making that memory again,
        # whichever tool it is, and a tool whose runs all came first would bear it alone.
        runs = 3
        for name in ("W1", "W2", "W3", "W4", "W5", "W6"):
            folder = in_child("_prepare", name, n)
            tools = [[RULETAB, f"{folder}/in.txt", f"{folder}/out.txt"],
                     [RULETAB, "--threads", "1", f"{folder}/in.txt", f"{folder}/out.txt"],
                     ["node", os.path.join(PEERS, "run.mjs"), f"{folder}/duckdb.sql"]]
            measure(tools[0])
            ours, single, duck = best_in_turns(runs, tools)
            lite = (measure_script(["sqlite3", ":memory:"], f"{folder}/sqlite.sql")
                    if n < 10_000_000 else None)
            least = floor(folder)
            rows = int(in_child("_check", name, n, *(["duckdb", "sqlite"] if lite else ["duckdb"])))
            times[name, n] = (ours[0], duck[0])
            print(f"{name} {n:>8} {cell(ours)} {cell(single):>19} {cell(duck)} {cell(lite)} "
                  f"{least[0]:6.2f} s   {duck[0] / ours[0]:5.1f}x time {duck[1] / ours[1]:4.1f}x mem "
                  f"{ours[0] / least[0]:6.1f}x   {rows:,} rows, same in all", flush=True)
    if len(sizes) > 1:
        print("\ngrowth of the time with N (ruletab, DuckDB):")
        for name in ("W1", "W2", "W3", "W4", "W5", "W6"):
            steps = [f"{a:,} -> {b:,}: {times[name, b][0] / times[name, a][0]:5.1f}x, "
                     f"{times[name, b][1] / times[name, a][1]:5.1f}x"
                     for a, b in zip(sizes, sizes[1:])]
            print(f"  {name}   " + "   ".join(steps))


def bench_literal(sizes, limit=60):
    print(f"{'':11}{'fast':>9}{'literal':>14}")
    for n in sizes:
        for name in ("W1", "W2", "W3", "W4", "W5"):
            folder = in_child("_prepare", name, n)
            fast = measure([RULETAB, f"{folder}/in.txt", f"{folder}/out.txt"])
            start = time.perf_counter()
            try:
                proc = subprocess.run([RULETAB, "--literal", f"{folder}/in.txt", f"{folder}/lit.txt"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      timeout=limit)
                seconds = time.perf_counter() - start
                literal = f"{seconds:9.2f} s" if proc.returncode == 0 else "out of memory"
                if proc.returncode == 0 and not filecmp.cmp(f"{folder}/out.txt",
                                                            f"{folder}/lit.txt", shallow=False):
                    sys.exit(f"{name} N={n}: the literal and fast outputs differ")
            except subprocess.TimeoutExpired:
                literal = f"> {limit} s"
            print(f"{name} {n:>7} {fast[0]:7.2f} s {literal:>13}", flush=True)


# ---------------------------------------------------------------------------------------------
# The script of --sql on real engines

ENGINES = os.path.join(HERE, "..", "tests", "sql", "engines.sh")
SQL_ENGINES = ("sqlite", "duckdb", "postgres", "postgres-sharded")


def free_port(count):
    import socket
    for _ in range(100):
        port = random.randrange(20000, 60000)
        try:
            for p in range(port, port + count):
                with socket.socket() as sock:
                    sock.bind(("127.0.0.1", p))
        except OSError:
            continue
        return port
    sys.exit("no free port")


def bench_sql(sizes, limit=900):
    """ruletab, then for every engine: `ruletab --sql` writing the script (untimed) and the
    engine's client running it, loading the CSV files, evaluating and writing output.txt, which
    must be byte for byte ruletab's output file. Each tool runs once."""
    import tempfile
    subprocess.run(["bash", ENGINES, "install"], check=False, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    available = subprocess.run(["bash", ENGINES, "available"], stdout=subprocess.PIPE,
                               text=True).stdout.split()
    engines = [e for e in SQL_ENGINES if e in available]
    servers = {}
    try:
        for engine, start, stop, ports in (("postgres", "start-postgres", "stop-postgres", 1),
                                           ("postgres-sharded", "start-sharded", "stop-sharded", 3)):
            for _ in range(3):  # a port found free may be taken before the server binds it
                if engine not in engines:
                    break
                folder, port = tempfile.mkdtemp(), free_port(ports)
                if subprocess.run(["bash", ENGINES, start, folder, str(port)]).returncode == 0:
                    servers[engine] = (folder, port, stop)
                    break
                shutil.rmtree(folder, ignore_errors=True)
            else:
                sys.exit(f"cannot start the {engine} server")
        print(f"{'':11}{'ruletab':>17}" + "".join(f"{e:>18}" for e in engines) + "   output")
        for n in sizes:
            for name in ("W1", "W2", "W3", "W4", "W5"):
                folder = in_child("_prepare", name, n)
                ours = measure([RULETAB, f"{folder}/in.txt", f"{folder}/out.txt"])
                cells = []
                for engine in engines:
                    dialect = "postgres" if engine.startswith("postgres") else engine
                    job = f"{folder}/sql-{engine}"
                    shutil.rmtree(job, ignore_errors=True)
                    subprocess.run([RULETAB, "-q", f"--sql={dialect}", f"{folder}/in.txt", job],
                                   check=True)
                    argv = ["bash", ENGINES, "run", engine, job]
                    if engine in servers:
                        argv.append(str(servers[engine][1]))
                    start = time.perf_counter()
                    try:
                        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=limit)
                        seconds = time.perf_counter() - start
                    except subprocess.TimeoutExpired:
                        cells.append(f"{'> ' + str(limit) + ' s':>18}")
                        continue
                    if not filecmp.cmp(f"{folder}/out.txt", f"{job}/output.txt", shallow=False):
                        sys.exit(f"{name} N={n}: {engine}'s output.txt differs from ruletab's")
                    cells.append(f"{seconds:9.2f} s {seconds / ours[0]:5.1f}x")
                    shutil.rmtree(job, ignore_errors=True)
                print(f"{name} {n:>7} {ours[0]:7.2f} s {ours[1]:6.0f} MB" + " ".join(cells) +
                      f"   {os.path.getsize(folder + '/out.txt') / 1e6:.0f} MB, same bytes",
                      flush=True)
    finally:
        for folder, _, stop in servers.values():
            subprocess.run(["bash", ENGINES, stop, folder], check=False)
            shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "_prepare":
        print(prepare(sys.argv[2], int(sys.argv[3])))
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "_check":
        check(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
        return
    if len(sys.argv) < 2 or sys.argv[1] not in ("io", "workloads", "literal", "sql"):
        sys.exit(__doc__)
    sizes = [int(a) for a in sys.argv[2:]]
    if sys.argv[1] == "io":
        bench_io(sizes[0] if sizes else 5_000_000)
    elif sys.argv[1] == "workloads":
        bench_workloads(sizes or [100_000, 1_000_000, 10_000_000])
    elif sys.argv[1] == "sql":
        bench_sql(sizes or [1_000_000])
    else:
        bench_literal(sizes or [1_000, 10_000])


if __name__ == "__main__":
    main()
