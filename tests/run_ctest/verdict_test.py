#!/usr/bin/env python3
"""scripts/run-ctest on a small CTest project, with the arguments scripts/test gives it.

Each row builds a project of a passing test and one test of a kind, runs run-ctest over it and
checks its exit code and what it forgave. Tests that misbehave only once do so on their first
run (a marker file remembers it), as a test that failed under load would. A test program that
aborts while a sound server and an HTTP server of its own run must be named as a crash within
seconds, and leave no process behind.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

RUN_CTEST = sys.argv[1]
ABORT_WITH_SERVERS = sys.argv[2]

# name, shell command of the test (FIRST is true on its first run only), expected exit, forgiven.
# A row may hold several tests: a list of (case name, command, extra test properties).
BIG = "head -c 400000 /dev/zero | tr '\\\\0' x; echo"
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
    # A plain failure listed before a timed-out test whose name holds spaces, as a parameterised
    # test's did: the timeout is never forgiven, and such a name fails the run by itself.
    ("spaced_name_timeout", [
        ("Case/0", 'if $FIRST; then echo "x_test.cpp:3: Failure"; exit 1; fi', ""),
        ("Case/1  # GetParam() = 1", "sleep 30", "TIMEOUT 3"),
    ], 1, False),
    ("spaced_name_passes", [("Case/1  # GetParam() = 1", "true", "")], 1, False),
    # A sanitizer report beyond the first 300 KB of a failed test's output.
    ("report_after_400k", 'if $FIRST; then ' + BIG + '; echo "==7==ERROR: AddressSanitizer: heap-use-after-free"; '
     'exit 1; fi', 1, False),
    # A test that passed although a process it ran crashed or was reported by a sanitizer.
    ("child_crash_passed", 'echo "CRASH: velloran-mcp ended by signal 11 (Segmentation fault)"', 1, False),
    ("child_report_passed", 'echo "==9==ERROR: AddressSanitizer: heap-buffer-overflow" >&2', 1, False),
    # A wrapper script passing on its program's signal as an exit status.
    ("wrapper_signal_once", "if $FIRST; then exit 139; fi", 1, False),
    # Failed, then skipped itself on its own: not a pass.
    ("skipped_on_rerun", [("Case/0", 'if $FIRST; then exit 1; fi; echo "[  SKIPPED ] 1 test"',
                           'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"')], 1, False),
    # The sanitizer runtime's other reports.
    ("asan_check_once", 'if $FIRST; then echo "==7==AddressSanitizer CHECK failed: asan_allocator.cpp:190"; '
     'exit 1; fi', 1, False),
    ("lsan_fatal_once", 'if $FIRST; then echo "==7==LeakSanitizer has encountered a fatal error."; exit 1; fi',
     1, False),
    ("deadly_signal_once", 'if $FIRST; then echo "AddressSanitizer:DEADLYSIGNAL"; exit 1; fi', 1, False),
    # No test at all.
    ("no_test", [], 1, False),
]

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(verdict NONE)
enable_testing()
{tests}
"""


def add_test(name, script, properties=""):
    script = script.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    text = f'add_test(NAME [=[{name}]=] COMMAND sh -c "{script}")\n'
    if properties:
        text += f"set_tests_properties([=[{name}]=] PROPERTIES {properties})\n"
    return text


def run_row(work, name, command, half):
    src = os.path.join(work, name + "-" + half)
    os.makedirs(src)
    marker = os.path.join(src, "ran")
    first = f'FIRST=true; [ -e {marker} ] && FIRST=false; touch {marker}; '
    cases = command if isinstance(command, list) else [("Case/0", command, "TIMEOUT 3")]
    tests = ""
    # In the sanitizer half a failing test that the filter leaves out comes first, so that
    # the filtered run numbers the tests differently from the whole list.
    if half == "sanitizer":
        tests += add_test("e2e_Journey.LeftOut", "exit 1")
    if cases:
        tests += add_test(f"{name}_Suite.Passes", "echo ok")
        for case, script, properties in cases:
            # Each case keeps its own marker of its first run.
            tests += add_test(f"{name}_Suite.{case}", first.replace("ran", "ran-" + str(len(tests))) + script,
                              properties)
        tests += add_test("zz_other.Passes", "echo ok")
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT.format(tests=tests))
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


def processes_with(entry):
    """The processes started with `entry` ("NAME=value") in their environment."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"\0" + entry.encode() + b"\0" in b"\0" + f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def check_abort_with_servers(work):
    """The failures of the aborting test program with its servers: none when all is well."""
    src = os.path.join(work, "abort_with_servers")
    os.makedirs(src)
    # The program must have the private home of its own that every test program has.
    tests = (f'add_test(NAME crash_Suite.AbortsWithServers COMMAND env -u VELLORAN_PRIVATE_HOME '
             f'"{ABORT_WITH_SERVERS}")\n'
             'set_tests_properties(crash_Suite.AbortsWithServers PROPERTIES TIMEOUT 60)\n')
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT.format(tests=tests))
    build = os.path.join(src, "build")
    subprocess.run(["cmake", "-S", src, "-B", build], check=True, stdout=subprocess.DEVNULL)
    forgiven = os.path.join(src, "forgiven")
    started = time.monotonic()
    proc = subprocess.run([RUN_CTEST, build, "normal", forgiven, "--timeout", "600"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    took = time.monotonic() - started
    failures = []
    named = re.search(r"crash_Suite\.AbortsWithServers: ended with (.*)", proc.stdout)
    if proc.returncode != 1 or not named or "Timeout" in named.group(1):
        failures.append("the abort is not named as the test's end")
    if took > 30:
        failures.append(f"the verdict took {took:.0f} s")
    home = re.search(r"^home: (/tmp/velloran-home-\S+)$", proc.stdout, re.MULTILINE)
    if not home:
        failures.append("the program did not start its servers")
    else:
        deadline = time.monotonic() + 5
        while (processes_with("VELLORAN_PRIVATE_HOME=" + home.group(1)) or os.path.exists(home.group(1))) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        left = processes_with("VELLORAN_PRIVATE_HOME=" + home.group(1))
        if left:
            failures.append(f"processes left behind: {left}")
            for pid in left:
                os.kill(pid, 9)
        if os.path.exists(home.group(1)):
            failures.append(f"its home {home.group(1)} is left behind")
    print(f"abort_with_servers: exit {proc.returncode} in {took:.1f} s: {'WRONG' if failures else 'ok'}")
    return [f"abort_with_servers: {'; '.join(failures)}\n{proc.stdout}"] if failures else []


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        failures += check_abort_with_servers(work)
        # The rows are independent projects; most of their time is spent waiting for time limits.
        jobs = [(half, row) for half in ("normal", "sanitizer") for row in ROWS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda job: run_row(work, job[1][0], job[1][1], job[0]), jobs))
        for (half, (name, command, expected, forgives)), (code, forgiven, out) in zip(jobs, results):
            ok = (code == 0) == (expected == 0)
            ok = ok and ((name in forgiven) == forgives)
            # A forgiven test is named with why it failed the first time.
            ok = ok and (not forgives or "x_test.cpp:3: Failure" in forgiven)
            print(f"{half:9} {name:20} exit {code} forgiven {bool(forgiven.strip())}: "
                  f"{'ok' if ok else 'WRONG'}")
            if not ok:
                failures.append(f"{half} {name}:\n{out}\nforgiven: {forgiven}")
    for f in failures:
        print(f)
    print(f"verdict: {len(failures)} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
