#!/usr/bin/env python3
"""The formatting and folder checks, each run on a small tree of its own: a copy of the script
finds the tree's top from where it lies; and the shared build functions the scripts source."""
import grp
import os
import pwd
import shutil
import stat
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


def free_account_id():
    """A number no account, group or running process has."""
    running = set()
    for entry in os.listdir("/proc"):
        try:
            running.add(os.stat(os.path.join("/proc", entry)).st_uid)
        except OSError:
            pass
    uid = 4300
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            try:
                grp.getgrgid(uid)
            except KeyError:
                if uid not in running:
                    return uid
        uid += 1


class FuzzAlone(Tree):
    # Stand-ins for a fuzz target: (name, command, its status through fuzz_alone, names left).
    # They run in one shell in this order, as soak.sh reads FUZZ_LEFT, so a crash after a run
    # that left something must not inherit its names.
    CASES = [
        ("dot", 'touch "$TMPDIR/.lock"', 1, {".lock"}),
        ("crash", 'touch "$TMPDIR/half"; exit 3', 3, set()),
        ("plain", 'echo x >"$TMPDIR/crash-input"; mkdir "$TMPDIR/d"', 1, {"crash-input", "d"}),
        # A folder made read-only, which rm -rf alone cannot empty, unless it runs as root: so
        # the rows run as another user too.
        ("sealed", 'mkdir -p "$TMPDIR/ro/in" && touch "$TMPDIR/ro/in/f" && chmod 500 "$TMPDIR/ro/in" "$TMPDIR/ro"', 1,
         {"ro"}),
        ("clean", 'f=$(mktemp) && rm "$f"', 0, set()),
    ]

    def check_cases(self, uid=None):
        """Runs the rows through fuzz_alone in one shell, in a TMPDIR in the tree; as the user
        `uid`, who then owns the tree, when given."""
        outer = os.path.join(self.top, "tmp")
        os.mkdir(outer)
        self.addCleanup(subprocess.run, ["chmod", "-R", "u+rwx", self.top])
        self.copy_script("builds.sh")
        become = []
        if uid is not None:
            for folder in (self.top, outer):
                os.chown(folder, uid, uid)
            become = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]
        driver = ["set -euo pipefail", ". scripts/builds.sh"]
        for name, command, _, _ in self.CASES:
            driver.append(f"status=0; fuzz_alone {name} sh -c '{command}' || status=$?")
            driver.append(f'echo "{name}|$status|$FUZZ_LEFT"')
        done = subprocess.run([*become, "bash", "-c", "\n".join(driver)], cwd=self.top, capture_output=True,
                              text=True, timeout=30, env={**os.environ, "TMPDIR": outer, "HOME": self.top})
        self.assertEqual(done.returncode, 0, done.stderr)
        results = {name: (int(status), set(left.split())) for name, status, left in
                   (line.split("|") for line in done.stdout.splitlines())}
        for name, _, status, left in self.CASES:
            with self.subTest(name):
                self.assertEqual(results[name], (status, left), done.stderr)
                # test.sh shows only the stderr line of a run that left something.
                said = [line.split(": ", 1)[1] for line in done.stderr.splitlines()
                        if line.startswith(f"fuzz target {name} left in its TMPDIR: ")]
                self.assertEqual([set(line.split()) for line in said], [left] if left else [], done.stderr)
        # Each run's folder goes with it, and no target wrote beside it.
        self.assertEqual(os.listdir(outer), [], done.stderr)

    def test_what_a_target_leaves_fails_it_by_name_and_goes(self):
        self.check_cases()

    def test_as_a_user_a_read_only_folder_stops_it_goes_too(self):
        if os.geteuid() != 0:
            self.skipTest("not root: the plain run already runs as a user whom a read-only folder stops")
        # The user will own the tree, so it needs only to pass through the folders above it.
        folder = self.top
        while folder != os.path.dirname(folder):
            folder = os.path.dirname(folder)
            if not os.stat(folder).st_mode & stat.S_IXOTH:
                self.skipTest(f"{folder} is closed to other users, so another user cannot reach a folder in it")
        self.check_cases(free_account_id())


if __name__ == "__main__":
    unittest.main()
