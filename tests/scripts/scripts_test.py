#!/usr/bin/env python3
"""The formatting and folder checks, each run on a small tree of its own: a copy of the script
finds the tree's top from where it lies."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Tree(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qv-scripts-")
        self.addCleanup(shutil.rmtree, self.top)

    def copy_script(self, name):
        os.makedirs(os.path.join(self.top, "scripts"), exist_ok=True)
        shutil.copy(os.path.join(ROOT, "scripts", name), os.path.join(self.top, "scripts", name))

    def run_script(self, *command):
        done = subprocess.run(command, cwd=self.top, capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout + done.stderr


class FormatCheck(Tree):
    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.top, check=True, capture_output=True)

    def test_new_files_are_checked_and_ignored_ones_are_not(self):
        self.copy_script("check_format.sh")
        shutil.copy(os.path.join(ROOT, ".clang-format"), self.top)
        self.git("init", "-q")
        write(os.path.join(self.top, ".gitignore"), "/build/\n")
        write(os.path.join(self.top, "native", "kept.cpp"), "int kept() { return 1; }\n")
        self.git("add", ".")
        # Ignored output (a build folder) is not ours to format.
        write(os.path.join(self.top, "build", "made.cpp"), "int   made( ){return 1;}\n")
        self.assertEqual(self.run_script("bash", "scripts/check_format.sh")[0], 0)

        write(os.path.join(self.top, "native", "fresh.cpp"), "int   fresh( ){return 1;}\n")
        code, out = self.run_script("bash", "scripts/check_format.sh")
        self.assertEqual(code, 1, out)
        self.assertIn("native/fresh.cpp", out)
        self.assertNotIn("made.cpp", out)


class FolderCheck(Tree):
    def test_a_folder_with_a_third_library_fails_by_name(self):
        self.copy_script("check_folders.py")
        # A library and its second target; a commented-out call is no library.
        write(os.path.join(self.top, "native", "a", "CMakeLists.txt"),
              "qv_library(qv_a SOURCES a.cpp)\n# qv_library(qv_old SOURCES old.cpp)\n"
              "qv_library(qv_a_app SOURCES app.cpp)\n")
        write(os.path.join(self.top, "native", "b", "CMakeLists.txt"), "qv_library(qv_b SOURCES b.cpp)\n")
        code, out = self.run_script("python3", "scripts/check_folders.py")
        self.assertEqual(code, 0, out)

        write(os.path.join(self.top, "native", "b", "CMakeLists.txt"),
              "qv_library(qv_b SOURCES b.cpp)\nqv_library(qv_b_app\n  SOURCES app.cpp)\n"
              "add_library(qv_b_tool STATIC t.cpp)\n")
        code, out = self.run_script("python3", "scripts/check_folders.py")
        self.assertEqual(code, 1, out)
        self.assertIn("native/b: qv_b, qv_b_app, qv_b_tool", out)
        self.assertNotIn("native/a", out)


if __name__ == "__main__":
    unittest.main()
