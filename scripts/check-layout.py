#!/usr/bin/env python3
"""Fails when an include or a CMake dependency breaks the project's layout.

The rules (CONTRIBUTING.md draws the layers):
- a library under libs/ includes headers only of the libraries it may use:
  those reachable along EDGES (the layers below it);
- nothing under libs/ includes a file of the program (apps/);
- apps/pellucora-cli/src/mcp/ includes no cli/ file;
- a library's pellucora_library(...) line lists (DEPS or PRIVATE_DEPS) exactly
  the pellucora_* libraries its src/ and include/ include, and every library
  its public headers include is a DEPS entry (a PRIVATE one would not reach
  the users of those headers). TEST_DEPS are the tests' own business.

Usage: scripts/check-layout.py [source root]   (exit 1 and one line per fault)
"""
import os
import re
import sys

# Who may use whom, one step; a library may use everything reachable from it.
EDGES = {
    "engine": ["ops", "office", "documents", "sheets", "codec", "pdf", "containers", "tools", "settings", "core"],
    "ops": ["imaging", "metadata", "pdf", "draw", "tools", "codec", "core"],
    "office": ["documents", "sheets", "draw", "containers"],
    "documents": ["sheets", "draw", "containers"],
    "sheets": ["containers"],
    "imaging": ["codec", "draw"],
    "metadata": ["codec", "pdf", "tools", "containers"],
    "draw": ["core"],
    "containers": ["core"],
    "pdf": ["core"],
    "tools": ["core"],
    "settings": ["core"],
    "core": ["platform"],
    "codec": ["platform"],
    "platform": [],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCE_EXT = (".hpp", ".h", ".cpp", ".cc", ".ipp", ".inc")


def reachable(lib):
    seen, todo = set(), list(EDGES.get(lib, []))
    while todo:
        x = todo.pop()
        if x not in seen:
            seen.add(x)
            todo.extend(EDGES.get(x, []))
    return seen


def sources(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(dirpath, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # Block comments can hold example code; line comments cannot hold a directive.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for m in INCLUDE.finditer(text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1)


def cmake_deps(cmakelists, lib):
    """The line of pellucora_library(lib ...) and its DEPS, PRIVATE_DEPS and TEST_DEPS pellucora_* names."""
    with open(cmakelists, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    m = re.search(r"\bpellucora_library\s*\(\s*" + re.escape(lib) + r"\b([^)]*)\)", text)
    if not m:
        return None, None
    deps = {"DEPS": set(), "PRIVATE_DEPS": set(), "TEST_DEPS": set()}
    section = None
    for word in m.group(1).split():
        if word in deps:
            section = word
        elif section and word.startswith("pellucora_"):
            deps[section].add(word[len("pellucora_"):])
    return text.count("\n", 0, m.start()) + 1, deps


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    libs_dir = os.path.join(root, "libs")
    libs = sorted(d for d in os.listdir(libs_dir) if os.path.isfile(os.path.join(libs_dir, d, "CMakeLists.txt")))
    faults = []

    def fault(path, line, text):
        faults.append(f"{os.path.relpath(path, root)}:{line}: {text}")

    for lib in libs:
        if lib not in EDGES:
            fault(os.path.join(libs_dir, lib, "CMakeLists.txt"), 1,
                  f"library `{lib}` has no place in the layout (add its edges to scripts/check-layout.py)")
            continue
        allowed = reachable(lib) | {lib}
        used, used_publicly = set(), set()
        for part in ("src", "include"):
            for path in sources(os.path.join(libs_dir, lib, part)):
                for line, name in includes(path):
                    m = re.match(r"pellucora/([a-z_]+)/", name)
                    if not m or m.group(1) == "testing":
                        continue
                    other = m.group(1)
                    if other not in allowed:
                        fault(path, line, f"`{lib}` may not include `{name}` (the layout has no way from {lib} to {other})")
                    if other != lib:
                        used.add(other)
                        if part == "include":
                            used_publicly.add(other)
        cmakelists = os.path.join(libs_dir, lib, "CMakeLists.txt")
        at, deps = cmake_deps(cmakelists, lib)
        if deps is None:
            fault(cmakelists, 1, f"no pellucora_library({lib} ...) line")
            continue
        listed = deps["DEPS"] | deps["PRIVATE_DEPS"]
        for other in sorted(listed - used):
            fault(cmakelists, at, f"`{lib}` lists pellucora_{other} but none of its files includes it")
        for other in sorted(used - listed):
            fault(cmakelists, at, f"`{lib}` includes `{other}` but does not list pellucora_{other}")
        for other in sorted(used_publicly - deps["DEPS"] - {lib}):
            if other in listed:
                fault(cmakelists, at,
                      f"a public header of `{lib}` includes `{other}`, a PRIVATE_DEPS entry: make it a DEPS entry "
                      f"or keep it out of include/")

    # Nothing under libs/ reaches into the program.
    for path in sources(libs_dir):
        for line, name in includes(path):
            if name.startswith(("apps/", "cli/", "mcp/")) or "/apps/" in name:
                fault(path, line, f"a library file includes `{name}` from the program")

    # The MCP server shares nothing with the command line but the engine.
    mcp_dir = os.path.join(root, "apps", "pellucora-cli", "src", "mcp")
    for path in sources(mcp_dir):
        for line, name in includes(path):
            if name.startswith("cli/") or "/cli/" in name:
                fault(path, line, f"mcp/ includes the command line's `{name}`")

    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} layout fault(s); the allowed edges are in scripts/check-layout.py", file=sys.stderr)
        return 1
    print(f"layout holds ({len(libs)} libraries)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
