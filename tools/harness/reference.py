"""Debian's lua5.2, the reference interpreter that the system's Lua is
compared with: a file run as `lua5.2 FILE ARG...` would run it.

    result = run_file("/path/prog.lua", cwd=empty_dir)
    result = run_source('print("hi")', "prog.lua")     # in a fresh directory
    result.stdout, result.status, result.message       # message: first line, without "lua5.2: "
    assert_same_lines(case, system_stdout, result.stdout, allowed)
"""

import os
import subprocess
import tempfile
from dataclasses import dataclass

REFERENCE_LUA = "/usr/bin/lua5.2"
# The interpreter's messages start with the name it was called by.
PROGRAM_NAME = "lua5.2"
RUN_SECONDS = 120


@dataclass
class Result:
    stdout: bytes
    status: int
    message: str


def missing():
    """Why the reference cannot run, or None."""
    return None if os.path.exists(REFERENCE_LUA) else f"{REFERENCE_LUA} is not installed (tools/setup.sh)"


def run_file(path, args=(), cwd=None, env=None):
    """Runs the file with no standard input; env adds to the environment."""
    result = subprocess.run([PROGRAM_NAME, path, *args], executable=REFERENCE_LUA, cwd=cwd,
                            env={**os.environ, **(env or {})}, capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=RUN_SECONDS)
    message = result.stderr.decode(errors="replace").partition("\n")[0]
    return Result(result.stdout, result.returncode, message.removeprefix(PROGRAM_NAME + ": "))


def run_source(source, name, args=(), env=None):
    """Runs `source` as the file `name` in a directory of its own."""
    with tempfile.TemporaryDirectory() as cwd:
        with open(os.path.join(cwd, name), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(source)
        return run_file(name, args, cwd, env)


def label(line):
    """A case's label: what its line says before the first colon."""
    return line.partition(":")[0]


def assert_same_lines(case, system_stdout, reference_stdout, allowed):
    """Asserts, in the unittest case `case`, that the system printed the
    reference's lines, each a case's label and what it gave: the same
    labels in the same order, and every line the same but those whose
    label is in `allowed`. That maps a label to (why the system differs,
    the reference's line, the system's line), regular expressions that the
    whole line must match."""
    system_lines = system_stdout.decode("latin-1").splitlines()
    reference_lines = reference_stdout.decode("latin-1").splitlines()
    case.assertEqual([label(line) for line in system_lines],
                     [label(line) for line in reference_lines])
    for at, (mine, theirs) in enumerate(zip(system_lines, reference_lines)):
        line_label = label(mine)
        if line_label in allowed:
            reason, reference_pattern, system_pattern = allowed[line_label]
            with case.subTest(line_label, reason=reason):
                case.assertRegex(theirs, f"^{reference_pattern}$")
                case.assertRegex(mine, f"^{system_pattern}$")
            system_lines[at] = reference_lines[at] = f"{line_label}: (allowed to differ)"
    case.maxDiff = None
    case.assertEqual(system_lines, reference_lines)
    return system_lines
