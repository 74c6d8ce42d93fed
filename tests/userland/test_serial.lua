-- The serial line: output mirrored for a terminal, bytes typed into the
-- command line, and the raw mode that tools speak.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- A machine whose command line takes input, its start-up bytes taken.
local function started()
  local m = machine.start()
  m:received()
  return m
end

-- Output, each piece written and flushed on its own, and what the line
-- gets: every line end is exactly CR LF.
local LINE_ENDS = {
  { { "a\nb", "c\n" }, "a\r\nbc\r\n" },
  { { "c\r\n" }, "c\r\n" },
  { { "c\r", "\n" }, "c\r\n" },
  { { "\r\r\n\n" }, "\r\r\n\r\n" },
  { { "c\r", "d\n" }, "c\rd\r\n" },
  { { "\n\r" }, "\r\n\r" },
}

check.case("output goes to the screen as it is and to the line with CR LF", function()
  for _, case in ipairs(LINE_ENDS) do
    local pieces, sent = table.unpack(case)
    local m = started()
    m:module("console").wipe()
    for _, piece in ipairs(pieces) do
      io.write(piece)
      io.flush()
    end
    write(1, "")
    check.eq(m:text(), table.concat(pieces), "screen")
    check.eq(m:received(), sent, string.format("%q", table.concat(pieces)))
  end
end)

local PRINTABLE = {}
for b = 0x20, 0x7E do
  PRINTABLE[#PRINTABLE + 1] = string.char(b)
end
PRINTABLE = table.concat(PRINTABLE)

check.case("every printable character typed on the line comes back on both", function()
  local m = started()
  m:send(PRINTABLE)
  check.eq(m:received(), PRINTABLE, "line")
  check.eq(m:text(), "> " .. PRINTABLE, "screen")
  check.eq(m:module("display").border_shown(), false, "the backtick types itself")
end)

-- Bytes sent, one read per element, and the screen afterwards.
local KEYS = {
  { { "print(1)\r\n" }, { "> print(1)\n", "1\n", "> " } },
  { { "print(1)\r", "\nprint(2)\n" }, { "> print(1)\n", "1\n", "> print(2)\n", "2\n", "> " } },
  { { "\r\r" }, { "> \n", "> \n", "> " } },
  { { "\n\r\n" }, { "> \n", "> \n", "> " } },
  { { "prinx\127t(3\b4)\r" }, { "> print(4)\n", "4\n", "> " } },
  { { "x\0\27\128\255\16\2\4y" }, { "> xy" } },
  { { "print(5)\12z" }, { "> z" } },
}

check.case("CR, LF and CR LF are one Enter; Backspace, Ctrl+L, other bytes", function()
  for _, case in ipairs(KEYS) do
    local reads, screen = table.unpack(case)
    local m = machine.start()
    for _, bytes in ipairs(reads) do
      m:send(bytes)
    end
    check.eq(m:lines(), screen, string.format("%q", table.concat(reads)))
  end
end)

check.case("a command typed on the line answers on the line, then the prompt", function()
  local m = started()
  m:send("print(#'abc', 7 ~= 8, ('%d'):format(9), 'UP')\r")
  check.eq(m:received(), "print(#'abc', 7 ~= 8, ('%d'):format(9), 'UP')\r\n3\ttrue\t9\tUP\r\n> ",
           "line")
end)

-- A program, and what the line shows after "OK": its output, 0x04, the
-- outcome, 0x04 and the ready sign.
local PROGRAMS = {
  { "print('Hi', '%d')", "Hi\t%d\r\n\4exit 0\4>" },
  { "io.write('no newline')", "no newline\4exit 0\4>" },
  -- A tool turns each CR LF back into LF: a program's own CR stays.
  { "io.write('a\\r\\n\\r')", "a\r\r\n\r\4exit 0\4>" },
  { "print('a') os.exit(3) print('b')", "a\r\n\4exit 3\4>" },
  { "os.exit(false)", "\4exit 1\4>" },
  { "os.exit(0/0)", "\4exit 0\4>" },
  { "os.exit(-1/0)", "\4exit 0\4>" },
  { "os.exit(2^32 + 3)", "\4exit 3\4>" },
  { "os.exit(-2.7)", "\4exit -2\4>" },
  { "local x = 1\nerror('boom ' .. x)", "\4error prog.lua:2: boom 1\4>" },
  { "error({})", "\4error (error object is a table value)\4>" },
  { "x = = 1", "\4error prog.lua:1: unexpected symbol near '='\4>" },
  { "#!/usr/bin/lua\nerror('second line')", "\4error prog.lua:2: second line\4>" },
  { "io.write('\\1\\2\\3\\4\\16\\n')", "\16\1\16\2\16\3\16\4\16\16\r\n\4exit 0\4>" },
  { "error('\\4\\n')", "\4error prog.lua:1: \16\4\r\n\4>" },
  -- The top level is the main thread, as a file's under lua.c.
  { "local co, main = coroutine.running() print(type(co), main, coroutine.status(co))",
    "thread\ttrue\trunning\r\n\4exit 0\4>" },
  { "print(pcall(coroutine.yield, 1))", "false\tattempt to yield from outside a coroutine\r\n\4exit 0\4>" },
  { "print(coroutine.resume(coroutine.running()))",
    "false\tcannot resume non-suspended coroutine\r\n\4exit 0\4>" },
  { "print(select(2, coroutine.wrap(coroutine.running)()), coroutine.wrap(coroutine.yield)(2))",
    "false\t2\r\n\4exit 0\4>" },
  { "coroutine.yield()", "\4error attempt to yield from outside a coroutine\4>" },
  { "error('up', 2)", "\4error up\4>" },
  -- Standard error (descriptor 2 at the bridge) stands between SO and SI.
  { "io.write('o') io.flush() write(2, 'e\\14\\n') print('p')", "o\14e\16\14\r\n\15p\r\n\4exit 0\4>" },
  { "error('further', 3)", "\4error further\4>" },
}

check.case("raw mode runs each program as one chunk and frames its outcome", function()
  for _, case in ipairs(PROGRAMS) do
    local source, answer = table.unpack(case)
    local m = started()
    m:send("\1")
    check.eq(m:received(), "raw\r\n>", "entering raw mode")
    m:send("prog.lua\n" .. source:gsub("[\1\2\3\4\16]", "\16%0") .. "\4")
    check.eq(m:received(), "OK" .. answer, source)
  end
end)

check.case("escaped bytes are data, split anywhere between reads", function()
  local m = started()
  m:send("\1")
  m:received()
  for _, bytes in ipairs({ "spl", "it.lua\r", "\nio.write('\16", "\4\16\16", "\16", "\1')\4" }) do
    m:send(bytes)
  end
  check.eq(m:received(), "OK\16\4\16\16\16\1\4exit 0\4>", "line")
end)

check.case("the screen shows that a program ran and its output, not its source", function()
  local m = machine.start()
  m:send("pri")
  m:send("\1demo.lua\nprint('shown') error('failed')\4")
  check.eq(m:lines(), { "> pri\n", "running demo.lua from the serial line\n", "shown\n",
                        "demo.lua:1: failed\n", "> pri" }, "screen")
end)

check.case("programs follow one another; Ctrl-B returns to an empty line mode", function()
  local m = started()
  m:send("\1one\nprint(1)\4two\nprint(2)\4")
  check.eq(m:received(), "raw\r\n>OK1\r\n\4exit 0\4>OK2\r\n\4exit 0\4>", "two programs")
  print("not on the line")
  check.eq(m:received(), "", "system output in raw mode")
  m:send("\2")
  check.eq(m:received(), "\r\n> ", "leaving, at a prompt")
  m:send("print(3)\r")
  check.eq(m:received(), "print(3)\r\n3\r\n> ", "line mode again")
end)

check.case("only the program and the tasks it starts reach the tool; the screen shows all", function()
  local m = started()
  -- A task of the console's, which moves the clock as work would.
  taskadd(function()
    while true do
      print("other")
      m.ticks = m.ticks + 1
      coroutine.yield()
    end
  end)
  m:send("\1")
  m:received()
  m:send("mine.lua\ntaskadd(function() print('started') write(2, 'oops') end)\n"
         .. "for i = 1, 3 do print(i) for _ = 1, 5000 do end end\4")
  m:run_for(20)
  -- Where the started task's output falls among the program's is the
  -- scheduler's business.
  local sent, started = m:received():gsub("started\r\n\14oops\15", "")
  check.eq(sent, "OK1\r\n2\r\n3\r\n\4exit 0\4>", "the line")
  check.eq(started, 1, "the started task's output, standard error framed")
  check.eq(m:text():find("other\n", 1, true) ~= nil, true, "the screen shows the other task's")
end)

check.case("0x03 stops a raw program; an escaped 0x03 is data", function()
  local m = started()
  -- The program keeps the clock still, so passes are counted instead.
  local sent = {}
  local function until_sent(ending)
    m:run_until(function()
      sent[#sent + 1] = m:received()
      return table.concat(sent):sub(-#ending) == ending
    end)
  end
  m.serial_waiting = "\1loop.lua\nlocal s = '\16\3'\nwhile true do end\4"
  until_sent("OK")
  m:run(20)
  m.serial_waiting = "\3"
  until_sent("\4>")
  check.eq(table.concat(sent), "raw\r\n>OK\4error loop.lua:2: interrupted\4>", "line")
end)

-- The kernel's ring hands the command line its bytes in pieces of at most
-- this many; beyond what the command line keeps while a command runs, a
-- terminal's bytes are dropped and a 0x03 among them stops the command.
local RING_BYTES = 4096

check.case("0x03 stops a command behind more waiting bytes than the command line keeps", function()
  -- The clock moves with work, since the command never lets the processor idle.
  local m = machine.start({ counts_per_tick = 4 })
  m:received()
  m:send("while true do end\r")
  for _ = 1, 8 do
    m.serial_waiting = m.serial_waiting .. (" "):rep(RING_BYTES)
    m:run_until(function() return m.serial_waiting == "" end, 100, "the ring's bytes taken")
  end
  m.serial_waiting = "\3"
  m:run_for(20)
  m:send("print(1+1)\r")
  local received = m:received()
  check.truthy(received:find('"]:1: interrupted\r\n', 1, true), "stopped: " .. received:sub(1, 200))
  check.eq(received:sub(-#"print(1+1)\r\n2\r\n> "), "print(1+1)\r\n2\r\n> ", "answered")
  local kept = #received:match("\n> ( *)print")
  check.truthy(kept >= 16384 and kept <= 16384 + RING_BYTES, "spaces kept: " .. kept)
end)

check.run()
