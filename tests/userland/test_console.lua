-- The console's write branch: storage, wrap, scrolling, the scrollback and
-- its view, the wipe, and the cursor it draws.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- Display, characters that close a line, lines on the screen.
local SIZES = {
  { 640, 480, 72, 30 },
  { 800, 600, 89, 38 },
  { 1024, 768, 114, 50 },
  { 1280, 1024, 143, 67 },
}

-- The lines a console writes here are numbered, each its own text.
local function numbered(first, last)
  local text = {}
  for i = first, last do
    text[#text + 1] = i .. "\n"
  end
  return table.concat(text)
end

local function view(m)
  local shown = {}
  for i, text in ipairs(m:module("console").view()) do
    shown[i] = text
  end
  return shown
end

check.case("each display size wraps and scrolls where its table says", function()
  for _, size in ipairs(SIZES) do
    local width, height, wrap, rows = unpack(size)
    local what = width .. "x" .. height
    local m = machine.boot({ width = width, height = height })
    write(1, ("w"):rep(wrap - 1))
    check.eq(#m:lines(), 1, what .. ": lines one short of the wrap")
    write(1, "w\n")
    check.eq(m:lines(), { ("w"):rep(wrap), "\n", "" }, what .. ": after the wrap")
    write(1, numbered(3, rows - 1))
    check.eq(view(m), m:lines(), what .. ": a full screen shows every line")
    check.eq(#view(m), rows, what .. ": the lines of a full screen")
    check.eq(write(1, "\nab"), 3, what .. ": the scrolling write")
    local shown = view(m)
    check.eq(#shown, rows, what .. ": the lines after a scroll")
    check.eq({ shown[1], shown[rows - 1], shown[rows] }, { "\n", "\n", "ab" },
             what .. ": the wrapped line scrolled off the top, the new one at the bottom")
    check.eq(#m:lines(), rows + 1, what .. ": the scrolled line is kept")
  end
end)

check.case("print adds a line; tabs and other bytes are stored as they come", function()
  local m = machine.boot()
  print("a")
  check.eq(m:lines(), { "a\n", "" }, "after print")
  write(1, "x\ty\0\r\n")
  check.eq(m:lines()[2], "x\ty\0\r\n", "stored bytes")
end)

-- 100 numbered lines on a screen of 30: the view ends at line 100 and the
-- empty current line; "top" is the line at the top of the view.
local PAGING = {
  { {}, "72\n", true },
  { { "page_up" }, "42\n", false },
  { { "page_up", "page_up" }, "12\n", false },
  { { "page_up", "page_up", "page_up" }, "1\n", false },
  { { "page_up", "page_up", "page_up", "page_up" }, "1\n", false },
  { { "page_up", "page_up", "page_up", "page_down" }, "31\n", false },
  { { "page_up", "page_down" }, "72\n", true },
  { { "page_down" }, "72\n", true },
  { { "page_up", "page_up", "to_bottom" }, "72\n", true },
}

check.case("page up and down move the view by a screenful, to bottom returns", function()
  for _, case in ipairs(PAGING) do
    local actions, top, at_bottom = unpack(case)
    local what = table.concat(actions, ", ")
    local m = machine.boot({ width = 640, height = 480 })
    write(1, numbered(1, 100))
    local console = m:module("console")
    for _, action in ipairs(actions) do
      console[action]()
    end
    local shown = view(m)
    check.eq({ #shown, shown[1], console.at_bottom() }, { 30, top, at_bottom }, what)
  end
end)

check.case("a view scrolled back stays on its text while output comes", function()
  local m = machine.boot({ width = 640, height = 480 })
  write(1, numbered(1, 100))
  local console = m:module("console")
  console.page_up()
  local before = view(m)
  write(1, numbered(101, 110) .. "partial")
  check.eq(view(m), before, "the view")
  console.to_bottom()
  check.eq(view(m)[30], "partial", "the bottom, after")
end)

check.case("the scrollback keeps 1000 lines above the screen, as strings", function()
  local m = machine.boot({ width = 640, height = 480 })
  local console = m:module("console")
  collectgarbage("collect")
  local before = collectgarbage("count")
  -- Lines of 70 characters: as tables of one-byte strings, 1030 of them
  -- would take well over a megabyte; kept without end, 5000 over 400 KB.
  -- The screen's side alone: the machine logs what is written and sent.
  local line = ("x"):rep(62)
  for i = 1, 5000 do
    console.show(("%7d %s\n"):format(i, line))
  end
  collectgarbage("collect")
  local grown = collectgarbage("count") - before
  check.truthy(grown < 250, ("the console grew by %.0f KB"):format(grown))
  for _ = 1, 40 do
    console.page_up()
  end
  -- On the screen at the bottom: lines 4972 to 5000 and the current one.
  check.eq(view(m)[1], ("%7d %s\n"):format(4972 - 1000, line), "the oldest line kept")
end)

check.case("Ctrl+L's wipe clears the screen and the scrollback", function()
  local m = machine.boot({ width = 640, height = 480 })
  write(1, numbered(1, 100) .. "partial")
  local console = m:module("console")
  console.page_up()
  console.wipe()
  check.eq({ view(m), m:lines(), console.at_bottom() }, { { "" }, { "" }, true }, "after the wipe")
  console.page_up()
  check.eq(view(m), { "" }, "nothing to page up to")
  write(1, "a\nb")
  check.eq(view(m), { "a\n", "b" }, "written after")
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

check.case("a view paged back shows no cursor, and the bottom shows it again", function()
  local m = machine.boot({ width = 640, height = 480 })
  -- After the prompt, so that "ab" ends the text.
  m:run_frames()
  write(1, numbered(1, 100) .. "ab")
  local console = m:module("console")
  console.page_up()
  m:run_frames()
  -- Where the cursor would stand after the view's last line.
  check.truthy(not cursor_at(m, 10 + 3 * 8, 30 * 15 - 2), "no cursor after line 71")
  console.to_bottom()
  m:run_frames()
  check.truthy(cursor_at(m, 10 + 2 * 8, 30 * 15 - 2), "the cursor after ab")
end)

check.run()
