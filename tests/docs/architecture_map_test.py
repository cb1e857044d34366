#!/usr/bin/env python3
"""The checks of architecture_map.py on small trees made for each case."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import architecture_map  # noqa: E402

BASE_FILES = {
    "util/text.cpp": "",
    "util/text.hpp": "",
    "com/server.idl": "",
    "com/version.rc": "",
    "cli/main.cpp": "",
    "tests/util/text_test.cpp": "",  # tests need not be named
    "bench/run.cpp": '#include "util/text.hpp"\n',
}
BASE_PAGE = "util/text.* holds the text; com/server.idl, com/version.rc. The command is cli/main.cpp.\n"


def findings(files, page):
    with tempfile.TemporaryDirectory() as root:
        for path, content in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(content)
        os.makedirs(os.path.join(root, "docs"), exist_ok=True)
        with open(os.path.join(root, "docs", "architecture.md"), "w", encoding="utf-8") as f:
            f.write(page)
        return architecture_map.check(root)


class ArchitectureMap(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("the page and the tree agree", {}, BASE_PAGE, []),
            ("a folder named with its slash", {}, BASE_PAGE + "See util/ and tests/util.\n", []),
            ("a source file the page does not name", {"soap/wire.cpp": ""}, BASE_PAGE,
             ["source file not named on the page: soap/wire.cpp"]),
            ("a header beside a file named by its path alone", {"cli/main.hpp": ""}, BASE_PAGE,
             ["source file not named on the page: cli/main.hpp"]),
            ("a file in a subfolder", {"include/pub/api.hpp": ""}, BASE_PAGE,
             ["source file not named on the page: include/pub/api.hpp"]),
            ("a folder in bold names none of its files", {"soap/wire.cpp": ""},
             BASE_PAGE + "- **soap/**: the wire.\n",
             ["source file not named on the page: soap/wire.cpp"]),
            ("other kinds of file need no name", {"sim/console/page.js": "", "cli/notes.txt": ""},
             BASE_PAGE, []),
            ("a named file that is gone", {}, BASE_PAGE + "Old: soap/gone.cpp, here.\n",
             ["named but missing: soap/gone.cpp"]),
            ("a name that matches nothing", {}, BASE_PAGE + "And soap/gone.* too.\n",
             ["named but matching no file: soap/gone.*"]),
            ("a named folder that is gone", {}, BASE_PAGE + "In packaging/ there is nothing.\n",
             ["named but missing: packaging/"]),
            ("bench with a test header", {"bench/run.cpp": '#include "tests/support/fake.hpp"\n'}, BASE_PAGE,
             ["bench/run.cpp includes the test header tests/support/fake.hpp"]),
            ("and/or is no path, but client/server is taken for one", {},
             BASE_PAGE + "Reads and/or writes; a client/server pair.\n",
             ["named but missing: client/server"]),
        ]
        for name, extra, page, expected in cases:
            with self.subTest(name):
                files = dict(BASE_FILES)
                files.update(extra)
                self.assertEqual(findings(files, page), expected)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=1).result
    sys.exit(0 if result.wasSuccessful() else 1)
