-- The console's write branch: storage, wrap, wipe, and the cursor it draws.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- Display, characters that close a line, line count that wipes.
local SIZES = {
  { 640, 480, 72, 31 },
  { 800, 600, 89, 39 },
  { 1024, 768, 114, 51 },
  { 1280, 1024, 143, 68 },
}

check.case("each display size wraps and wipes where its table says", function()
  for _, size in ipairs(SIZES) do
    local width, height, wrap, wipe = unpack(size)
    local what = width .. "x" .. height
    local m = machine.boot({ width = width, height = height })
    write(1, ("w"):rep(wrap - 1))
    check.eq(#m:lines(), 1, what .. ": lines one short of the wrap")
    write(1, "w\n")
    check.eq(m:lines(), { ("w"):rep(wrap), "\n", "" }, what .. ": after the wrap")
    write(1, ("\n"):rep(wipe - 4))
    check.eq(#m:lines(), wipe - 1, what .. ": the most lines")
    check.eq(write(1, "\nab"), 3, what .. ": the wiping write")
    check.eq(m:lines(), { "ab" }, what .. ": after the wipe")
  end
end)

check.case("print adds a line; tabs and other bytes are stored as they come", function()
  local m = machine.boot()
  print("a")
  check.eq(m:lines(), { "a\n", "" }, "after print")
  write(1, "x\ty\0\r")
  check.eq(m:module("console").lines()[2], { "x", "\t", "y", "\0", "\r" }, "stored bytes")
end)

check.case("an empty write returns 0 and changes nothing", function()
  local m = machine.boot()
  write(1, "abc")
  check.eq(write(1, ""), 0, "result")
  check.eq(m:lines(), { "abc" }, "console")
end)

check.case("stdout reaches the console line by line, or at a flush", function()
  local m = machine.boot()
  io.write("abc")
  check.eq(m:text(), "", "before the newline")
  io.write("\n")
  check.eq(m:text(), "abc\n", "after the newline")
  io.write("d")
  io.flush()
  check.eq(m:text(), "abc\nd", "after the flush")
end)

-- The cursor is a 2 by 15 white bar at 8 * length + 10, 15 * line - 2.
local function cursor_at(m, x, y)
  for dy = 0, 14 do
    for dx = 0, 1 do
      if m:pixel(x + dx, y + dy) ~= machine.WHITE then
        return false
      end
    end
  end
  return m:pixel(x + 2, y + 1) ~= machine.WHITE and m:pixel(x - 1, y + 1) ~= machine.WHITE
      and m:pixel(x, y - 1) ~= machine.WHITE and m:pixel(x, y + 15) ~= machine.WHITE
end

check.case("the cursor stands after the last line's last character", function()
  local m = machine.boot()
  m:run_frames()
  check.truthy(cursor_at(m, 10 + 2 * 8, 13), "cursor after the prompt")
  print("a")
  write(1, "\tb")
  m:run_frames()
  check.truthy(cursor_at(m, 10 + 2 * 8, 2 * 15 - 2), "cursor after a tab and a letter")
end)

-- 640 pixels wrap at 72 characters: the prompt and 73 more stand on two
-- lines.
check.case("the cursor stands as far back as the command line's, across a wrap", function()
  local m = machine.start({ width = 640, height = 480 })
  write(1, ("w"):rep(73))
  for _, case in ipairs({
    { 0, 3, 2 }, { 1, 2, 2 }, { 3, 0, 2 }, { 4, 71, 1 }, { 75, 0, 1 }, { 100, 0, 1 },
  }) do
    local back, column, line = unpack(case)
    m:module("console").set_cursor_back(back)
    m:run_frames()
    check.truthy(cursor_at(m, 10 + column * 8, line * 15 - 2), back .. " characters back")
  end
end)

check.run()
