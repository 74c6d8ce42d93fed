"""Steps on the store, written and checked by programs run over the serial
line (the Lua side is fixtures/store_steps.lua): every byte of a step
follows from its number, so a check after a crash or a device error tells
a whole step from a half-written one.

A kind of step is a name in STEP_KINDS and, in the fixture, a table of that
name with `write` and `check`: an SQLite transaction, a file written over
in place, one renamed over its old self from a temporary, one in nested
directories. A file step writes the file's old contents first, so that a
check finds the old or the new, never a mix; and the check runs the files'
tree's own check besides the database's."""

import os
import re

from harness.lua_runner import run_lua

STEP_KINDS = ("transaction", "file", "renamed", "nested")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "store_steps.lua")
RUN_SECONDS = 300
DONE = re.compile(rb"^done (\d+)\r?$", re.MULTILINE)
FAILED = re.compile(rb"^failed (\d+) (\d+): (.*?)\r?$", re.MULTILINE)
VERDICT = re.compile(r"^(\d+) (\w+): (.*)$")
WHOLE, ABSENT = "whole", "absent"


def _with_fixture(call):
    with open(FIXTURE) as f:
        return f.read() + "\n" + call + "\n"


def _lua_list(kinds):
    return "{" + ", ".join(f'"{kind}"' for kind in kinds) + "}"


def writer(first, kinds):
    """A program that writes steps first, first + 1, ... of `kinds`, and
    says "done N" once step N has returned, "failed N CODE: MESSAGE" when
    it did not."""
    return _with_fixture(f"write_steps({first}, {_lua_list(kinds)})")


def reported(output):
    """(the steps the writer's output says are done, those it says failed
    as {number: code})."""
    return ([int(n) for n in DONE.findall(output)],
            {int(n): int(code) for n, code, _ in FAILED.findall(output)})


def failure_messages(output):
    """{number: message} of the steps the writer's output says failed."""
    return {int(n): message.decode(errors="replace") for n, _, message in FAILED.findall(output)}


class Check:
    """What the check program found: a verdict per step, the store's
    integrity_check, and whether the tally counts the steps there."""

    def __init__(self, output):
        self.output = output
        self.verdicts, self.integrity, self.tally, self.tree = {}, None, None, None
        for line in output.splitlines():
            found = VERDICT.match(line)
            if found:
                self.verdicts[int(found.group(1))] = found.group(3)
            elif line.startswith("integrity: "):
                self.integrity = line[len("integrity: "):]
            elif line.startswith("tally: "):
                self.tally = line[len("tally: "):]
            elif line.startswith("tree: "):
                self.tree = line[len("tree: "):]

    def problems(self, must_be_whole, may_be_either=()):
        """What is wrong, given the steps that must be there whole and those
        that may be there whole or be absent; every other step must be
        absent. An empty list when all is well."""
        found = [f"integrity_check: {self.integrity}"] if self.integrity != "ok" else []
        found += [f"tally: {self.tally}"] if self.tally != "ok" else []
        found += [f"the files' tree: {self.tree}"] if self.tree != "ok" else []
        for number, verdict in sorted(self.verdicts.items()):
            allowed = ({WHOLE} if number in must_be_whole else
                       {WHOLE, ABSENT} if number in may_be_either else {ABSENT})
            if verdict not in allowed:
                found.append(f"step {number}: {verdict}")
        return found

    def whole(self):
        return sorted(number for number, verdict in self.verdicts.items() if verdict == WHOLE)


def check(target, kinds):
    """Runs the check program on a booted system over steps 1, 2, ... of
    `kinds`; a Check."""
    stdout, status, message = run_lua(target, _with_fixture(f"check_steps({_lua_list(kinds)})"),
                                      "check_steps.lua", RUN_SECONDS)
    if (status, message) != (0, ""):
        raise AssertionError(f"the check failed: {status} {message}\n{stdout.decode(errors='replace')}")
    return Check(stdout.decode(errors="replace"))
