-- The command line's line: editing at a cursor, history and completion,
-- from the keyboard's scancodes and the serial line's bytes alike, and
-- what the terminal on the serial line is sent to show it.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local EXTENDED, RELEASE, CONTROL = 0xE0, 0x80, 0x1D

local function extended(code, bytes)
  return { codes = { EXTENDED, code, EXTENDED, code + RELEASE }, bytes = bytes }
end

local function plain(code, bytes)
  return { codes = { code, code + RELEASE }, bytes = bytes }
end

-- Control with a letter's key; bytes is the terminal's control byte, where
-- it means the same.
local function ctrl(code, bytes)
  return { codes = { CONTROL, code, code + RELEASE, CONTROL + RELEASE }, bytes = bytes }
end

-- Each key as scancodes and as a terminal's bytes. Ctrl+A has no bytes:
-- 0x01 starts raw mode on the serial line.
local LEFT, RIGHT = extended(0x4B, "\27[D"), extended(0x4D, "\27[C")
local HOME, END = extended(0x47, "\27[H"), extended(0x4F, "\27[F")
local UP, DOWN = extended(0x48, "\27[A"), extended(0x50, "\27[B")
local DELETE = extended(0x53, "\27[3~")
local BACKSPACE, TAB, ENTER = plain(0x0E, "\127"), plain(0x0F, "\t"), plain(0x1C, "\r")
local CTRL_A, CTRL_E = ctrl(0x1E), ctrl(0x12, "\5")
local CTRL_K, CTRL_U, CTRL_W = ctrl(0x25, "\11"), ctrl(0x16, "\21"), ctrl(0x11, "\23")
local CTRL_L = ctrl(0x26, "\12")

local function times(n, key)
  local keys = {}
  for i = 1, n do
    keys[i] = key
  end
  return keys
end

-- A list of keys: strings are typed as they stand, lists are spliced in.
local function flatten(keys, into)
  into = into or {}
  for _, key in ipairs(keys) do
    if type(key) == "table" and not key.codes then
      flatten(key, into)
    else
      into[#into + 1] = key
    end
  end
  return into
end

local function has_bytes(keys)
  for _, key in ipairs(flatten(keys)) do
    if type(key) == "table" and not key.bytes then
      return false
    end
  end
  return true
end

local function press(m, keys)
  local codes = {}
  for _, key in ipairs(flatten(keys)) do
    for _, code in ipairs(type(key) == "string" and machine.scancodes(key) or key.codes) do
      codes[#codes + 1] = code
    end
  end
  for first = 1, #codes, 8 do
    m:press(unpack(codes, first, math.min(first + 7, #codes)))
    m:run_until(function() return #m.queue == 0 end)
  end
  m:run_for(10)
end

local function send(m, keys)
  local bytes = {}
  for _, key in ipairs(flatten(keys)) do
    bytes[#bytes + 1] = type(key) == "string" and key or key.bytes
  end
  m:send(table.concat(bytes))
end

local function editor(m)
  return m:module("line_editor")
end

-- Keys in; the line, the console's lines and how far the cursor stands
-- back from the end out.
local EDITS = {
  { "typed at the cursor", { "prnt", times(2, LEFT), "i" }, "print", { "> print" }, 2 },
  { "Right stops at the end, Left at the start",
    { "ab", times(3, LEFT), "<", times(3, RIGHT), ">" }, "<ab>", { "> <ab>" }, 0 },
  { "Home and End", { "bc", HOME, "a", END, "d" }, "abcd", { "> abcd" }, 0 },
  { "Ctrl+A and Ctrl+E", { "bc", CTRL_A, "a", CTRL_E, "d" }, "abcd", { "> abcd" }, 0 },
  { "Backspace at the cursor", { "abxc", LEFT, BACKSPACE }, "abc", { "> abc" }, 1 },
  { "Backspace at the start", { "ab", HOME, BACKSPACE }, "ab", { "> ab" }, 2 },
  { "Delete at the cursor", { "abxc", LEFT, LEFT, DELETE }, "abc", { "> abc" }, 1 },
  { "Delete at the end", { "ab", DELETE }, "ab", { "> ab" }, 0 },
  { "Ctrl+K cuts to the end", { "print(1) junk", times(5, LEFT), CTRL_K },
    "print(1)", { "> print(1)" }, 0 },
  { "Ctrl+U cuts to the start", { "junk print(1)", times(8, LEFT), CTRL_U },
    "print(1)", { "> print(1)" }, 8 },
  { "Ctrl+W deletes the word and the blanks after it", { "a bc   ", CTRL_W }, "a ", { "> a " }, 0 },
  { "Ctrl+W before the cursor", { "one two three", times(5, LEFT), CTRL_W },
    "one three", { "> one three" }, 5 },
  { "Ctrl+W at the start", { "ab", HOME, CTRL_W }, "ab", { "> ab" }, 2 },
}

check.case("keys edit the line at the cursor, on the keyboard and the serial line", function()
  for _, case in ipairs(EDITS) do
    local what, keys, line, screen, back = unpack(case)
    for _, side in ipairs({ "keyboard", "serial" }) do
      if side == "keyboard" or has_bytes(keys) then
        local m = machine.start()
        if side == "keyboard" then
          press(m, keys)
        else
          send(m, keys)
        end
        local name = what .. " on the " .. side
        check.eq(editor(m).text(), line, name .. ": line")
        check.eq(m:lines(), screen, name .. ": screen")
        check.eq(m:module("console").cursor_back(), back, name .. ": cursor")
      end
    end
  end
end)

check.case("the edited line runs whole, wherever the cursor stood", function()
  local m = machine.start()
  press(m, { "prnt(1 + 1)", HOME, RIGHT, RIGHT, "i", ENTER })
  check.eq(m:lines(), { "> print(1 + 1)\n", "2\n", "> " }, "console")
  check.eq(m:module("console").cursor_back(), 0, "cursor")
end)

-- 640 pixels wrap at 72 characters; the prompt takes two of them.
check.case("a line that wraps on the screen is one line to edit", function()
  local m = machine.start({ width = 640, height = 480 })
  press(m, { ("x"):rep(73), HOME, "y" })
  check.eq(m:lines(), { "> y" .. ("x"):rep(69), ("x"):rep(4) }, "inserted at the start")
  check.eq(m:module("console").cursor_back(), 73, "cursor")
  press(m, { END, times(5, BACKSPACE) })
  check.eq(m:lines(), { "> y" .. ("x"):rep(68) }, "back over the wrap")
  press(m, { HOME, DELETE, ENTER })
  check.eq(m:lines()[1], "> " .. ("x"):rep(68) .. "\n", "the line run")
end)

check.case("Up and Down walk the commands; the line being typed waits at the end", function()
  local m = machine.start()
  press(m, { "a = 1", ENTER, "b = 2", ENTER, "c = 3", ENTER, "pending" })
  for _, case in ipairs({
    { { UP }, "c = 3" },
    { { UP }, "b = 2" },
    { { UP, UP }, "a = 1" },
    { { DOWN }, "b = 2" },
    { { DOWN, DOWN }, "pending" },
    { { DOWN }, "pending" },
  }) do
    local keys, line = unpack(case)
    press(m, keys)
    check.eq(editor(m).text(), line, "line")
    check.eq(m:lines()[#m:lines()], "> " .. line, "screen")
  end
  press(m, { UP, BACKSPACE, "4", ENTER, UP })
  check.eq(m:lines()[#m:lines() - 1], "> c = 4\n", "a recalled line edited and run")
  check.eq(editor(m).text(), "c = 4", "and stored")
end)

check.case("history keeps 100 commands, none twice in a row, no empty ones", function()
  local m = machine.start()
  press(m, { "c = 1", ENTER, "a = 1", ENTER, "a = 1", ENTER, ENTER, "   ", ENTER, "b = 1", ENTER })
  press(m, times(3, UP))
  check.eq(editor(m).text(), "c = 1", "three back")
  editor(m).clear()
  for i = 1, 101 do
    editor(m).remember("x = " .. i)
  end
  press(m, times(100, UP))
  check.eq(editor(m).text(), "x = 2", "the oldest of 100")
  press(m, { UP })
  check.eq(editor(m).text(), "x = 2", "none older")
end)

check.case("a chunk of several lines comes back whole", function()
  local m = machine.start()
  editor(m).remember("for i = 1, 2 do\nprint(i)\nend")
  press(m, { UP, ENTER })
  check.eq(m:lines(), { "> for i = 1, 2 do\n", "print(i)\n", "end\n", "1\n", "2\n", "> " },
           "console")
end)

-- Names in the command line's globals to complete.
local function fixture()
  completion = { alpha = 1, alps = 2, beta = 3, ["not a name"] = 4, [5] = 6, ["end"] = 7 }
  object = setmetatable({ own = 1 }, { __index = setmetatable({ method_one = 1 },
                                                              { __index = { method_two = 2 } }) })
  guarded = setmetatable({}, { __index = function() index_called = true return {} end })
  index_called = nil
end

-- Keys in; the line and the cursor's distance from its end out.
local COMPLETIONS = {
  { { "coroutine.runn", TAB }, "coroutine.running", 0 },
  { { "xpc", TAB }, "xpcall", 0 },
  { { "completion.al", TAB }, "completion.alp", 0 },
  { { "completion.b", TAB, "()" }, "completion.beta()", 0 },
  { { "completion.en", TAB }, "completion.en", 0 },
  { { "object:m", TAB }, "object:method_", 0 },
  { { "object.method_t", TAB }, "object.method_two", 0 },
  { { "object.o", TAB }, "object.own", 0 },
  { { "guarded.x", TAB }, "guarded.x", 0 },
  { { "guarded.x.y", TAB }, "guarded.x.y", 0 },
  { { "print(string.upp)", LEFT, TAB }, "print(string.upper)", 1 },
  { { "'a'..stri", TAB }, "'a'..string", 0 },
  { { "12", TAB }, "12", 0 },
  { { "1.5", TAB }, "1.5", 0 },
  { { "object:own.x", TAB }, "object:own.x", 0 },
  { { "nothing_like_it", TAB }, "nothing_like_it", 0 },
}

check.case("Tab completes globals and fields without calling the program", function()
  for _, case in ipairs(COMPLETIONS) do
    local keys, line, back = unpack(case)
    for _, side in ipairs({ "keyboard", "serial" }) do
      local m = machine.start()
      fixture()
      if side == "keyboard" then
        press(m, keys)
      else
        send(m, keys)
      end
      local name = line .. " on the " .. side
      check.eq(editor(m).text(), line, name .. ": line")
      check.eq(m:lines(), { "> " .. line }, name .. ": screen")
      check.eq(m:module("console").cursor_back(), back, name .. ": cursor")
      check.eq(index_called, nil, name .. ": no __index called")
    end
  end
end)

check.case("a second Tab lists the names that fit, wrapped, and shows the line again", function()
  local m = machine.start({ width = 640, height = 480 })
  fixture()
  press(m, { "print(completion.a)", LEFT, TAB, TAB })
  check.eq(m:lines(), { "> print(completion.alp)\n", "alpha  alps\n", "> print(completion.alp)" },
           "two names")
  check.eq(m:module("console").cursor_back(), 1, "cursor")
  press(m, { "s", ENTER })
  check.eq({ m:lines()[3], m:lines()[4] }, { "> print(completion.alps)\n", "2\n" },
           "the line typed on")
  many = {}
  for i = 1, 20 do
    many[string.format("name%02d", i)] = i
  end
  press(m, { CTRL_L, "many.", TAB, TAB })
  -- Their common prefix first; nine names of six with two blanks between
  -- are 70 characters.
  check.eq(m:lines(), {
    "> many.name\n",
    "name01  name02  name03  name04  name05  name06  name07  name08  name09\n",
    "name10  name11  name12  name13  name14  name15  name16  name17  name18\n",
    "name19  name20\n",
    "> many.name" }, "wrapped below the console's width")
end)

-- Bytes in, in reads; the line and what the terminal was sent out.
local TERMINAL = {
  { { "abc" }, "abc", "abc" },
  { { "abc\27[D\27[D", "x" }, "axbc", "abc\b\bxbc\27[2D" },
  { { "ab\127" }, "a", "ab\b\27[K" },
  { { "abc\27[D\27[D\8" }, "bc", "abc\b\b\bbc\27[K\27[2D" },
  { { "ab\27[D\27[3~" }, "a", "ab\b\27[K" },
  { { "ab\27[H\27[F" }, "ab", "ab\27[2D\27[2C" },
  { { "print(1) junk" .. ("\27[D"):rep(5) .. "\11" }, "print(1)", "print(1) junk\b\b\b\b\b\27[K" },
  { { "string.fo\t" }, "string.format", "string.format" },
  { { "print(coroutine.r)\27[D\t", "\t" }, "print(coroutine.r)",
    "print(coroutine.r)\b\27[1C\r\nresume  running\r\n> print(coroutine.r)\b" },
}

-- The same keys in other forms, or cut between reads.
local SAME_KEYS = {
  { { "ab\27[D", "x" }, { "ab\27", "[", "D", "x" } },
  { { "ab\27[H", "x" }, { "ab\27[1~x" }, { "ab\27[7~x" }, { "ab\27OHx" } },
  { { "ab\27[H\27[F", "x" }, { "ab\27[H\27[4~x" }, { "ab\27[H\27[8~x" }, { "ab\27[H\27OFx" } },
  { { "ab\127x" }, { "ab\8x" } },
  { { "abx" }, { "a\27b", "x" }, { "ab\27[5~\27[6~\27[5;2~\27[6;2~\27[2~x" } },
  { { "ab\27[Dx" }, { "ab\27[1;5Dx" }, { "ab\27ODx" } },
}

check.case("the terminal is sent the line's changes as escape sequences", function()
  for _, case in ipairs(TERMINAL) do
    local reads, line, sent = unpack(case)
    local m = machine.start()
    m:received()
    for _, bytes in ipairs(reads) do
      m:send(bytes)
    end
    local what = string.format("%q", table.concat(reads))
    check.eq(editor(m).text(), line, what .. ": line")
    check.eq(m:received(), sent, what .. ": sent")
  end
  for _, forms in ipairs(SAME_KEYS) do
    local first
    for _, reads in ipairs(forms) do
      local m = machine.start()
      for _, bytes in ipairs(reads) do
        m:send(bytes)
      end
      local shown = { editor(m).text(), m:lines(), m:module("console").cursor_back() }
      first = first or shown
      check.eq(shown, first, string.format("%q", table.concat(reads)))
    end
  end
end)

check.case("raw mode sees no echo nor escape of keys typed on the keyboard", function()
  local m = machine.start()
  m:received()
  m:send("\1")
  check.eq(m:received(), "raw\r\n>", "raw mode")
  press(m, { "ab", LEFT, BACKSPACE, TAB, UP })
  check.eq(m:received(), "", "sent")
  check.eq(m:lines(), { "> b" }, "screen")
  m:send("\2")
  check.eq(m:received(), "\r\n> ", "back in line mode")
  check.eq(editor(m).text(), "", "line")
end)

check.run()
