-- The environment programs run in: each program sent in raw mode starts
-- from the standard one and leaves nothing behind; typed commands share
-- theirs until Ctrl+D gives a fresh one; a wrecked one never silences the
-- system.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local function escape(source)
  return (source:gsub("[\1\2\3\4\16]", "\16%0"))
end

-- Runs the programs one after another in raw mode, then leaves it; gives
-- what the line showed for each, from "OK" to the ready sign.
local function run_programs(m, ...)
  m:send("\1")
  m:received()
  local answers = {}
  for i = 1, select("#", ...) do
    m:send("prog.lua\n" .. escape((select(i, ...))) .. "\4")
    answers[i] = m:received()
  end
  m:send("\2")
  m:received()
  return answers
end

local WRECKS = {
  "local G = _G for k in pairs(G) do G[k] = nil end",
  "string.sub, string.format, table.concat, io.write = nil, nil, nil, nil",
  "getmetatable('').__index = function() while true do end end",
  "debug.setmetatable('', nil)",
  "setmetatable(_G, { __index = function(_, k) error('no ' .. k) end, __newindex = error })",
  "local s = string for k in pairs(s) do s[k] = nil end",
  "coroutine.resume, coroutine.wrap, os.exit = nil, nil, nil",
  "package.loaded.string, package.loaded._G = nil, nil",
  "debug.setmetatable(0, { __index = function() error('numbers') end })",
  "mine = 1 string.mine = 2",
}

-- What the next program sees: the standard library, the system's own
-- coroutine functions and os.exit, and nothing the wreck added.
local CHECK = [[
print(("%s|%s"):format(("abc"):sub(2), table.concat({ 1, 2 }, ",")),
      type(print), mine, string.mine, getmetatable(_G), package.loaded.string == string)
print(coroutine.wrap(function() return ("x"):rep(2) end)())
os.exit(5)
]]
local CHECKED = "OKbc|1,2\tfunction\tnil\tnil\tnil\ttrue\r\nxx\r\n\4exit 5\4>"

check.case("a program's changes to the globals and the libraries end with it", function()
  for _, wreck in ipairs(WRECKS) do
    local m = machine.start()
    local answers = run_programs(m, wreck, CHECK)
    check.eq(answers, { "OK\4exit 0\4>", CHECKED }, wreck)
  end
end)

check.case("a program starts from the standard environment, not the commands'", function()
  local m = machine.start()
  m:send("shared = 'typed'\r")
  local answers = run_programs(m, "print(shared) shared = 'program' function fib() end",
                               "print(shared, fib(10))")
  check.eq(answers, { "OKnil\r\n\4exit 0\4>", "OKnil\t55\r\n\4exit 0\4>" }, "programs")
  m:send("print(shared, fib(10))\r")
  check.eq(m:received(), "print(shared, fib(10))\r\ntyped\t55\r\n> ", "the commands' own globals")
end)

check.case("the commands' own string table does not keep a program's changes to Lua's", function()
  local m = machine.start()
  m:send("string = { mine = true }\r")
  run_programs(m, "getmetatable('').__index.sub = nil")
  m:received()
  m:send("print(string.mine, ('abc'):sub(2))\r")
  local after = m:received()
  -- The machine shares this interpreter's globals: Ctrl+D gives string back.
  m:send("\4")
  check.eq(after, "print(string.mine, ('abc'):sub(2))\r\ntrue\tbc\r\n> ", "after the program")
end)

check.case("typed commands share one environment until Ctrl+D on an empty line", function()
  local m = machine.start()
  m:received()
  m:send("x = 1\rprint(x)\r")
  check.eq(m:received(), "x = 1\r\n> print(x)\r\n1\r\n> ", "shared")
  m:send("print(\4x)\r")
  check.eq(m:received(), "print(x)\r\n1\r\n> ", "Ctrl+D inside a line does nothing")
  m:send("\4print(x)\r")
  check.eq(m:received(), "\r\nfresh environment: the globals and libraries as at start\r\n"
           .. "> print(x)\r\nnil\r\n> ", "fresh")
end)

check.case("Ctrl+D on the keyboard gives a fresh environment too", function()
  local CONTROL, D, RELEASE = 0x1D, 0x20, 0x80
  local m = machine.start()
  m:send("x = 1\r")
  m:press(CONTROL, D, D + RELEASE, CONTROL + RELEASE)
  m:run_for(10)
  m:send("print(x)\r")
  check.eq(m:text(), "> x = 1\n> \nfresh environment: the globals and libraries as at start\n"
           .. "> print(x)\nnil\n> ", "screen")
end)

-- A wreck typed as a command, a command after it, and the error it shows.
local TYPED_WRECKS = {
  { "print = nil", "print(1)", "attempt to call global 'print' (a nil value)" },
  { "string = nil", "io.write(string.rep('a', 2))", "attempt to index global 'string' (a nil value)" },
  { "_G = nil", "io.write(_G.x)", "attempt to index global '_G' (a nil value)" },
  { "rectangle, drawtext = nil, 1", "io.write(#drawtext)", "attempt to get length of global 'drawtext' (a number value)" },
}

check.case("a command that wrecks the environment leaves errors shown and frames drawn", function()
  for _, case in ipairs(TYPED_WRECKS) do
    local wreck, command, message = table.unpack(case)
    local m = machine.start()
    m:send(wreck .. "\r")
    m:received()
    m:send(command .. "\r")
    check.eq(m:received(), command .. "\r\n[string \"" .. command .. "...\"]:1: " .. message .. "\r\n> ",
             wreck)
    m:run_frames(2)
    check.eq(m:text():find(message, 1, true) ~= nil, true, "the screen shows the error")
    m:send("\4print(2)\r")
    check.eq(m:received(), "\r\nfresh environment: the globals and libraries as at start\r\n> print(2)\r\n2\r\n> ",
             "after Ctrl+D")
  end
end)

check.run()
