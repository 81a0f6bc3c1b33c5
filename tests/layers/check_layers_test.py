#!/usr/bin/env python3
"""scripts/check-layers against a copy of the sources: passes as they are, fails on each planted
include that points up a layer, and names the file."""

import os
import shutil
import subprocess
import sys
import tempfile

# (file that gets the include, the include line)
BAD = [
    ("platform/db_query.cpp", '#include "platform/ui/text.hpp"'),
    ("platform/db.hpp", '#include "../frame/hostrec.hpp"'),
    ("platform/ui/text.cpp", '#include "shared/progress.hpp"'),
    ("shared/config.cpp", "#include <QString>"),
    ("shared/config.cpp", '#include "frame/hostrec.hpp"'),
    ("frame/screen_frame.cpp", '#include "defaults/form_defaults.hpp"'),
    ("defaults/form_defaults.cpp", '#include "backup/form_backup.hpp"'),
    ("backup/form_backup.hpp", '#  include "library/entry_points.hpp"'),
    ("library/connection.cpp", '#include "host/demo_data.hpp"'),
    ("host/qwynctl/cli.cpp", '#include "platform/ui/text.hpp"'),
    ("host/qwynctl/main.cpp", "#include <QtCore/QString>"),
]
FOLDERS = ("platform", "shared", "frame", "defaults", "backup", "library", "host", "ini-updater",
           "tests", "bench", "fuzz")


def run(script, root):
    return subprocess.run([sys.executable, script, root], capture_output=True, text=True, timeout=60)


def main():
    source = os.path.abspath(sys.argv[1])
    script = os.path.join(source, "scripts", "check-layers")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for folder in FOLDERS:
            shutil.copytree(os.path.join(source, folder), os.path.join(tmp, folder),
                            ignore=shutil.ignore_patterns("build*", "*.o", "*.adt", "*.zip"))
        clean = run(script, tmp)
        if clean.returncode != 0:
            failures.append(f"the sources as they are fail:\n{clean.stdout}{clean.stderr}")
        for rel, line in BAD:
            path = os.path.join(tmp, rel)
            with open(path, encoding="utf-8") as f:
                before = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(line + "\n" + before)
            try:
                r = run(script, tmp)
                if r.returncode != 1 or f"{rel}:1:" not in r.stdout:
                    failures.append(f"{rel} with {line}: exit {r.returncode}\n{r.stdout}{r.stderr}")
            finally:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(before)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(BAD) - len(failures)} of {len(BAD)} planted includes found" if not failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
