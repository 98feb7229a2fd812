"""Runs every benchmark in this folder (``make bench``), one after the other."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
status = 0
for script in sorted(here.glob("*.py")):
    if script.name in ("run_all.py", "common.py"):
        continue
    print(f"== {script.name}", flush=True)
    rc = subprocess.call([sys.executable, str(script)], cwd=here)
    if rc != 0:
        print(f"   {script.name} exited with {rc}")
        status = 1
sys.exit(status)
