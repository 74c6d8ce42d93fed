"""os.exit on the real image ends the program wherever it is called: inside
an SQLite user function, a gsub callback under pcall, an xpcall handler.
The program's status is the one it gave, nothing after the call runs, and
the transaction it left open is never committed. Where no SQLite is
involved, the output and status are lua5.2's for the same file.

Then finalizers that call os.exit or raise, run by a command's collection
and by whatever task the collector next runs on: each is said in one line,
as lua5.2 words an error in __gc, and the console still answers."""

import unittest

from harness import reference
from harness.booted_case import BootedCase, image_missing
from harness.lua_runner import run_lua

PROGRAM_SECONDS = 120
OUTPUT_SECONDS = 120
FINALIZED = 20                  # objects whose finalizers any task may run

# The program around each way of calling os.exit: a transaction opened
# before, a COMMIT after. Under lua5.2, which has no lsqlite3, it runs
# without the database.
PROGRAM = """\
local has_sqlite, sqlite3 = pcall(require, "lsqlite3")
local db
if has_sqlite then
  db = sqlite3.open("{path}")
  db:exec("CREATE TABLE IF NOT EXISTS t (x); BEGIN; INSERT INTO t VALUES (1)")
end
print("before")
{call}
print("after")
if db then db:exec("COMMIT") end
"""

# After it, on the same system: the abandoned connection is collected, its
# transaction rolled back, so the file takes a write and holds no 1.
CHECK = """\
collectgarbage()
collectgarbage()
local db = require("lsqlite3").open("{path}")
print(db:exec("INSERT INTO t VALUES (2)"))
for n in db:urows("SELECT count(*) FROM t WHERE x = 1") do print(n) end
db:close()
"""

# Name -> (the call, its status where lua5.2 cannot run it, else None).
EXITS = {
    "function": ('db:create_function("leave", 0, function() os.exit(3) end) db:exec("SELECT leave()")', 3),
    "gsub_under_pcall": ('pcall(string.gsub, "x", ".", function() os.exit(4) end)', None),
    "xpcall_handler": ('xpcall(error, function() os.exit(5) end)', None),
    "xpcall_body": ('xpcall(function() os.exit(6) end, function() print("handled") end)', None),
}

# The program's own pcall, xpcall and load, which raise an exit request
# again, against lua5.2's: their results and the errors of their arguments
# (in a call that is no tail call, whose caller's frame the system's
# function would replace).
PROTECTED_CALLS = """\
local function show(...)
  local parts = { select("#", ...) }
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  print(table.concat(parts, " "))
end
for _, source in ipairs({
  "return (pcall())", "return pcall(nil)", "return pcall(error)",
  "return pcall(function(...) return select('#', ...), ... end, nil, 2, nil)",
  "return (xpcall(print))", "return (xpcall())",
  "return xpcall(error, function(e) return 'handled ' .. tostring(e) end, 'm')",
  "return (load())", "return load(5)", "return load('return 1', 'name', 'b')",
  "return load(coroutine.wrap(function() coroutine.yield('return ') coroutine.yield('7') end))()",
}) do
  show(source, pcall(load(source, "=" .. source)))
end
"""

# A finalizer's body -> the line the console shows, or None for lua5.2's
# message for the same finalizer.
FINALIZERS = {
    "os.exit(7)": "error in __gc metamethod (exit status 7)",
    "error('boom', 0)": None,
}


@unittest.skipIf(image_missing() or reference.missing(), image_missing() or reference.missing())
class ExitEndsTheProgram(BootedCase):
    lifetime = 1200

    def command(self, text, *lines):
        """Types a command on the serial line and waits for its echo, then
        for each of `lines` in order."""
        line = self.machine.serial
        start = len(line.received)
        line.send(text + b"\r")
        at = line.wait_for(text + b"\r\n", start, OUTPUT_SECONDS)
        for expected in lines:
            at = line.wait_for(expected + b"\r\n", at, OUTPUT_SECONDS)

    def test_0_protected_calls_answer_as_lua(self):
        expected = reference.run_source(PROTECTED_CALLS, "protected.lua")
        got = run_lua(self.target, PROTECTED_CALLS, "protected.lua", PROGRAM_SECONDS)
        self.maxDiff = None
        self.assertEqual((got[0].decode(), got[1], got[2]),
                         (expected.stdout.decode(), expected.status, expected.message))

    def test_1_os_exit_ends_the_program_and_commits_nothing(self):
        for name, (call, status) in EXITS.items():
            with self.subTest(name):
                path = f"/exit_{name}.db"
                source = PROGRAM.format(path=path, call=call)
                got = run_lua(self.target, source, name + ".lua", PROGRAM_SECONDS)
                if status is None:
                    expected = reference.run_source(source, name + ".lua")
                    self.assertEqual((expected.stdout, expected.message), (b"before\n", ""))
                    status = expected.status
                self.assertEqual(got, (b"before\n", status, ""))
                checked = run_lua(self.target, CHECK.format(path=path), "check.lua", PROGRAM_SECONDS)
                self.assertEqual(checked, (b"0\n0\n", 0, ""))

    def test_2_a_commands_finalizer_ends_nothing(self):
        for body, shown in FINALIZERS.items():
            with self.subTest(body):
                make = f"setmetatable({{}}, {{__gc = function() {body} end}})"
                if shown is None:
                    shown = reference.run_source(f"{make} collectgarbage() print('after')",
                                                 "gc.lua").message
                self.command(make.encode())
                self.command(b"collectgarbage() print('after')", b"after", shown.encode())
                self.command(b"print(6*7)", b"42")

    def test_3_a_finalizer_that_any_task_runs_ends_nothing(self):
        # With no pause and a large step, the next allocation of any task
        # runs the finalizers.
        self.command(b"collectgarbage('setpause', 100) collectgarbage('setstepmul', 1000)")
        for body, shown in FINALIZERS.items():
            with self.subTest(body):
                if shown is None:
                    shown = reference.run_source(
                        f"setmetatable({{}}, {{__gc = function() {body} end}}) collectgarbage()",
                        "gc.lua").message
                line = self.machine.serial
                start = len(line.received)
                # The idle system allocates nothing, so a task of the
                # program's allocates until the collector has run them.
                self.command(f"for i = 1, {FINALIZED} do setmetatable({{}}, {{__gc = function() {body} end}}) end "
                             f"taskadd(function() for i = 1, 1e5 do local _ = {{}} end end)".encode())
                # All of them said, so that none comes amid the next echo.
                said = shown.encode() + b"\r\n"
                line.wait(lambda received: received[start:].count(said) == FINALIZED, OUTPUT_SECONDS,
                          f"{FINALIZED} lines {shown!r}")
                self.command(b"print(6*7)", b"42")
        self.command(b"collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)")


if __name__ == "__main__":
    unittest.main()
