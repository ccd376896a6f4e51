#!/usr/bin/env python3
"""Fails when an include or a CMake dependency breaks the project's layout.

Each #include is resolved as the compiler resolves it: a quoted name first
beside the including file, then along the include folders the CMake lines give
(every libs/<lib>/include, the including library's own src/, tests/support/include
and the program's src/). A name found in the tree belongs to the library or
program part it was found in, however it is spelled ("../../engine/include/..."
is the engine); a name found nowhere is an outside library's header, known by the
HEAVY table below.

The rules (CONTRIBUTING.md draws the layers):
- a library under libs/ includes headers only of the libraries it may use:
  those reachable along EDGES (the layers below it), and never another
  library's private src/ headers;
- nothing under libs/ includes a file of the program (apps/);
- apps/pellucora-cli/src/mcp/ includes no cli/ file, and cli/ and mcp/ include
  only the libraries FRONT_ENDS gives them;
- a heavy outside library (HEAVY) is included only by the product code of its one
  owner, never in a public header (include/), and is linked only by its owner,
  privately;
- product code (libs/*/src, libs/*/include, apps/*/src) includes no test file, and
  no file includes another library's tests/ folder: fixtures shared between
  libraries, the end-to-end tests or the benchmarks live in tests/support;
- a library's pellucora_library(...) line lists (DEPS or PRIVATE_DEPS) exactly
  the pellucora_* libraries its src/ and include/ include, and every library
  its public headers include is a DEPS entry (a PRIVATE one would not reach
  the users of those headers). TEST_DEPS are the tests' own business.

Usage: scripts/check-layout.py [source root]   (exit 1 and one line per fault)
"""
import fnmatch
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

# The libraries each front end may include itself (apps/pellucora-cli/CMakeLists.txt
# links these); everything else they reach through the engine. The command line
# also starts the MCP server (mcp/server.hpp) and runs the office worker.
FRONT_ENDS = {
    "cli": ["engine", "ops", "office", "tools", "settings", "containers", "draw", "core", "platform"],
    "mcp": ["engine", "ops", "tools", "settings", "containers", "draw", "core", "platform"],
}

# Heavy outside libraries: the headers that name them, the one library that owns
# each (everyone else goes through it) and its ext:: name in cmake/linking.cmake.
HEAVY = {
    "qpdf": ("pdf", ["qpdf/*"]),
    "zip": ("containers", ["zip.h", "zipconf.h"]),
    "archive": ("containers", ["archive.h", "archive_entry.h"]),
    "freetype": ("draw", ["ft2build.h", "freetype/*", "freetype2/*"]),
    "harfbuzz": ("draw", ["hb.h", "hb-*.h", "harfbuzz/*"]),
    "harfbuzz_subset": ("draw", ["hb-subset.h"]),
    "cairo": ("draw", ["cairo.h", "cairo-*.h", "cairo/*"]),
    "fontconfig": ("draw", ["fontconfig/*"]),
    "fribidi": ("draw", ["fribidi.h", "fribidi/*"]),
    "icu": ("draw", ["unicode/*"]),
    "icu_i18n": ("draw", []),
    "tiff": ("codec", ["tiffio.h", "tiff.h", "tiffconf.h"]),
    "png": ("codec", ["png.h", "pngconf.h"]),
    "jpeg": ("codec", ["jpeglib.h", "jerror.h", "jconfig.h", "jmorecfg.h"]),
    "turbojpeg": ("codec", ["turbojpeg.h"]),
    "webp": ("codec", ["webp/*"]),
    "gif": ("codec", ["gif_lib.h"]),
    "lcms": ("codec", ["lcms2.h", "lcms2_plugin.h"]),
    "toml": ("settings", ["toml++/*"]),
    "libxml2": ("containers", ["libxml/*"]),
}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
SOURCE_EXT = (".hpp", ".h", ".cpp", ".cc", ".ipp", ".inc")
APP = os.path.join("apps", "pellucora-cli")


def reachable(lib):
    seen, todo = set(), list(EDGES.get(lib, []))
    while todo:
        x = todo.pop()
        if x not in seen:
            seen.add(x)
            todo.extend(EDGES.get(x, []))
    return seen


def heavy_library(name):
    """The HEAVY key of an outside header, or None."""
    for key, (_, patterns) in HEAVY.items():
        if any(fnmatch.fnmatchcase(name, p) for p in patterns):
            return key
    return None


def sources(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d != "build" and not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(dirpath, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # Block comments can hold example code; line comments cannot hold a directive.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for m in INCLUDE.finditer(text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1) == '"', m.group(2)


class Tree:
    """Where each file of the tree belongs, and where an include of it leads."""

    def __init__(self, root, libs):
        self.root = root
        self.libs = libs
        self.public_roots = [os.path.join(root, "libs", lib, "include") for lib in libs]
        self.support = os.path.join(root, "tests", "support", "include")
        self.app_src = os.path.join(root, APP, "src")

    def owner(self, path):
        """(kind, name, part) of a file: ("lib", lib, "include"|"src"|"tests"|...), ("app", "cli"|"mcp"|"main"|"tests", ...),
        ("support", ...), ("e2e", ...), ("bench", ...), ("fuzz", ...), or ("other", ...)."""
        parts = os.path.relpath(path, self.root).split(os.sep)
        if len(parts) >= 3 and parts[0] == "libs":
            return "lib", parts[1], parts[2]
        if parts[:2] == ["apps", "pellucora-cli"]:
            if len(parts) >= 4 and parts[2] == "src" and parts[3] in ("cli", "mcp"):
                return "app", parts[3], "src"
            if len(parts) >= 3 and parts[2] == "src":
                return "app", "main", "src"
            return "app", "tests", "tests"
        if parts[:2] == ["tests", "support"]:
            return "support", "support", "tests"
        if parts[0] == "tests":
            return "e2e", parts[1] if len(parts) > 2 else "", "tests"
        if parts[0] in ("bench", "fuzz"):
            return parts[0], parts[1] if len(parts) > 2 else "", "tests"
        return "other", parts[0], ""

    def search_path(self, path):
        """The include folders the compiler searches for `path`'s angle-bracket includes, in order."""
        kind, name, part = self.owner(path)
        roots = []
        if kind == "lib":
            roots.append(os.path.join(self.root, "libs", name, "include"))
            if part in ("src", "tests"):
                roots.append(os.path.join(self.root, "libs", name, "src"))
        roots += self.public_roots + [self.support, self.app_src]
        return roots

    def resolve(self, path, quoted, name):
        """The file `#include name` in `path` reads, or None for an outside header."""
        roots = ([os.path.dirname(path)] if quoted else []) + self.search_path(path)
        for r in roots:
            candidate = os.path.normpath(os.path.join(r, name))
            if os.path.isfile(candidate) and candidate.startswith(self.root + os.sep):
                return candidate
        return None


def cmake_deps(cmakelists, lib):
    """The line of pellucora_library(lib ...) and its DEPS, PRIVATE_DEPS and TEST_DEPS: pellucora_* names without
    the prefix, ext::* names with theirs."""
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
        elif section and word.startswith("ext::"):
            deps[section].add(word)
    return text.count("\n", 0, m.start()) + 1, deps


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    libs_dir = os.path.join(root, "libs")
    libs = sorted(d for d in os.listdir(libs_dir) if os.path.isfile(os.path.join(libs_dir, d, "CMakeLists.txt")))
    tree = Tree(root, libs)
    faults = []

    def fault(path, line, text):
        faults.append(f"{os.path.relpath(path, root)}:{line}: {text}")

    used = {lib: set() for lib in libs}
    used_publicly = {lib: set() for lib in libs}

    for top in ("libs", "apps", "tests", "bench", "fuzz"):
        for path in sources(os.path.join(root, top)):
            kind, name, part = tree.owner(path)
            product = (kind == "lib" and part in ("src", "include")) or (kind == "app" and part == "src")
            for line, quoted, written in includes(path):
                target = tree.resolve(path, quoted, written)
                if target is None:
                    heavy = heavy_library(written)
                    if heavy is None or not product:
                        continue
                    owner = HEAVY[heavy][0]
                    if kind == "lib" and part == "include":
                        fault(path, line, f"a public header includes `{written}` ({heavy}): keep {heavy} types in "
                                          f"src/ so they never leak to the users of `{name}`")
                    elif not (kind == "lib" and name == owner):
                        fault(path, line, f"`{written}` ({heavy}) is used outside `{owner}`, its one owner: "
                                          f"go through pellucora/{owner}/")
                    continue
                t_kind, t_name, t_part = tree.owner(target)
                shown = os.path.relpath(target, root)
                # Test files stay with the tests.
                if t_part == "tests" or t_kind == "support":
                    if product:
                        fault(path, line, f"product code includes the test file `{shown}`")
                    elif t_kind == "lib" and not (kind == "lib" and name == t_name):
                        fault(path, line, f"reaches into `{t_name}`'s tests for `{shown}`: a fixture shared "
                                          f"outside its library goes in tests/support/include/pellucora/testing/")
                    continue
                if kind == "lib":
                    if t_kind == "app":
                        fault(path, line, f"a library file includes `{written}` from the program ({shown})")
                        continue
                    if part not in ("src", "include") or t_kind != "lib" or t_name == name:
                        continue
                    if t_name not in reachable(name):
                        fault(path, line, f"`{name}` may not include `{written}` (the layout has no way from "
                                          f"{name} to {t_name})")
                    elif t_part != "include":
                        fault(path, line, f"`{name}` includes `{shown}`, a private header of `{t_name}`: "
                                          f"use its include/pellucora/{t_name}/")
                    used[name].add(t_name)
                    if part == "include":
                        used_publicly[name].add(t_name)
                elif kind == "app" and name in FRONT_ENDS:
                    if t_kind == "app" and name == "mcp" and t_name == "cli":
                        fault(path, line, f"mcp/ includes the command line's `{written}`")
                    elif t_kind == "lib" and t_name not in FRONT_ENDS[name]:
                        fault(path, line, f"{name}/ may not include `{written}` (the front ends reach `{t_name}` "
                                          f"through the engine; FRONT_ENDS in scripts/check-layout.py)")
                    elif t_kind == "lib" and t_part != "include":
                        fault(path, line, f"{name}/ includes `{shown}`, a private header of `{t_name}`")

    for lib in libs:
        cmakelists = os.path.join(libs_dir, lib, "CMakeLists.txt")
        if lib not in EDGES:
            fault(cmakelists, 1,
                  f"library `{lib}` has no place in the layout (add its edges to scripts/check-layout.py)")
            continue
        at, deps = cmake_deps(cmakelists, lib)
        if deps is None:
            fault(cmakelists, 1, f"no pellucora_library({lib} ...) line")
            continue
        listed = {d for d in deps["DEPS"] | deps["PRIVATE_DEPS"] if not d.startswith("ext::")}
        for other in sorted(listed - used[lib]):
            fault(cmakelists, at, f"`{lib}` lists pellucora_{other} but none of its files includes it")
        for other in sorted(used[lib] - listed):
            fault(cmakelists, at, f"`{lib}` includes `{other}` but does not list pellucora_{other}")
        for other in sorted(used_publicly[lib] - deps["DEPS"] - {lib}):
            if other in listed:
                fault(cmakelists, at,
                      f"a public header of `{lib}` includes `{other}`, a PRIVATE_DEPS entry: make it a DEPS entry "
                      f"or keep it out of include/")
        for section in ("DEPS", "PRIVATE_DEPS"):
            for dep in sorted(d for d in deps[section] if d.startswith("ext::")):
                heavy = dep[len("ext::"):]
                if heavy not in HEAVY:
                    continue
                if HEAVY[heavy][0] != lib:
                    fault(cmakelists, at, f"`{lib}` links {dep}, which only `{HEAVY[heavy][0]}` may use")
                elif section == "DEPS":
                    fault(cmakelists, at, f"`{lib}` links {dep} publicly: make it a PRIVATE_DEPS entry")

    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} layout fault(s); the allowed edges are in scripts/check-layout.py", file=sys.stderr)
        return 1
    print(f"layout holds ({len(libs)} libraries)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
