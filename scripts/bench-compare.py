#!/usr/bin/env python3
"""The table of scripts/bench-compare.sh from its results folder.

    scripts/bench-compare.py <folder> [real_time|cpu_time]

Reads r<round>_<A|B>_<program>.json (A before, B after) and the .load beside each (the 1-minute
load average at the start of that run); a file same_<program> marks a program whose two builds
are one binary.
Prints per benchmark row: both sides' medians and minima in ms over every repetition of every
round, the after/before ratios of medians and of minima, each round's ratio of medians, and the
median load of each side's runs.
"""

import json
import re
import statistics
import sys
from collections import defaultdict
from pathlib import Path

SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = Path(sys.argv[1])
    field = sys.argv[2] if len(sys.argv) > 2 else "real_time"
    times = defaultdict(lambda: defaultdict(list))  # row -> side -> times
    rounds = defaultdict(lambda: defaultdict(dict))  # row -> side -> round -> median
    loads = defaultdict(list)  # side -> loads
    rows = []
    for path in sorted(folder.glob("r*_*_*.json")):
        match = re.fullmatch(r"r(\d+)_([AB])_(\w+)\.json", path.name)
        if not match:
            continue
        round_, side, program = int(match[1]), match[2], match[3]
        try:
            report = json.loads(path.read_text())
        except (OSError, ValueError):
            print(f"skipped {path.name}: not a complete report", file=sys.stderr)
            continue
        load = path.with_suffix(".load")
        if load.exists():
            loads[side].append(float(load.read_text().split()[0]))
        runs = defaultdict(list)
        for bench in report.get("benchmarks", []):
            if bench.get("run_type") != "iteration" or bench.get("error_occurred"):
                continue
            row = f"{program}: {bench['run_name']}"
            if row not in rows:
                rows.append(row)
            runs[row].append(bench[field] * SCALE[bench["time_unit"]])
        for row, values in runs.items():
            times[row][side] += values
            rounds[row][side][round_] = statistics.median(values)

    def load_text(side):
        return f"{statistics.median(loads[side]):.1f}" if loads[side] else "?"

    print(f"{field}; load before {load_text('A')}, after {load_text('B')}")
    print("| benchmark | before median | after median | ratio | before min | after min | min ratio | per round |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        before, after = times[row]["A"], times[row]["B"]
        if not before or not after:
            continue
        program = row.split(":")[0]
        mark = " (same binary)" if (folder / f"same_{program}").exists() else ""
        median_a, median_b = statistics.median(before), statistics.median(after)
        per_round = [
            rounds[row]["B"][r] / rounds[row]["A"][r] for r in sorted(rounds[row]["A"]) if r in rounds[row]["B"]
        ]
        print(
            f"| {row}{mark} | {median_a:.4g} | {median_b:.4g} | {median_b / median_a:.3f} | {min(before):.4g} | "
            f"{min(after):.4g} | {min(after) / min(before):.3f} | {' '.join(f'{x:.2f}' for x in per_round)} |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
