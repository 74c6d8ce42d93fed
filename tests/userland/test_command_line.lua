-- The command line answers: the prompt, the values of expressions, "=expr",
-- chunks over several lines, and the serial line's banner.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local INTERRUPT = "\3"

-- A started machine with a clear console and its start-up bytes taken.
local function at_prompt()
  local m = machine.start()
  m:send("\12")
  m:received()
  return m
end

-- Lines sent on the serial line (INTERRUPT is Ctrl+C), and the console's
-- lines after them. The serial line shows the same text, each line ending
-- in CR LF.
local ANSWERS = {
  { { "1+1" }, { "> 1+1\n", "2\n", "> " } },
  { { "= 7" }, { "> = 7\n", "7\n", "> " } },
  { { "=1,2" }, { "> =1,2\n", "1\t2\n", "> " } },
  { { "return 5" }, { "> return 5\n", "5\n", "> " } },
  { { "'a', nil, 3 > 2, 0.5" }, { "> 'a', nil, 3 > 2, 0.5\n", "a\tnil\ttrue\t0.5\n", "> " } },
  { { "nil" }, { "> nil\n", "nil\n", "> " } },
  { { "print(1)" }, { "> print(1)\n", "1\n", "> " } },
  { { "x = 1", "x" }, { "> x = 1\n", "> x\n", "1\n", "> " } },
  { { "local t = {} return" }, { "> local t = {} return\n", "> " } },
  { { "(function() return end)()" }, { "> (function() return end)()\n", "> " } },
  { { "x = = 1" }, { "> x = = 1\n", "[string \"x = = 1...\"]:1: unexpected symbol near '='\n", "> " } },
  -- An expression's call keeps its position in the error it raises.
  { { "error('no')" }, { "> error('no')\n", "[string \"error('no')...\"]:1: no\n", "> " } },
  { { "1)(2" }, { "> 1)(2\n", "[string \"1)(2...\"]:1: unexpected symbol near '1'\n", "> " } },
  { { "setmetatable({}, { __tostring = function() return 'T' end })" },
    { "> setmetatable({}, { __tostring = function() return 'T' end })\n", "T\n", "> " } },
  -- Values shown by the system's own tostring, whatever a program replaced.
  { { "tostring = function() return 'mine' end", "print = nil", "42, {} ~= nil" },
    { "> tostring = function() return 'mine' end\n", "> print = nil\n", "> 42, {} ~= nil\n",
      "42\ttrue\n", "> " } },
  -- A __tostring that fails is the command's error.
  { { "setmetatable({}, { __tostring = function() error('x') end })" },
    { "> setmetatable({}, { __tostring = function() error('x') end })\n",
      "[string \"setmetatable({}, { __tostring = function() er...\"]:1: x\n", "> " } },
  { { "1, setmetatable({}, { __tostring = function() return {} end })" },
    { "> 1, setmetatable({}, { __tostring = function() return {} end })\n",
      "'__tostring' must return a string\n", "> " } },
  { { "setmetatable({}, { __tostring = function() error(setmetatable({}, {})) end })" },
    { "> setmetatable({}, { __tostring = function() error(setmetatable({}, {})) end })\n",
      "(error object is a table value)\n", "> " } },
  { { "setmetatable({}, { __tostring = function() os.exit(3) end })" },
    { "> setmetatable({}, { __tostring = function() os.exit(3) end })\n", "exit status 3\n", "> " } },
  { { "setmetatable({}, { __tostring = function() os.exit(0) end })" },
    { "> setmetatable({}, { __tostring = function() os.exit(0) end })\n", "> " } },
  -- Chunks over several lines.
  { { "for i = 1, 2 do", "print(i)", "end" },
    { "> for i = 1, 2 do\n", ">> print(i)\n", ">> end\n", "1\n", "2\n", "> " } },
  { { "function f(x)", "return x * 2", "end", "f(21)" },
    { "> function f(x)\n", ">> return x * 2\n", ">> end\n", "> f(21)\n", "42\n", "> " } },
  { { "= ('%d'):format(", "7)" }, { "> = ('%d'):format(\n", ">> 7)\n", "7\n", "> " } },
  { { "s = [[a", "b]] print(s)" }, { "> s = [[a\n", ">> b]] print(s)\n", "a\n", "b\n", "> " } },
  { { "nothing(", "1)" },
    { "> nothing(\n", ">> 1)\n", "[string \"nothing(...\"]:1: attempt to call global 'nothing' (a nil value)\n",
      "> " } },
  { { "if x then", "= 1", "print(2)" },
    { "> if x then\n", ">> = 1\n", "[string \"if x then...\"]:2: unexpected symbol near '='\n",
      "> print(2)\n", "2\n", "> " } },
  { { "print('abc" }, { "> print('abc\n", "[string \"print('abc...\"]:1: unfinished string near ''abc'\n", "> " } },
  -- Ctrl+C gives up the pending chunk, what was typed on its line too.
  { { "for i = 1, 2 do", "print(i)", INTERRUPT, "print(9)" },
    { "> for i = 1, 2 do\n", ">> print(i)\n", ">> \n", "> print(9)\n", "9\n", "> " } },
  { { "while true do", "x = 1" .. INTERRUPT .. "print(9)" },
    { "> while true do\n", ">> x = 1\n", "> print(9)\n", "9\n", "> " } },
  -- With nothing pending, it does nothing; neither does Ctrl+D.
  { { INTERRUPT .. "print(8)" }, { "> print(8)\n", "8\n", "> " } },
  { { "do", "\4end" }, { "> do\n", ">> end\n", "> " } },
}

check.case("lines in, the console's and the serial line's answers out", function()
  for _, case in ipairs(ANSWERS) do
    local lines, screen = table.unpack(case)
    local m = at_prompt()
    -- This interpreter's globals are the machine's.
    local saved_tostring, saved_print = tostring, print
    for _, line in ipairs(lines) do
      m:send(line == INTERRUPT and line or line .. "\r")
    end
    tostring, print = saved_tostring, saved_print
    local what = table.concat(lines, " | ")
    check.eq(m:lines(), screen, what)
    check.eq(m:received(), (table.concat(screen):gsub("^> ", ""):gsub("\n", "\r\n")), what .. ": line")
  end
end)

check.case("the keyboard's Ctrl+C gives up a pending chunk", function()
  local CONTROL, C_KEY, RELEASE = 0x1D, 0x2E, 0x80
  local m = at_prompt()
  m:type("for i = 1, 2 do\n")
  m:press(CONTROL, C_KEY, C_KEY + RELEASE, CONTROL + RELEASE)
  m:run_for(10)
  m:type("print(3)\n")
  check.eq(m:lines(), { "> for i = 1, 2 do\n", ">> \n", "> print(3)\n", "3\n", "> " }, "console")
end)

check.case("Ctrl+C stops a __tostring that loops while a value is shown", function()
  local m = at_prompt()
  function stop()
    m.serial_waiting = m.serial_waiting .. INTERRUPT
  end
  local command = "setmetatable({}, { __tostring = function() stop() while true do end end })"
  m:send(command .. "\r")
  m:run_for(50)
  m:send("1\r")
  local lines = m:lines()
  check.eq(lines[2]:match(":%d+: interrupted\n$") ~= nil, true, lines[2])
  check.eq({ lines[3], lines[4], lines[5] }, { "> 1\n", "1\n", "> " }, "after")
end)

-- The banner: the system's name, its version and Lua's.
local BANNER = "^Quillbase %d+%.%d+ on Lua 5%.2\r\n> "

check.case("the serial line shows the banner and the prompt once the command line takes input", function()
  local m = machine.boot()
  check.eq(m:received(), "", "before the keyboard task runs")
  m:run(1)
  local sent = m:received()
  check.truthy(sent:find(BANNER), string.format("%q", sent))
  check.eq(sent:match(BANNER .. "(.*)"), "", "only the banner and the prompt")
  check.eq(m:lines(), { "> " }, "the screen shows the prompt")
end)

check.case("bytes that came before the command line was ready run once it is", function()
  local m = machine.boot()
  m.serial_waiting = "print(6*7)\rx = 1\r"
  m:run(1)
  m:run_for(10)
  local sent = m:received()
  check.eq(sent:gsub(BANNER, ""), "print(6*7)\r\n42\r\n> x = 1\r\n> ", "after the banner")
end)

-- The shared demo database: a program that does not run to its end leaves
-- no transaction open for a later command's COMMIT; one that ends as it
-- means to may leave one for the next command. A COMMIT answers 0 with a
-- transaction open and 1 without.
local ROLLED_BACK = "db: the transaction the program left open was rolled back\n"

check.case("a transaction left open on db by a program that did not end as it meant is rolled back", function()
  for _, case in ipairs({
    { "db:exec('begin') error('failed', 0)", { "failed\n", ROLLED_BACK }, "1" },
    { "db:exec('begin') os.exit(3)", { "exit status 3\n", ROLLED_BACK }, "1" },
    { "db:exec('begin') os.exit()", { ROLLED_BACK }, "1" },
    { "db:exec('begin') note_interrupt() while true do end", { "interrupted", ROLLED_BACK }, "1" },
    { "error('failed', 0)", { "failed\n" }, "1" },
    { "do db:exec('begin') end", {}, "0" },
  }) do
    local command, said, committed = unpack(case)
    local m = at_prompt()
    function note_interrupt()
      m.interrupt_noted = true
    end
    m:send(command .. "\r")
    m:send("print(db:exec('commit'))\r")
    local expected = { "> " .. command .. "\n" }
    for _, line in ipairs(said) do
      expected[#expected + 1] = line
    end
    for _, line in ipairs({ "> print(db:exec('commit'))\n", committed .. "\n", "> " }) do
      expected[#expected + 1] = line
    end
    local lines = m:lines()
    if said[1] == "interrupted" then
      check.truthy(lines[2]:find(":1: interrupted\n$"), command .. ": " .. lines[2])
      lines[2] = "interrupted"
    end
    check.eq(lines, expected, command)
  end
end)

check.run()
