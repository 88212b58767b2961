#!/usr/bin/env python3
"""Lists the functions of src/ longer than a limit (default 60 lines), longest first.

   python3 scripts/long_functions.py [LIMIT]

A function is a definition whose body opens with "{" at the end of its signature (which may take
a few lines); its length counts the lines from the signature to the closing brace. Lambdas are counted inside the
function that holds them. Strings, characters and comments are skipped when braces are matched.
"""
import os
import re
import sys

LIMIT = int(sys.argv[1]) if len(sys.argv) > 1 else 60
SIGNATURE = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:[\w:<>,*&~\[\]\s]+?\s)?([~\w:]+(?:<[^()]*>)?)\s*\([^;]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:->\s*[\w:<>]+\s*)?(?::[^;{]*)?\{\s*(?://.*)?$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "do", "else"}


def strip(line, state):
    """The line with strings, characters and comments blanked; state carries a block comment."""
    out, i = [], 0
    while i < len(line):
        if state["comment"]:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out)
            state["comment"], i = False, end + 2
            continue
        c = line[i]
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            state["comment"], i = True, i + 2
            continue
        if c in "\"'":
            j = i + 1
            while j < len(line) and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            i = j + 1
            out.append(" ")
            continue
        out.append(c)
        i += 1
    return "".join(out)


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    state = {"comment": False}
    clean = [strip(line.rstrip("\n"), state) for line in lines]
    i = 0
    while i < len(clean):
        if not clean[i].rstrip().endswith("{"):
            i += 1
            continue
        # The signature may begin a few lines up: back to the end of the statement before it.
        start = i
        while start > 0 and i - start < 6 and clean[start - 1].strip() and \
                not clean[start - 1].rstrip().endswith((";", "{", "}", ":")) and \
                not clean[start - 1].lstrip().startswith("#"):
            start -= 1
        m = SIGNATURE.match(" ".join(part.strip() for part in clean[start:i + 1]))
        name = m.group(1).split("::")[-1] if m else None
        if m and name not in NOT_FUNCTIONS and "=" not in clean[start].split("(")[0]:
            depth, j = 0, i
            while j < len(clean):
                depth += clean[j].count("{") - clean[j].count("}")
                if depth <= 0:
                    break
                j += 1
            yield m.group(1), start + 1, j - start + 1
            i = j + 1
            continue
        i += 1


def main():
    found = []
    for root, _, files in os.walk("src"):
        for name in files:
            if name.endswith((".cpp", ".h")):
                path = os.path.join(root, name)
                for function, line, length in functions(path):
                    if length > LIMIT:
                        found.append((length, f"{path}:{line}", function))
    for length, where, function in sorted(found, reverse=True):
        print(f"{length:5} {where} {function}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
