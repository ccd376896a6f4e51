#!/usr/bin/env python3
"""The layout checker's own tests: a small tree that holds, then the same tree
with one fault planted, which the checker must name (file, line and rule).

Usage: tests/layout/check_layout_test.py [scripts/check-layout.py]
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.abspath(os.environ.get("PELLUCORA_CHECK_LAYOUT")
                          or os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layout.py"))

LIBS = ["engine", "ops", "office", "documents", "sheets", "imaging", "metadata", "draw", "containers", "pdf",
        "tools", "settings", "core", "codec", "platform"]

# A tree that holds: each library's CMake line, a few headers and sources that
# use what the layout gives them, a library's own test fixture, the shared test
# support, and both front ends.
GOOD = {
    "libs/pdf/CMakeLists.txt": "pellucora_library(pdf PRIVATE_DEPS ext::qpdf TEST_DEPS ext::qpdf)\n",
    "libs/pdf/include/pellucora/pdf/pages.hpp": "#pragma once\n#include <string>\n",
    "libs/pdf/src/pages.cpp": '#include "pellucora/pdf/pages.hpp"\n#include "qpdf_util.hpp"\n'
                              "#include <qpdf/QPDF.hh>\n",
    "libs/pdf/src/qpdf_util.hpp": "#pragma once\n",
    "libs/pdf/tests/pdf_fixtures.hpp": "#pragma once\n",
    "libs/pdf/tests/pdf_test.cpp": '#include "pdf_fixtures.hpp"\n#include "../src/qpdf_util.hpp"\n'
                                   '#include "pellucora/testing/support.hpp"\n#include <qpdf/QPDF.hh>\n',
    "libs/metadata/CMakeLists.txt": "pellucora_library(metadata PRIVATE_DEPS pellucora_pdf)\n",
    "libs/metadata/src/pdf_meta.cpp": '#include "pellucora/pdf/pages.hpp"\n',
    "libs/ops/CMakeLists.txt": "pellucora_library(ops PRIVATE_DEPS pellucora_pdf TEST_DEPS pellucora_pdf)\n",
    "libs/ops/src/pdf_edits.cpp": '#include "pellucora/pdf/pages.hpp"\n',
    "libs/ops/tests/pdf_edits_test.cpp": '#include "pellucora/testing/pdf_fixtures.hpp"\n',
    "libs/engine/CMakeLists.txt": "pellucora_library(engine)\n",
    "libs/engine/include/pellucora/engine/job.hpp": "#pragma once\n",
    "libs/codec/CMakeLists.txt": "pellucora_library(codec PRIVATE_DEPS ext::png)\n",
    "libs/codec/src/png.cpp": "#include <png.h>\n#include <vector>\n",
    "libs/draw/CMakeLists.txt": "pellucora_library(draw PRIVATE_DEPS ext::cairo ext::harfbuzz)\n",
    "libs/draw/include/pellucora/draw/canvas.hpp": "#pragma once\n",
    "libs/draw/src/canvas.cpp": '#include "pellucora/draw/canvas.hpp"\n#include <cairo.h>\n#include <hb.h>\n',
    "tests/support/include/pellucora/testing/support.hpp": "#pragma once\n",
    "tests/support/include/pellucora/testing/pdf_fixtures.hpp": "#pragma once\n",
    "tests/e2e/cli_test.cpp": '#include "pellucora/testing/pdf_fixtures.hpp"\n',
    "bench/pdf/pdf_bench.cpp": '#include "pellucora/testing/pdf_fixtures.hpp"\n#include "pellucora/pdf/pages.hpp"\n',
    "apps/pellucora-cli/src/main.cpp": '#include "cli/app.hpp"\n',
    "apps/pellucora-cli/src/cli/app.hpp": "#pragma once\n",
    "apps/pellucora-cli/src/cli/app.cpp": '#include "cli/app.hpp"\n#include "mcp/server.hpp"\n'
                                          '#include "pellucora/engine/job.hpp"\n#include "pellucora/draw/canvas.hpp"\n',
    "apps/pellucora-cli/src/mcp/server.hpp": "#pragma once\n",
    "apps/pellucora-cli/src/mcp/tool_call.cpp": '#include "server.hpp"\n#include "pellucora/engine/job.hpp"\n',
    "apps/pellucora-cli/tests/app_test.cpp": '#include "cli/app.hpp"\n#include "mcp/server.hpp"\n',
}


def write_tree(root, files):
    for lib in LIBS:
        files.setdefault(f"libs/{lib}/CMakeLists.txt", f"pellucora_library({lib})\n")
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def check(files):
    """The checker's exit code and output on a tree of `files`."""
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, dict(files))
        run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


def planted(path, text, **also):
    """GOOD with `text` appended to `path` (the fault is on the file's last line) and other files added."""
    files = dict(GOOD)
    files[path] = files.get(path, "") + text
    files.update(also)
    return files, f"{path}:{files[path].count(chr(10))}:"


class GoodTree(unittest.TestCase):
    def test_a_tree_that_keeps_the_layout_passes(self):
        code, out = check(GOOD)
        self.assertEqual(code, 0, out)
        self.assertIn("layout holds", out)


class PlantedFaults(unittest.TestCase):
    """Each planted fault fails the check, and the line names the file, the line and what is wrong."""

    def assertCaught(self, files, where, what):
        code, out = check(files)
        self.assertEqual(code, 1, out)
        matching = [line for line in out.splitlines() if line.startswith(where)]
        self.assertTrue(matching, f"{where} not named in:\n{out}")
        self.assertTrue(any(what in line for line in matching), f"no `{what}` at {where} in:\n{out}")

    # 1
    def test_a_library_including_one_above_it_by_name(self):
        files, where = planted("libs/codec/src/png.cpp", '#include "pellucora/engine/job.hpp"\n')
        self.assertCaught(files, where, "the layout has no way from codec to engine")

    # 2
    def test_mcp_including_a_command_line_file(self):
        files, where = planted("apps/pellucora-cli/src/mcp/tool_call.cpp", '#include "cli/app.hpp"\n')
        self.assertCaught(files, where, "mcp/ includes the command line's")

    # 3
    def test_an_upward_include_written_as_a_relative_path(self):
        files, where = planted("libs/codec/src/png.cpp", '#include "../../engine/include/pellucora/engine/job.hpp"\n')
        self.assertCaught(files, where, "the layout has no way from codec to engine")

    def test_a_relative_include_of_another_librarys_private_header(self):
        files, where = planted("libs/ops/src/pdf_edits.cpp", '#include "../../pdf/src/qpdf_util.hpp"\n')
        self.assertCaught(files, where, "a private header of `pdf`")

    # 4
    def test_a_heavy_librarys_header_in_a_public_header(self):
        files, where = planted("libs/pdf/include/pellucora/pdf/pages.hpp", "#include <qpdf/QPDFObjectHandle.hh>\n")
        self.assertCaught(files, where, "a public header includes `qpdf/QPDFObjectHandle.hh`")

    def test_cairo_in_a_public_header_of_its_owner(self):
        files, where = planted("libs/draw/include/pellucora/draw/canvas.hpp", "#include <cairo.h>\n")
        self.assertCaught(files, where, "a public header includes `cairo.h` (cairo)")

    # 5
    def test_mcp_including_a_library_the_layout_does_not_give_it(self):
        files, where = planted("apps/pellucora-cli/src/mcp/tool_call.cpp", '#include "pellucora/pdf/pages.hpp"\n')
        self.assertCaught(files, where, "mcp/ may not include `pellucora/pdf/pages.hpp`")

    def test_cli_including_a_library_the_layout_does_not_give_it(self):
        files, where = planted("apps/pellucora-cli/src/cli/app.cpp", '#include "pellucora/pdf/pages.hpp"\n')
        self.assertCaught(files, where, "cli/ may not include `pellucora/pdf/pages.hpp`")

    # 6
    def test_qpdf_used_outside_its_owner(self):
        files, where = planted("libs/metadata/src/pdf_meta.cpp", "#include <qpdf/QPDF.hh>\n")
        self.assertCaught(files, where, "(qpdf) is used outside `pdf`")

    def test_libzip_used_by_the_command_line(self):
        files, where = planted("apps/pellucora-cli/src/cli/app.cpp", "#include <zip.h>\n")
        self.assertCaught(files, where, "(zip) is used outside `containers`")

    def test_freetype_and_harfbuzz_used_outside_draw(self):
        for header, name in (("ft2build.h", "freetype"), ("hb.h", "harfbuzz"), ("archive.h", "archive")):
            with self.subTest(header=header):
                files, where = planted("libs/ops/src/pdf_edits.cpp", f"#include <{header}>\n")
                self.assertCaught(files, where, f"({name}) is used outside")

    def test_a_heavy_library_linked_outside_its_owner(self):
        files = dict(GOOD)
        files["libs/metadata/CMakeLists.txt"] = "pellucora_library(metadata PRIVATE_DEPS pellucora_pdf ext::qpdf)\n"
        self.assertCaught(files, "libs/metadata/CMakeLists.txt:1:", "links ext::qpdf, which only `pdf` may use")

    # 7
    def test_a_test_including_another_librarys_fixture(self):
        files, where = planted("libs/ops/tests/pdf_edits_test.cpp", '#include "../../pdf/tests/pdf_fixtures.hpp"\n')
        self.assertCaught(files, where, "reaches into `pdf`'s tests")

    def test_a_benchmark_including_a_librarys_fixture(self):
        files, where = planted("bench/pdf/pdf_bench.cpp", '#include "../../libs/pdf/tests/pdf_fixtures.hpp"\n')
        self.assertCaught(files, where, "reaches into `pdf`'s tests")

    def test_product_code_including_a_test_fixture(self):
        files, where = planted("libs/ops/src/pdf_edits.cpp", '#include "pellucora/testing/pdf_fixtures.hpp"\n')
        self.assertCaught(files, where, "product code includes the test file")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CHECKER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
