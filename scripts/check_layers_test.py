#!/usr/bin/env python3
"""Tests of scripts/check-layers on made-up trees: a crossing include is refused with both files
and both targets named, a tree that keeps to its layers is accepted."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

# low <- mid <- top, each a module with a test program; support is the shared test helpers.
LAYERS = [
    ("low", "", "core/low/"),
    ("mid", "low", "core/mid/"),
    ("mid_tests", "mid;support", "core/mid/mid_test.cpp"),
    ("top", "mid", "core/top/"),
    ("support", "low", "tests/support/"),
    ("bench_thing", "top", "bench/thing.cpp"),
]

# A tree that keeps to its layers: an include through two links, one beside the file, a test
# that uses its module and its test helpers through a fixture header, a third-party header.
CLEAN = {
    "core/low/low.h": "",
    "core/low/low.cpp": '#include "core/low/low.h"\n#include "low.h"\n',
    "core/mid/mid.h": '#include "core/low/low.h"\n',
    "core/mid/mid.cpp": '#include "core/mid/mid.h"\n#include "sqlite3.h"\n',
    "core/mid/mid_fixture.h": '#include "core/mid/mid.h"\n#include "tests/support/phone.h"\n',
    "core/mid/mid_test.cpp": '#include "core/mid/mid_fixture.h"\n#include "tests/support/phone.h"\n',
    "core/top/top.h": '#include "core/mid/mid.h"\n',
    "core/top/top.cpp": '#include "core/top/top.h"\n#include "core/low/low.h"\n',
    "tests/support/phone.h": '#include "core/low/low.h"\n',
    "bench/thing.cpp": '  #  include "core/top/top.h"\n#include <vector>\n',
}


def run(files, layers=LAYERS, write_layers=True):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write(text)
        layers_path = os.path.join(root, "build", "layers.txt")
        if write_layers:
            os.makedirs(os.path.dirname(layers_path))
            with open(layers_path, "w", encoding="utf-8") as out:
                out.writelines(f"{name}\t{links}\t{places}\n" for name, links, places in layers)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root, "--layers", layers_path],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_a_tree_within_its_layers_is_accepted(self):
        code, errors = run(CLEAN)
        self.assertEqual(code, 0, errors)
        self.assertEqual(errors, "")

    def test_each_crossing_is_refused_with_both_files_and_both_targets(self):
        cases = [
            ("upward include",
             {"core/low/low.cpp": '#include "core/mid/mid.h"\n'},
             ["core/low/low.cpp (low) includes core/mid/mid.h (mid), which low doesn't link"]),
            ("test helpers outside the tests",
             {"core/top/top.cpp": '#include "tests/support/phone.h"\n'},
             ["core/top/top.cpp (top) includes tests/support/phone.h (support), "
              "which top doesn't link"]),
            # A header that the library itself includes is the library's, fixture or not.
            ("fixture used by the library",
             {"core/mid/mid.cpp": '#include "core/mid/mid_fixture.h"\n'},
             ["core/mid/mid_fixture.h (mid) includes tests/support/phone.h (support), "
              "which mid doesn't link"]),
            ("include found beside the file",
             {"core/low/low.cpp": '#include "../mid/mid.h"\n'},
             ["core/low/low.cpp (low) includes core/mid/mid.h (mid), which low doesn't link"]),
            ("a file that no target builds",
             {"desktop/src/main.cpp": '#include "core/top/top.h"\n'},
             ["desktop/src/main.cpp belongs to no target"]),
        ]
        for label, changes, expected in cases:
            with self.subTest(label):
                code, errors = run({**CLEAN, **changes})
                self.assertEqual(code, 1, errors)
                for line in expected:
                    self.assertIn(line, errors)
                self.assertEqual(len(errors.strip().splitlines()), len(expected) + 1, errors)

    def test_missing_layers_file_is_its_own_failure(self):
        code, errors = run(CLEAN, write_layers=False)
        self.assertEqual(code, 2)
        self.assertIn("configure the build first", errors)


if __name__ == "__main__":
    unittest.main()
