#!/usr/bin/env python3
"""--explain=json against the text form of --explain: the same stages with the same row counts,
in the documented shape (docs/explain-json.md), for single passes and for --fixpoint.

    explain_json_test.py RULETAB SOURCE_ROOT
"""
import json
import os
import re
import subprocess
import sys
import tempfile

ruletab, root = sys.argv[1], sys.argv[2]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def document_of(stderr):
    """The JSON document among the warnings standard error also has."""
    return json.loads(next(line for line in stderr.splitlines() if line.startswith('{"explain":')))


def explain(mode, path, *options):
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.run([ruletab, "-q", f"--explain={mode}", *options, path, os.path.join(scratch, "out.txt")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return run.stderr


STAGE_KEYS = {"scan": {"rows_in", "rows_out"}, "join": {"rows_left", "rows_right", "rows_out"},
              "product": {"rows_left", "rows_right", "rows_out"}, "project": {"rows_out"},
              "merge": {"rows_derived", "rows_new", "rows_refused", "head_rows"}}

for example in ["family.txt", "courses.txt", "graph.txt", "tour/numbers.txt", "tour/mistakes.txt"]:
    path = os.path.join(root, "examples", example)
    text = explain("plan", path)
    lines = [line for line in text.splitlines() if line.startswith("  ")]
    document = document_of(explain("json", path))
    check(document["explain"] == 1 and document["input"] == path, f"{example}: header")
    for part in ("read", "write"):
        check({"tables", "rows", "ms"} <= set(document[part]), f"{example}: {part}")
    check(isinstance(document["total_ms"], float), f"{example}: total_ms")
    stages = [stage for rule in document["rules"] for stage in rule["stages"]]
    # One stage per line of the text form, the same text but for the time.
    untimed = [re.sub(r" \([0-9.]+ ms\)$", "", line[2:]) for line in lines]
    check([stage["text"] for stage in stages] == untimed, f"{example}: stages differ from the text form")
    labels = set()
    for stage in stages:
        check(STAGE_KEYS.get(stage["kind"], set()) <= set(stage), f"{example}: {stage}")
        check(all(i in labels for i in stage["inputs"]), f"{example}: {stage['label']} reads a stage not before it")
        if stage["label"]:
            labels.add(stage["label"])
        if stage["kind"] == "scan":
            numbers = re.search(r": (\d+) rows? in, (\d+) out$", stage["text"])
            check(numbers and (int(numbers[1]), int(numbers[2])) == (stage["rows_in"], stage["rows_out"]),
                  f"{example}: scan counts {stage}")
        if stage["kind"] in ("join", "product"):
            check(len(stage["inputs"]) == 2, f"{example}: a join reads two stages")
            numbers = re.search(r": (\d+) rows? x (\d+) rows? -> (\d+) rows?$", stage["text"])
            check(numbers and tuple(map(int, numbers.groups())) ==
                  (stage["rows_left"], stage["rows_right"], stage["rows_out"]), f"{example}: join counts {stage}")
    for rule in document["rules"]:
        check({"line", "text", "head", "ms", "stages"} <= set(rule), f"{example}: rule keys")

reach = os.path.join(root, "examples", "tour", "reach.txt")
document = document_of(explain("json", reach, "--fixpoint"))
runs = document["pass_runs"]
check(document["passes"] == max(run["pass"] for run in runs), "fixpoint: passes")
check(sum(run["rows_new"] for run in runs) == 6, "fixpoint: rows added over the passes")
check(all({"pass", "line", "text", "skipped", "rows_derived", "rows_new", "ms", "runs"} <= set(run) for run in runs),
      "fixpoint: keys")
for run in runs:
    check(run["skipped"] == ("merge" not in run), "fixpoint: a skipped run has no merge")
    if run["skipped"]:
        continue
    derived = 0
    for part in run["runs"]:
        check(part["reads"] == "every row" or part["reads"].startswith("new rows of " + part.get("delta_scan", "?")),
              f"fixpoint: what a run read {part}")
        if "delta_scan" in part:
            check(part["delta_from"] < part["delta_to"], f"fixpoint: a delta holds rows {part}")
            scan = next(s for s in part["stages"] if s["label"] == part["delta_scan"])
            check(scan["rows_in"] == part["delta_to"] - part["delta_from"], f"fixpoint: the delta scan read it {part}")
        check(all(s["kind"] != "merge" for s in part["stages"]), "fixpoint: the merge is the pass's")
        projected = [s["rows_out"] for s in part["stages"] if s["kind"] == "project"]
        derived += projected[0] if projected else 0
    check(derived == run["rows_derived"], f"fixpoint: the runs derive the pass's rows {run}")
    check(run["merge"]["text"].endswith(f"{run['rows_new']} new"), f"fixpoint: merge {run}")
check(any(part.get("delta_scan") for run in runs for part in run.get("runs", [])), "fixpoint: some run read a delta")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("explain json: all passed")
sys.exit(1 if failures else 0)
