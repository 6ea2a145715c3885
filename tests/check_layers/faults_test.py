#!/usr/bin/env python3
"""scripts/check-layers on a small tree: each row adds one fault to a tree that passes, and the
check must fail naming the file and line of the include that made it."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "desktop"))
import crash_line  # noqa: E402

CHECK = sys.argv[1]

# A tree that keeps its layers: core below models below the subsystems below shell.
CLEAN = {
    "components/common/result.h": "#pragma once\n",
    "desktop/platform/shell.h": "#pragma once\n",
    "desktop/src/core/app.h": '#pragma once\n#include "common/result.h"\n#include "platform/shell.h"\n',
    "desktop/src/models/catalogue.h": '#pragma once\n#include "core/app.h"\n',
    "desktop/src/stt/stt.h": '#pragma once\n#include "models/catalogue.h"\n',
    "desktop/src/speak/speak.h": '#pragma once\n#include "stt/stt.h"\n',
    "desktop/src/shell/commands.cpp": '#include "speak/speak.h"\n#include "stt/stt.h"\n#include <vector>\n',
}

# name, files added or replaced, what the output must name
ROWS = [
    ("higher layer", {"desktop/src/core/app.cpp": '#include "core/app.h"\n\n#include "shell/commands.h"\n',
                      "desktop/src/shell/commands.h": "#pragma once\n"},
     ['desktop/src/core/app.cpp:3: "shell/commands.h": core/ includes shell/, a higher layer']),
    ("models above a subsystem", {"desktop/src/models/catalogue.cpp": '#include "stt/stt.h"\n'},
     ['desktop/src/models/catalogue.cpp:1: "stt/stt.h": models/ includes stt/']),
    ("circle in a layer", {"desktop/src/stt/stt.cpp": '#include "stt/stt.h"\n#include "speak/speak.h"\n'},
     ["speak/ -> stt/ at desktop/src/speak/speak.h:2", "stt/ -> speak/ at desktop/src/stt/stt.cpp:2"]),
    ("bare name", {"desktop/src/stt/words.cpp": '#include "result.h"\n'},
     ['desktop/src/stt/words.cpp:1: "result.h" is included by a bare name']),
    ("no such file", {"desktop/src/stt/words.cpp": '#include "stt/word.h"\n'},
     ['desktop/src/stt/words.cpp:1: "stt/word.h" is no file']),
    ("folder in no layer", {"desktop/src/extras/x.h": "#pragma once\n"},
     ["desktop/src/extras: a folder in no layer"]),
    ("higher layer from a subfolder", {"desktop/src/core/detail/app_io.cpp": '#include "stt/stt.h"\n'},
     ['desktop/src/core/detail/app_io.cpp:1: "stt/stt.h": core/ includes stt/, a higher layer']),
    ("source file directly in desktop/src", {"desktop/src/helpers.cpp": '#include "shell/commands.h"\n',
                                             "desktop/src/shell/commands.h": "#pragma once\n"},
     ["desktop/src/helpers.cpp: a source file directly in desktop/src belongs to no layer"]),
    ("angle brackets", {"desktop/src/core/app.cpp": "#include <shell/commands.h>\n",
                        "desktop/src/shell/commands.h": "#pragma once\n"},
     ['desktop/src/core/app.cpp:1: <shell/commands.h> is a header of the project in angle brackets',
      "desktop/src/core/app.cpp:1: <shell/commands.h>: core/ includes shell/, a higher layer"]),
    ("parent steps and the root", {"desktop/src/core/app.cpp": '#include "core/../shell/commands.h"\n'
                                                                '#include "{root}/desktop/src/shell/commands.h"\n',
                                   "desktop/src/shell/commands.h": "#pragma once\n"},
     ["desktop/src/core/app.cpp:1: \"core/../shell/commands.h\" is a path with '.', '..'",
      "/desktop/src/shell/commands.h\" is a path with"]),
    ("through desktop/", {"desktop/src/core/app.cpp": '#include "src/shell/commands.h"\n',
                          "desktop/src/shell/commands.h": "#pragma once\n"},
     ['desktop/src/core/app.cpp:1: "src/shell/commands.h" reaches desktop/src through desktop/']),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text.replace("{root}", root))  # an include by absolute path
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        # This test sends no signal: any that ended the check is a crash.
        crash_line.report(CHECK, done.returncode, on_purpose=())
        return done.returncode, done.stdout + done.stderr


def main():
    failures = []
    code, out = run(CLEAN)
    if code != 0:
        failures.append(f"clean tree: exit {code}\n{out}")
    for name, extra, expected in ROWS:
        code, out = run({**CLEAN, **extra})
        if code != 1:
            failures.append(f"{name}: exit {code}, expected 1\n{out}")
        for text in expected:
            if text not in out:
                failures.append(f"{name}: output lacks {text!r}\n{out}")
    for failure in failures:
        print(failure)
    print(f"{len(ROWS) + 1 - len(failures)} of {len(ROWS) + 1} rows as expected" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
