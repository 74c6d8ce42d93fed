-- Scancodes to characters, the modifier keys, and the command line.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local SHIFT_LEFT, SHIFT_RIGHT, CONTROL, RELEASE = 0x2A, 0x36, 0x1D, 0x80
local EXTENDED = 0xE0

local function keys(...)
  for _, code in ipairs({ ... }) do
    key_pressed(code)
  end
end

check.case("print(1) typed as scancodes shows print(1) and then 1", function()
  local m = machine.start()
  m:type("print(1)\n")
  check.eq(m:lines(), { "> print(1)\n", "1\n", "> " }, "console")
end)

local CAPS_LOCK = 0x3A

-- Every typing key but the backtick, which has the border, and Tab, which
-- completes; the keypad's operators last.
local TYPING_CODES = { 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                       30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 43,
                       44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 55, 57, 74, 78 }

-- What the keys type under each modifier: Shift gives capitals and the
-- shifted symbols, Caps Lock flips the letters alone.
local LAYOUTS = {
  { "plain", {}, {}, "1234567890-=qwertyuiop[]asdfghjkl;'\\zxcvbnm,./* -+" },
  { "shift", { SHIFT_LEFT }, { SHIFT_LEFT + RELEASE },
    "!@#$%^&*()_+QWERTYUIOP{}ASDFGHJKL:\"|ZXCVBNM<>?* -+" },
  { "right shift", { SHIFT_RIGHT }, { SHIFT_RIGHT + RELEASE },
    "!@#$%^&*()_+QWERTYUIOP{}ASDFGHJKL:\"|ZXCVBNM<>?* -+" },
  { "caps lock", { CAPS_LOCK, CAPS_LOCK + RELEASE }, { CAPS_LOCK, CAPS_LOCK + RELEASE },
    "1234567890-=QWERTYUIOP[]ASDFGHJKL;'\\ZXCVBNM,./* -+" },
  { "caps lock and shift", { CAPS_LOCK, SHIFT_LEFT },
    { SHIFT_LEFT + RELEASE, CAPS_LOCK + RELEASE, CAPS_LOCK, CAPS_LOCK + RELEASE },
    "!@#$%^&*()_+qwertyuiop{}asdfghjkl:\"|zxcvbnm<>?* -+" },
}

check.case("every key types its character under Shift, Caps Lock and both", function()
  for _, layout in ipairs(LAYOUTS) do
    local name, before, after, typed = unpack(layout)
    local m = machine.boot()
    keys(unpack(before))
    keys(unpack(TYPING_CODES))
    keys(unpack(after))
    check.eq(m:text(), typed, name)
    m:module("console").wipe()
    m:module("line_editor").clear()
    keys(0x10, 0x1E)
    check.eq(m:text(), "qa", name .. ": after the modifier is gone")
  end
end)

-- Scancodes in, the actions they ask for out (the typed characters left
-- out).
local ACTIONS = {
  { { EXTENDED, 0x4B, EXTENDED, 0x4D, EXTENDED, 0x47, EXTENDED, 0x4F },
    { "left", "right", "home", "end" } },
  { { EXTENDED, 0x48, EXTENDED, 0x50, EXTENDED, 0x53, EXTENDED, 0x49, EXTENDED, 0x51 },
    { "up", "down", "delete", "page_up", "page_down" } },
  { { SHIFT_LEFT, EXTENDED, 0x49, EXTENDED, 0x51, SHIFT_LEFT + RELEASE, EXTENDED, 0x49 },
    { "scroll_up", "scroll_down", "page_up" } },
  -- Shift held around an arrow: the keyboard's own 0xE0 AA and 0xE0 2A
  -- leave it held.
  { { SHIFT_LEFT, EXTENDED, 0xAA, EXTENDED, 0x49, EXTENDED, 0x2A }, { "scroll_up" } },
  { { 0x0E, 0x0F, 0x1C, EXTENDED, 0x1C, 0x29 }, { "backspace", "complete", "enter", "enter", "border" } },
  { { CONTROL, 0x1E, 0x12, 0x25, 0x16, 0x11, 0x26, 0x2E, 0x20, CONTROL + RELEASE },
    { "home", "end", "kill_end", "kill_start", "kill_word", "wipe", "interrupt", "fresh" } },
  { { EXTENDED, CONTROL, SHIFT_LEFT, 0x25, EXTENDED, CONTROL + RELEASE, 0x25 }, { "kill_end" } },
}

check.case("keys name their actions, with Shift and Control where they matter", function()
  for _, case in ipairs(ACTIONS) do
    local codes, expected = unpack(case)
    local keyboard = machine.require("keyboard")
    local actions = {}
    for _, code in ipairs(codes) do
      local action = keyboard.action(code)
      if action and #action > 1 then
        actions[#actions + 1] = action
      end
    end
    check.eq(actions, expected, table.concat(expected, " "))
  end
end)

check.case("a held Caps Lock, which repeats its make code, flips the letters once", function()
  local m = machine.boot()
  keys(CAPS_LOCK, CAPS_LOCK, CAPS_LOCK, 0x10, CAPS_LOCK + RELEASE, 0x10)
  keys(CAPS_LOCK, CAPS_LOCK + RELEASE, 0x10)
  check.eq(m:text(), "QQq", "console")
end)

check.case("Shift with the backtick types a tilde, the backtick alone flips the border", function()
  local m = machine.boot()
  keys(SHIFT_LEFT, 0x29, SHIFT_LEFT + RELEASE, 0x29)
  check.eq(m:text(), "~", "console")
  check.eq(m:module("display").border_shown(), true, "border")
end)

-- The keypad types its digits and operators whatever Shift says.
check.case("the numeric keypad types digits and operators", function()
  local m = machine.boot()
  local pad = { 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x37 }
  keys(unpack(pad))
  keys(SHIFT_LEFT, unpack(pad))
  keys(SHIFT_LEFT + RELEASE, EXTENDED, 0x35)
  check.eq(m:text(), "789-456+1230.*789-456+1230.*/", "console")
end)

check.case("releases, either shift key, and keys that type nothing", function()
  local m = machine.boot()
  keys(SHIFT_LEFT, 0x0A, SHIFT_RIGHT, 0x0A, SHIFT_LEFT + RELEASE, 0x0A)
  check.eq(m:text(), "((9", "one release turns shift off, the other still held")
  keys(SHIFT_RIGHT, 0x0B, SHIFT_RIGHT + RELEASE, 0x0B)
  check.eq(m:text(), "((9)0", "right shift")
  -- Escape, Alt, F1, F10, F12, Num Lock, the releases of typing keys,
  -- codes without an entry, Insert, right Alt, the keyboard's own shifts
  -- around an extended key, Pause, the 0xE0 prefix.
  keys(0x01, 0x38, 0x3B, 0x44, 0x58, 0x45, 0x1E + RELEASE, 0x39 + RELEASE, 0, 90, 0xFF,
       EXTENDED, 0x52, EXTENDED, 0x38, EXTENDED, 0x2A, EXTENDED, 0xAA,
       0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, EXTENDED)
  check.eq(m:text(), "((9)0", "after keys that type nothing")
  keys(0x0B, 0x0B)
  check.eq(m:text(), "((9)00", "a code after 0xE0 is an extended key's, the next one plain")
end)

check.case("keypad slash, right Control and keypad Enter act as their main keys", function()
  local m = machine.boot()
  -- keypad slash, right control with l, an arrow, keypad Enter
  keys(0x19, EXTENDED, 0x35, EXTENDED, 0x48)
  check.eq(m:text(), "p/", "keypad slash")
  keys(EXTENDED, CONTROL, 0x26, EXTENDED, CONTROL + RELEASE)
  check.eq(m:lines(), { "> " }, "right control with l wipes")
  keys(0x26, 0x26)
  keys(EXTENDED, 0x1C)
  check.eq(m:lines(), { "> ll\n", "nil\n", "> " }, "keypad Enter runs the line")
end)

check.case("Backspace deletes on the current line only", function()
  local m = machine.boot()
  print("kept")
  keys(0x0E)
  check.eq(m:lines(), { "kept\n", "" }, "on an empty line")
  keys(0x1E, 0x1F, 0x0E)
  check.eq(m:lines(), { "kept\n", "a" }, "after a, s and Backspace")
end)

check.case("Ctrl+L wipes, with or without shift; control alone types nothing", function()
  local m = machine.boot()
  print("old")
  keys(0x1E, CONTROL, SHIFT_LEFT, 0x26)
  check.eq(m:lines(), { "> " }, "after ctrl+shift+l")
  keys(0x26, SHIFT_LEFT + RELEASE, 0x26, CONTROL + RELEASE, 0x26)
  check.eq(m:lines(), { "> l" }, "after control is released")
  keys(CONTROL, 0x30)
  check.eq(m:lines(), { "> lb" }, "control with a letter that is no action")
end)

check.case("the backtick flips the inner border without echo", function()
  local m = machine.boot()
  keys(0x29)
  check.eq(m:module("display").border_shown(), true, "after one backtick")
  keys(0x29)
  check.eq(m:module("display").border_shown(), false, "after two")
  check.eq(m:text(), "", "console")
end)

check.case("failing commands print one line and the keyboard goes on", function()
  local m = machine.start()
  m:type("error('no')\n")
  m:type("x = = 1\n")
  m:type("print(2)\n")
  check.eq(m:lines(), {
    "> error('no')\n", "[string \"error('no')...\"]:1: no\n",
    "> x = = 1\n", "[string \"x = = 1...\"]:1: unexpected symbol near '='\n",
    "> print(2)\n", "2\n", "> " }, "console")
  check.eq(coroutine.status(m:tasks()[1].co), "suspended", "keyboard task")
end)

check.case("output standing on the line is not part of the next command", function()
  local m = machine.start()
  m:type("io.write('xxxx') io.flush()\n")
  m:type("print(1)\n")
  check.eq(m:lines(), { "> io.write('xxxx') io.flush()\n", "xxxx> print(1)\n", "1\n", "> " },
           "console")
end)

check.case("Enter alone runs an empty command; a wrapped command runs whole", function()
  local m = machine.start({ width = 640, height = 480 })
  m:type("\n")
  check.eq(m:lines(), { "> \n", "> " }, "empty command")
  local command = "print(" .. ("1+"):rep(72) .. "1)"
  m:type(command .. "\n")
  local shown = "> " .. command
  check.eq(m:lines(), { "> \n", shown:sub(1, 72), shown:sub(73, 144), shown:sub(145) .. "\n",
                        "73\n", "> " }, "after a wrapped command")
end)

-- The keyboard task's slice outlasts the command, so that only the
-- command's own yields hand the processor on.
check.case("a command that yields goes on in the next pass", function()
  local m = machine.boot()
  native_setmaskhook(m:tasks()[1].co, 1000000)
  m:run(1)
  local marks = m:marks()
  m:type("mark(1) coroutine.yield() mark(2) coroutine.yield(5) mark(3)\n")
  check.eq({ marks[2].pass - marks[1].pass, marks[3].pass - marks[2].pass }, { 1, 1 },
           "passes between the marks")
  check.eq(m:lines(), { "> mark(1) coroutine.yield() mark(2) coroutine.yield(5) mark(3)\n", "> " },
           "console")
end)

check.case("a long command is preempted and the other tasks go on meanwhile", function()
  local m = machine.start()
  local marks = m:marks()
  -- Work that takes time: the clock moves on as the command computes.
  function work()
    m.ticks = m.ticks + 1
    for _ = 1, 100 do end
  end
  m:type("mark(1) for i = 1, 20000 do work() end mark(2)\n")
  m:run_until(function() return marks[2] end)
  work = nil
  check.truthy(marks[2].pass - marks[1].pass > 100, "the command spans many passes")
  check.truthy(marks[2].frames > marks[1].frames, "frames drawn while it runs")
  m:type("print(6*7)\n")
  check.eq(m:lines()[3], "42\n", "the next command")
end)

-- A command and the line it leaves; the keyboard goes on after each.
local EXITS = {
  { "os.exit()" },
  { "os.exit(0)" },
  { "os.exit(true)" },
  { "os.exit(3)", "exit status 3" },
  { "os.exit(false)", "exit status 1" },
  { "os.exit(2.7)", "exit status 2" },
  { "os.exit('4')", "exit status 4" },
  { "pcall(os.exit, 3) print(1)", "exit status 3" },
  { "coroutine.wrap(function() os.exit(5) end)() print(1)", "exit status 5" },
  -- The comparator cannot yield: the request leaves the command as an error.
  { "table.sort({ 2, 1 }, function() os.exit(6) end) print(1)", "exit status 6" },
  { "io.write('kept') os.exit(7) print(1)", "keptexit status 7" },
  -- Callbacks that cannot yield, under the program's own protection: no
  -- pcall, xpcall or load of the program keeps the request.
  { "pcall(string.gsub, 'x', '.', function() os.exit(8) end) print(1)", "exit status 8" },
  { "pcall(function() ('x'):gsub('.', function() pcall(os.exit, 9) end) end) print(1)",
    "exit status 9" },
  { "xpcall(error, function() os.exit(10) end) print(1)", "exit status 10" },
  { "xpcall(os.exit, function() print('handled') end, 11) print(1)", "exit status 11" },
  { "xpcall(string.gsub, print, 'x', '.', function() os.exit(12) end) print(1)",
    "exit status 12" },
  { "load(function() os.exit(13) end) print(1)", "exit status 13" },
  { "coroutine.wrap(function() table.sort({ 2, 1 }, function() pcall(os.exit, 14) end) end)() "
    .. "print(1)", "exit status 14" },
  { "os.exit({})", "[string \"os.exit({})...\"]:1: bad argument #1 to 'exit' "
                   .. "(number expected, got table)" },
}

-- With a slice of a few instructions the keyboard task is also preempted
-- between the command's end and letting it go; only the command may end.
check.case("os.exit ends the command, saying so for a failure code", function()
  for _, case in ipairs(EXITS) do
    for _, slice in ipairs({ 1000, 3 }) do
      local command, shown = unpack(case)
      local m = machine.boot()
      native_setmaskhook(m:tasks()[1].co, slice)
      m:run(1)
      m:type(command .. "\n")
      m:type("print(6*7)\n")
      local expected = { "> " .. command .. "\n" }
      if shown then
        expected[2] = shown .. "\n"
      end
      for _, line in ipairs({ "> print(6*7)\n", "42\n", "> " }) do
        expected[#expected + 1] = line
      end
      check.eq(m:lines(), expected, command .. " with a slice of " .. slice)
    end
  end
end)

-- Ctrl+C from the keyboard and 0x03 from the serial line, made to arrive
-- by the command itself once it runs: stop() presses it.
local STOPS = {
  keyboard = function(m)
    return function() m:press(CONTROL, 0x2E, 0x2E + RELEASE, CONTROL + RELEASE) end
  end,
  serial = function(m)
    return function() m.serial_waiting = m.serial_waiting .. "\3" end
  end,
  -- Noted by the keyboard interrupt, its key lost behind a full type-ahead.
  ["kernel's note"] = function(m)
    return function() m.interrupt_noted = true end
  end,
}

-- How Lua names a typed command's chunk in its messages.
local function chunk_id(command)
  return load("return debug.getinfo(1, 'S').short_src", command .. "\n")()
end

-- Commands that run for ever, and whether the other tasks go on meanwhile.
local ENDLESS = {
  { "stop() while true do end", true },
  { "stop() coroutine.wrap(function() while true do end end)()", true },
  { "stop() pcall(function() while true do end end)", true },
  { "table.sort({ 2, 1 }, function() stop() while true do end end)", false },
  { "('x'):gsub('.', function() stop() while true do end end)", false },
  { "error(setmetatable({}, { __tostring = function() stop() while true do end end }))", true },
  -- The interrupt is raised from a hook, where a handler would run with
  -- hooks off; and a pcall around a sort is left only for an instant.
  { "while true do xpcall(function() stop() while true do end end, function() while true do end end) end",
    true },
  { "table.sort({2,1},function() xpcall(function() stop() while 1 do end end,function() while 1 do end end) end)",
    false },
  { "while true do pcall(table.sort, { 2, 1 }, function() stop() while true do end end) end", false },
}

check.case("Ctrl+C stops the running command with one line, the others untouched", function()
  for source, stopper in pairs(STOPS) do
    for _, case in ipairs(ENDLESS) do
      local command, others_go_on = unpack(case)
      local m = machine.start()
      stop = stopper(m)
      local frames = m.frames
      m:type(command .. "\n")
      m:run_for(50)
      m:type("print(1+1)\n")
      local what = command .. " stopped from the " .. source
      check.eq(m:lines(), { "> " .. command .. "\n", chunk_id(command) .. ":1: interrupted\n",
                            "> print(1+1)\n", "2\n", "> " }, what)
      for _, task in ipairs(m:tasks()) do
        check.eq(coroutine.status(task.co), "suspended", what .. ": task " .. task.name)
      end
      if others_go_on then
        check.truthy(m.frames > frames, what .. ": frames drawn")
      end
    end
  end
end)

-- Tasks that hold the processor, since hold loops where they cannot yield,
-- and no command runs: a pcall inside cannot keep one alive.
local HOLDING = {
  "table.sort({ 2, 1 }, hold)",
  "while true do pcall(table.sort, { 2, 1 }, hold) end",
  "('x'):gsub('.', hold)",
}

check.case("Ctrl+C with no command running stops the task holding the processor, naming it", function()
  for source, stopper in pairs(STOPS) do
    for _, body in ipairs(HOLDING) do
      local m = machine.start()
      stop = stopper(m)
      function hold()
        stop()
        while true do end
      end
      -- A statement, whose value is not shown.
      local command = "local holder = taskadd(function() " .. body .. " end, 'holder')"
      m:type(command .. "\n")
      m:run_for(50)
      m:type("print(1+1)\n")
      local what = body .. " stopped from the " .. source
      -- The task's line stands after the prompt, as any task's output does.
      check.eq(m:lines(), { "> " .. command .. "\n", "> holder: interrupted\n", "print(1+1)\n",
                            "2\n", "> " }, what)
      for _, task in ipairs(m:tasks()) do
        check.truthy(task.name ~= "holder", what .. ": the task left the list")
        check.eq(coroutine.status(task.co), "suspended", what .. ": task " .. task.name)
      end
    end
  end
end)

-- Tasks that hold the processor where they could yield, so that the
-- command line still runs: Ctrl+C, taken by it with no command running,
-- stops the task at its next slice. The clock moves with work, since the
-- processor is never idle. The kernel's note alone, without its key, is a
-- Ctrl+C only while something runs where it cannot yield.
local YIELDING = {
  { "hold()", "holder: interrupted" },
  { "while true do pcall(hold) end", "holder: interrupted" },
  { "coroutine.wrap(hold)()", "holder: interrupted" },
  { "error(setmetatable({}, { __tostring = hold }))", "holder's error: interrupted" },
}

local function own_tasks_only(m, what)
  local names = {}
  for _, task in ipairs(m:tasks()) do
    names[#names + 1] = task.name
    check.eq(coroutine.status(task.co), "suspended", what .. ": task " .. task.name)
  end
  check.eq(names, { "keyboard", "display", "red_rect", "green_rect", "blue_rect" }, what .. ": tasks")
end

check.case("Ctrl+C with no command running stops a task that loops where it could yield", function()
  for _, source in ipairs({ "keyboard", "serial" }) do
    for _, case in ipairs(YIELDING) do
      local body, line = unpack(case)
      local m = machine.start({ counts_per_tick = 4 })
      stop = STOPS[source](m)
      function hold()
        stop()
        while true do end
      end
      local command = "local holder = taskadd(function() " .. body .. " end, 'holder')"
      m:type(command .. "\n")
      m:run_for(50)
      m:type("print(1+1)\n")
      local what = body .. " stopped from the " .. source
      check.eq(m:lines(), { "> " .. command .. "\n", "> " .. line .. "\n", "print(1+1)\n", "2\n", "> " },
               what)
      own_tasks_only(m, what)
    end
  end
end)

check.case("a Ctrl+C that a running command takes is the command's, the looping task's the next", function()
  local m = machine.start({ counts_per_tick = 4 })
  m:type("local holder = taskadd(function() while true do end end, 'holder')\n")
  m:type("while true do end\n")
  m:press(CONTROL, 0x2E, 0x2E + RELEASE, CONTROL + RELEASE)
  m:run_for(50)
  check.eq(m:lines()[3], chunk_id("while true do end") .. ":1: interrupted\n", "the command stopped")
  check.eq(m:tasks()[6].name, "holder", "the task runs on")
  m:press(CONTROL, 0x2E, 0x2E + RELEASE, CONTROL + RELEASE)
  m:run_for(50)
  check.eq(m:lines()[4], "> holder: interrupted\n", "the task stopped")
  own_tasks_only(m, "after the second Ctrl+C")
end)

check.case("Ctrl+C with no program's task running stops none of the system's own", function()
  for _, source in ipairs({ "keyboard", "serial" }) do
    local m = machine.start({ counts_per_tick = 4 })
    STOPS[source](m)()
    m:run_for(50)
    m:type("print(1+1)\n")
    check.eq(m:lines(), { "> print(1+1)\n", "2\n", "> " }, source)
    own_tasks_only(m, source)
  end
end)

check.case("a Ctrl+C noted with no command running stops no later command", function()
  local m = machine.start()
  m:press(CONTROL, 0x2E, 0x2E + RELEASE, CONTROL + RELEASE)
  m:run_for(20)
  -- Long enough to be preempted, where a Ctrl+C would stop it.
  local command = "for i = 1, 20000 do end print(6*7)"
  m:type(command .. "\n")
  m:run_for(50)
  check.eq(m:lines(), { "> " .. command .. "\n", "42\n", "> " }, "console")
end)

check.case("Ctrl+C with no command running types nothing", function()
  local m = machine.boot()
  keys(0x2E, CONTROL, 0x2E, CONTROL + RELEASE, 0x2E)
  check.eq(m:text(), "cc", "console")
end)

check.case("keys typed while a command runs wait in order for its end", function()
  local m = machine.start()
  function tick()
    m.ticks = m.ticks + 1
  end
  m:type("while not typed do tick() end print('end')\n")
  local ahead = "print(" .. ("1+"):rep(140) .. "1)\n"
  local codes = machine.scancodes(ahead)
  for first = 1, #codes, 8 do
    m:press(unpack(codes, first, math.min(first + 7, #codes)))
    m:run_until(function() return #m.queue == 0 end)
  end
  check.eq(m:text(), "> while not typed do tick() end print('end')\n", "nothing taken meanwhile")
  typed = true
  m:run_for(50)
  check.eq(m:text(), "> while not typed do tick() end print('end')\nend\n> " .. ahead .. "141\n> ",
           "after")
end)

-- Keys typed while a command runs wait for its end: 1024 of them, the
-- type-ahead's size; the ones beyond are dropped.
local TYPE_AHEAD = 1024

check.case("type-ahead keeps the first 1024 keys in order and drops the rest", function()
  -- A command of exactly TYPE_AHEAD keys, Enter included.
  local ones = (TYPE_AHEAD - #"print(11)\n") / 2
  local full = "print(" .. ("1+"):rep(ones) .. "11)\n"
  local sum = (ones + 11) .. "\n"
  for _, case in ipairs({
    { ahead = full, shown = full .. sum .. "> " },
    { ahead = full .. "x", shown = full .. sum .. "> " },
    { ahead = full:sub(1, -2) .. "xy\n", shown = full:sub(1, -2) .. "x" },
  }) do
    local m = machine.start()
    function tick()
      m.ticks = m.ticks + 1
    end
    m:type("while not typed do tick() end print('end')\n")
    local codes = machine.scancodes(case.ahead)
    for first = 1, #codes, 8 do
      m:press(unpack(codes, first, math.min(first + 7, #codes)))
      m:run_until(function() return #m.queue == 0 end)
    end
    typed = true
    m:run_for(50)
    typed = nil
    local before = "> while not typed do tick() end print('end')\nend\n> "
    check.eq(m:text(), before .. case.shown, #case.ahead .. " keys typed ahead")
  end
end)

-- Every error value, and ones that take away what showing them uses.
local ERRORS = dofile(here .. "error_values.lua")
for _, case in ipairs({
  { "error(setmetatable({}, { __tostring = function() os.exit(3) end }))",
    "(error object is a table value)" },
  { "tostring, print = nil, error error({})", "(error object is a table value)" },
  { "string.format = nil error('plain', 0)", "plain" },
}) do
  ERRORS[#ERRORS + 1] = case
end

check.case("any error value prints as one line and the command line goes on", function()
  for _, case in ipairs(ERRORS) do
    local command, shown = unpack(case)
    local m = machine.start()
    local saved_tostring, saved_print, saved_format = tostring, print, string.format
    m:type(command .. "\n")
    tostring, print, string.format = saved_tostring, saved_print, saved_format
    m:type("do io.write(2, '\\n') end\n")
    check.eq(m:lines(), { "> " .. command .. "\n", shown .. "\n", "> do io.write(2, '\\n') end\n", "2\n",
                          "> " }, command)
  end
end)

check.case("a keyboard task that fails starts again on an empty line, said once", function()
  local m = machine.start()
  m:type("pri")
  m.serial_error = "line gone"
  m:run_for(20)
  m:type("print(5)\n")
  check.eq(m:lines(), { "> pri\n", "line gone\n", "> print(5)\n", "5\n", "> " }, "console")
end)

check.run()
