"""The host build's runner of Lua files (tests/host/lsqlite3_run): the same
Lua, SQLite and binding as the kernel's, built for this machine. It runs a
fixture under the name the kernel gives it, in an empty working directory.

    result, left = run_fixture("/path/fixture.lua", "fixture.lua")
    result.stdout, result.returncode; left: the files the run left behind
"""

import os
import shutil
import subprocess
import tempfile

from .paths import build_dir

RUN_SECONDS = 120


def runner():
    return os.path.join(build_dir(), "tests", "host", "lsqlite3_run")


def missing():
    """Why the runner cannot run, or None."""
    return None if os.path.exists(runner()) else f"{runner()} is not built"


def run_fixture(path, name):
    with tempfile.TemporaryDirectory() as empty:
        shutil.copy(path, os.path.join(empty, name))
        result = subprocess.run([runner(), name], cwd=empty, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=RUN_SECONDS)
        left = sorted(set(os.listdir(empty)) - {name})
    return result, left
