#!/usr/bin/env python3
"""scripts/run-ctest on a small CTest project, with the arguments scripts/test gives it.

Each row builds a project of a passing test and one test of a kind, runs run-ctest over it and
checks its exit code and what it forgave. Tests that misbehave only once do so on their first
run (a marker file remembers it), as a test that failed under load would.
"""
import os
import subprocess
import sys
import tempfile

RUN_CTEST = sys.argv[1]

# name, shell command of the test (FIRST is true on its first run only), expected exit, forgiven
ROWS = [
    ("always_fails", "exit 1", 1, False),
    ("fails_once", 'if $FIRST; then echo "x_test.cpp:3: Failure"; exit 1; fi', 0, True),
    ("segfault_once", "if $FIRST; then kill -SEGV $$; fi", 1, False),
    ("abort_once", "if $FIRST; then kill -ABRT $$; fi", 1, False),
    ("timeout_once", "if $FIRST; then sleep 30; fi", 1, False),
    ("sanitizer_once", 'if $FIRST; then echo "==7==ERROR: AddressSanitizer: heap-use-after-free"; exit 1; fi',
     1, False),
    ("leak_once", 'if $FIRST; then echo "==7==ERROR: LeakSanitizer: detected memory leaks"; exit 1; fi', 1, False),
    ("ubsan_once", 'if $FIRST; then echo "a.cpp:9:5: runtime error: signed integer overflow"; exit 1; fi',
     1, False),
    ("child_crash_once", 'if $FIRST; then echo "CRASH: velloran_app ended by signal 11"; exit 1; fi', 1, False),
]

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(verdict NONE)
enable_testing()
{excluded}
add_test(NAME {area}_Suite.Passes COMMAND sh -c "echo ok")
add_test(NAME {area}_Suite.Case/0 COMMAND sh -c "{script}")
set_tests_properties({area}_Suite.Case/0 PROPERTIES TIMEOUT 3)
add_test(NAME zz_other.Passes COMMAND sh -c "echo ok")
"""


def run_row(work, name, command, half):
    src = os.path.join(work, name + "-" + half)
    os.makedirs(src)
    marker = os.path.join(src, "ran")
    script = f'FIRST=true; [ -e {marker} ] && FIRST=false; touch {marker}; {command}'
    script = script.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        # In the sanitizer half a failing test that the filter leaves out comes first, so that
        # the filtered run numbers the tests differently from the whole list.
        excluded = 'add_test(NAME e2e_Journey.LeftOut COMMAND sh -c "exit 1")' if half == "sanitizer" else ""
        f.write(PROJECT.format(area=name, script=script, excluded=excluded))
    build = os.path.join(src, "build")
    subprocess.run(["cmake", "-S", src, "-B", build], check=True, stdout=subprocess.DEVNULL)
    forgiven = os.path.join(src, "forgiven")
    open(forgiven, "w").close()
    # The arguments of scripts/test's two halves; the sanitizer half filters with -E.
    if half == "normal":
        args = ["-j", "4", "--timeout", "600"]
    else:
        args = ["-j", "4", "--timeout", "900", "-E", "^(pages|e2e|zz)_"]
    proc = subprocess.run([RUN_CTEST, build, half, forgiven] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    return proc.returncode, open(forgiven).read(), proc.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for half in ("normal", "sanitizer"):
            for name, command, expected, forgives in ROWS:
                code, forgiven, out = run_row(work, name, command, half)
                ok = (code == 0) == (expected == 0)
                ok = ok and ((name in forgiven) == forgives)
                # A forgiven test is named with why it failed the first time.
                ok = ok and (not forgives or "x_test.cpp:3: Failure" in forgiven)
                print(f"{half:9} {name:18} exit {code} forgiven {bool(forgiven.strip())}: "
                      f"{'ok' if ok else 'WRONG'}")
                if not ok:
                    failures.append(f"{half} {name}:\n{out}\nforgiven: {forgiven}")
    for f in failures:
        print(f)
    print(f"{len(ROWS) * 2 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
