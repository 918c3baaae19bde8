#!/usr/bin/env python3
"""Checks that no source includes across a boundary that docs/ARCHITECTURE.md
forbids. The rules are that document's code-map table ("Folder | Owns | May
include") and its table of includes still allowed ("File | Includes"); this
script holds none of its own. Exits 1 with each broken include, or when an
allowed exception is no longer needed (so that the list only shrinks).

include_rules.py [--root DIR]
"""
import argparse
import os
import re
import subprocess
import sys

CHECKED = ("include/", "src/", "lib/", "tools/", "service/", "fleet/")


def tables(text):
    """Each markdown table of the text as (header cells, rows of cells)."""
    found, header, rows = [], None, []
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            elif not set("".join(cells)) <= set("-: "):
                rows.append(cells)
        elif header is not None:
            found.append((header, rows))
            header, rows = None, []
    return found


def rules(doc):
    allowed, exceptions = {}, set()
    for header, rows in tables(doc):
        if header[:1] == ["Folder"] and "May include" in header:
            col = header.index("May include")
            for row in rows:
                allowed[row[0]] = {p.strip().strip("`") for p in row[col].split(",") if p.strip()}
        elif header[:2] == ["File", "Includes"]:
            exceptions |= {(row[0], row[1]) for row in rows}
    return allowed, exceptions


def folder_of(path, folders):
    best = None
    for f in folders:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    with open(os.path.join(root, "docs", "ARCHITECTURE.md")) as f:
        allowed, exceptions = rules(f.read())
    if not allowed:
        sys.exit("include_rules: no code-map table in docs/ARCHITECTURE.md")
    files = subprocess.check_output(["git", "ls-files", "*.cpp", "*.h", "*.inc"], cwd=root,
                                    text=True).split()
    by_name = {}
    for f in files:
        if not f.startswith("include/"):
            by_name.setdefault(os.path.basename(f), []).append(f)
    broken, used = [], set()
    for f in files:
        if not f.startswith(CHECKED):
            continue
        mine = folder_of(f, allowed)
        if mine is None:
            broken.append(f"{f}: in no folder of the code map")
            continue
        with open(os.path.join(root, f), errors="replace") as src:
            for number, line in enumerate(src, 1):
                m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
                if not m:
                    continue
                name = m.group(1)
                same = os.path.normpath(os.path.join(os.path.dirname(f), name))
                if same in files:
                    target = same
                elif "/" in name:
                    hits = [g for g in files if g.endswith("/" + name) or g == "include/" + name]
                    target = hits[0] if hits else None
                else:
                    hits = by_name.get(name, [])
                    target = hits[0] if len(hits) == 1 else None
                if target is None:
                    continue  # generated, or a system header in quotes
                theirs = folder_of(target, allowed)
                if theirs is None or theirs == mine or theirs in allowed[mine]:
                    continue
                if (f, theirs) in exceptions:
                    used.add((f, theirs))
                    continue
                broken.append(f"{f}:{number}: includes {name} ({theirs}); {mine} may include "
                              f"{', '.join(sorted(allowed[mine])) or 'nothing outside itself'}")
    for f, theirs in sorted(exceptions - used):
        broken.append(f"{f}: no longer includes {theirs}: take it off the list of exceptions")
    for line in broken:
        print(line)
    print(f"include rules: {len(files)} files, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
