#!/usr/bin/env python3
"""Checks every include of the program against the CMake link lists.

Usage: check-includes.py [ROOT]   (ROOT: the source tree, by default the one holding this script)

Each folder under src/ with a CMakeLists.txt is one library, declared with
`nl_add_library(<name> PUBLIC_LIBS ... PRIVATE_LIBS ...)`. A file may include:
  - headers of its own library;
  - from a .cpp: headers of the libraries it links, PUBLIC or PRIVATE, and of everything those
    link PUBLIC (transitively);
  - from a .h (a public header): only headers of its PUBLIC links and what they link PUBLIC, since
    whoever includes it gets only those;
  - a header under an `internal/` folder only from its own library; tests and benchmarks, which
    may look at the internals of what they link, are the exception.
A program (`nl_add_program(<name> LIBS ...)` in a folder under src/) owns its folder, even inside a
library's folder (the longest folder wins), and its files are checked against its LIBS. Tests
(tests/<folder>/, `nl_add_tests(<folder> LIBS ...)`) and benchmarks (bench/<name>.cpp,
`nl_add_benchmark(<name> LIBS ...)`) are checked against their LIBS the same way.

Prints one line per include the links do not allow and exits 1 when there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL = re.compile(r'\b(nl_add_library|nl_add_program|nl_add_tests|nl_add_benchmark)\s*\(([^)]*)\)', re.S)


def parse_calls(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    for kind, body in CALL.findall(text):
        words = body.split()
        name, groups, key = words[0], {"PUBLIC_LIBS": [], "PRIVATE_LIBS": [], "LIBS": []}, None
        for word in words[1:]:
            if word in groups:
                key = word
            elif key:
                groups[key].append(word)
        yield kind, name, groups


def nl_names(libs):
    return [lib[len("nl::"):] for lib in libs if lib.startswith("nl::")]


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    libraries = {}  # name -> (folder relative to src, public, private)
    programs = {}  # name -> (folder relative to src, libs)
    for folder, _, files in os.walk(src):
        if "CMakeLists.txt" in files:
            rel = os.path.relpath(folder, src).replace(os.sep, "/")
            for kind, name, groups in parse_calls(os.path.join(folder, "CMakeLists.txt")):
                if kind == "nl_add_library":
                    libraries[name] = (rel, nl_names(groups["PUBLIC_LIBS"]), nl_names(groups["PRIVATE_LIBS"]))
                elif kind == "nl_add_program":
                    programs[name] = (rel, groups["LIBS"])
    if not libraries:
        print(f"check-includes: no nl_add_library under {src}")
        return 1
    # Programs are named apart from libraries ("program:<name>"): nothing can link them.
    folders = sorted([(folder, name) for name, (folder, _, _) in libraries.items()] +
                     [(folder, "program:" + name) for name, (folder, _) in programs.items()],
                     key=lambda item: -len(item[0]))

    def owner(path):  # the library of a path relative to src/, or None
        for folder, name in folders:
            if path == folder or path.startswith(folder + "/"):
                return name
        return None

    def public_closure(names):
        seen, stack = set(), list(names)
        while stack:
            name = stack.pop()
            if name in seen or name not in libraries:
                continue
            seen.add(name)
            stack.extend(libraries[name][1])
        return seen

    problems = []

    def check(file, own, allowed, internal_ok):
        with open(file, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            target = owner(included)
            if target is None or not os.path.exists(os.path.join(src, included)):
                continue  # relative, third-party or test-support includes
            line = text.count("\n", 0, match.start()) + 1
            where = f"{os.path.relpath(file, root)}:{line}"
            if "/internal/" in included and target != own and target not in internal_ok:
                problems.append(f'{where}: "{included}" is internal to {target}')
            elif target != own and target not in allowed:
                problems.append(f'{where}: "{included}" belongs to {target}, which is not in the link list')

    for name, (folder, public, private) in libraries.items():
        header_allowed = public_closure(public)
        source_allowed = header_allowed | public_closure(private)
        base = os.path.join(src, folder)
        for dirpath, dirnames, files in os.walk(base):
            rel = os.path.relpath(dirpath, src).replace(os.sep, "/")
            if owner(rel) != name:
                dirnames[:] = []
                continue
            for file in files:
                if file.endswith(".h"):
                    internal = "/internal/" in "/" + rel + "/"
                    check(os.path.join(dirpath, file), name, source_allowed if internal else header_allowed, ())
                elif file.endswith((".cpp", ".c")):
                    check(os.path.join(dirpath, file), name, source_allowed, ())

    def check_program(paths, libs, internal_ok):
        allowed = public_closure(nl_names(libs))
        for path in paths:
            check(path, None, allowed, internal_ok)

    for name, (folder, libs) in programs.items():
        own = "program:" + name
        paths = []
        for dirpath, dirnames, files in os.walk(os.path.join(src, folder)):
            if owner(os.path.relpath(dirpath, src).replace(os.sep, "/")) != own:
                dirnames[:] = []
                continue
            paths += [os.path.join(dirpath, f) for f in files if f.endswith((".cpp", ".c", ".h"))]
        allowed = public_closure(nl_names(libs))
        for path in paths:
            check(path, own, allowed, ())

    tests = os.path.join(root, "tests")
    if os.path.isdir(tests):
        for entry in sorted(os.listdir(tests)):
            lists = os.path.join(tests, entry, "CMakeLists.txt")
            if not os.path.isfile(lists):
                continue
            for kind, folder, groups in parse_calls(lists):
                if kind != "nl_add_tests":
                    continue
                paths = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(tests, entry))
                         for f in fs if f.endswith((".cpp", ".h"))]
                check_program(paths, groups["LIBS"], public_closure(nl_names(groups["LIBS"])))
    bench = os.path.join(root, "bench")
    if os.path.isdir(bench):
        for entry in sorted(os.listdir(bench)):
            if not entry.endswith(".cmake"):
                continue
            for kind, name, groups in parse_calls(os.path.join(bench, entry)):
                program = os.path.join(bench, name + ".cpp")
                if kind == "nl_add_benchmark" and os.path.isfile(program):
                    # A benchmark measures the internals of the libraries it links.
                    check_program([program], groups["LIBS"], public_closure(nl_names(groups["LIBS"])))

    for problem in sorted(problems):
        print(problem)
    if problems:
        print(f"check-includes: {len(problems)} include(s) not allowed by the link lists")
        return 1
    print(f"check-includes: {len(libraries)} libraries, every include allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
