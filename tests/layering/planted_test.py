#!/usr/bin/env python3
"""The include check on a small tree with planted faults: it must fail and name exactly them."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
script = os.path.join(here, "..", "..", "scripts", "check-includes.py")
run = subprocess.run([sys.executable, script, os.path.join(here, "planted")], capture_output=True, text=True)
expected = [
    'src/low/Low.cpp:2: "high/High.h" belongs to high, which is not in the link list',  # upward
    'src/top/Top.cpp:3: "high/internal/Secret.h" is internal to high',
    'src/top/Top.h:2: "high/High.h" belongs to high, which is not in the link list',  # PRIVATE link in a header
    # a program in top's folder has only what it links, not top's private links
    'src/top/prog/Prog.cpp:3: "high/High.h" belongs to high, which is not in the link list',
    'tests/low/LowTests.cpp:2: "top/Top.h" belongs to top, which is not in the link list',
    "check-includes: 5 include(s) not allowed by the link lists",
]
lines = run.stdout.splitlines()
if run.returncode != 1 or lines != expected:
    print("exit code", run.returncode, "(expected 1)")
    print("got:\n  " + "\n  ".join(lines) + "\nexpected:\n  " + "\n  ".join(expected))
    print(run.stderr)
    sys.exit(1)
print("the include check names every planted include")
