-- The frame the display task composes, the demo squares, fib and the
-- database demo.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local WHITE, MAGENTA = machine.WHITE, machine.MAGENTA

check.case("a frame has the white ring, and the magenta one while the backtick is on", function()
  local m = machine.boot({ width = 320, height = 240 })
  m:run_frames()
  -- The outline from (near, near) to (W - far, H - far).
  local function ring(colour, near, far)
    local far_x, far_y = m.width - far, m.height - far
    for _, p in ipairs({ { near, near }, { far_x, near }, { near, far_y }, { far_x, far_y },
                         { 100, near }, { near, 100 }, { far_x, 100 }, { 100, far_y } }) do
      if m:pixel(p[1], p[2]) ~= colour then
        return false
      end
    end
    return true
  end
  check.truthy(ring(WHITE, 0, 1), "white ring")
  check.truthy(not ring(MAGENTA, 4, 4), "no magenta ring before the backtick")
  m:press(0x29, 0xA9)
  m:run_for(20)
  m:run_frames()
  check.truthy(ring(MAGENTA, 4, 4), "magenta ring from (4, 4) to (W - 4, H - 4)")
  m:press(0x29, 0xA9)
  m:run_for(20)
  m:run_frames()
  check.truthy(not ring(MAGENTA, 4, 4), "magenta ring after the second backtick")
  check.eq(m.breaks, 0, "pixels off the buffer")
end)

check.case("the readout rounds the heap up and ends at the right edge, line 150", function()
  -- The chunk keeps the collectgarbage it found when it loaded.
  local real_collectgarbage = collectgarbage
  collectgarbage = function() return 299.01 end
  local m = machine.boot()
  collectgarbage = real_collectgarbage
  m:run_frames()
  -- The readout's 32 cells, its blank ones too, end at the right edge.
  local message = "memory usage: 300 kilobytes     "
  drawtext(m.width - 256, 150, message)
  for y = 150, 162 do
    for x = m.width - 256, m.width - 2 do
      check.eq(m:pixel(x, y), m:pixel(x, y, true), x .. "," .. y)
    end
  end
end)

-- A square's colour moves at least this often, so the screen never looks
-- stopped: several times a second.
local SQUARE_CHANGE_TICKS = 100

check.case("the squares cycle their colours in place", function()
  local m = machine.boot({ width = 640, height = 480 })
  local draws = {}
  -- Without the text, a frame fits in one time slice.
  local real_rectangle, real_drawtext = rectangle, drawtext
  function drawtext() end
  function rectangle(x, y, width, height, r, g, b)
    if width == height then
      local key = x .. "," .. y .. " " .. width
      draws[key] = draws[key] or {}
      table.insert(draws[key], { tick = m.ticks, colour = { r, g, b } })
    end
  end
  m:run_for(4800)
  rectangle, drawtext = real_rectangle, real_drawtext
  local components = {}
  for key, list in pairs(draws) do
    -- One component lit, the same at every draw, in range.
    local lit
    for i, draw in ipairs(list) do
      local on = {}
      for c = 1, 3 do
        if draw.colour[c] ~= 0 then
          on[#on + 1] = c
        end
      end
      check.eq(#on, 1, key .. " draw " .. i .. ": one component lit")
      lit = lit or on[1]
      check.eq(on[1], lit, key .. " draw " .. i .. ": the same component")
      local value = draw.colour[lit]
      check.truthy(value >= 20 and value < 255 and value % 1 == 0, key .. " draw " .. i .. ": " .. value)
      draw.value = value
    end
    components[#components + 1] = lit
    -- It climbs, starts again, and the next cycle repeats the first.
    local period
    for i = 2, #list do
      if list[i].value < list[i - 1].value then
        period = period or i - 1
      elseif not period then
        check.truthy(list[i].value >= list[i - 1].value, key .. " climbs at draw " .. i)
      end
    end
    check.truthy(period, key .. " starts its cycle again")
    for i = period + 1, #list do
      check.eq(list[i].value, list[i - period].value, key .. " draw " .. i .. " repeats the cycle")
    end
    local changed = list[1]
    for i = 2, #list do
      if list[i].value ~= changed.value then
        changed = list[i]
      end
      check.truthy(list[i].tick - changed.tick < SQUARE_CHANGE_TICKS, key .. " stands still at draw " .. i)
    end
  end
  table.sort(components)
  check.eq(components, { 1, 2, 3 }, "a red, a green and a blue square")
end)

check.case("fib by plain recursion, n itself below 2", function()
  machine.boot()
  for _, c in ipairs({ { 10, 55 }, { 1, 1 }, { 0, 0 }, { -3, -3 }, { 1.5, 1.5 }, { 2, 1 } }) do
    check.eq(fib(c[1]), c[2], "fib(" .. c[1] .. ")")
  end
end)

check.case("db_test prints the database and its three rows", function()
  local m = machine.start()
  m:type("db_test()\n")
  check.eq(m:lines(), { "> db_test()\n", "sqlite database (0x1f2e40)\n", "1\thello world\n",
                        "2\thello lua\n", "3\thello sqlite3\n", "> " }, "console")
  m:type("db=1 db_test()\n")
  local lines = m:lines()
  check.eq(#lines, 9, "lines after db is replaced")
  check.truthy(lines[8]:find("attempt to index global 'db' %(a number value%)"), lines[8])
end)

-- Whether line (1 the first) of the console shows lit pixels of its text.
local function text_shown(m, line)
  for y = line * 15, line * 15 + 12 do
    for x = 10, 10 + 8 * 10 do
      if m:pixel(x, y) == WHITE then
        return true
      end
    end
  end
  return false
end

-- How often the console's text holds text (wrapped lines joined).
local function occurrences(m, text)
  local n, at = 0, 1
  while true do
    at = select(2, m:text():find(text, at, true))
    if not at then
      return n
    end
    n = n + 1
  end
end

-- Commands that break the drawing globals, and what the failure says.
local BREAKERS = {
  { "putpixel = nil", "attempt to call global 'putpixel'" },
  { "rectangle = nil", "attempt to call global 'rectangle'" },
  { "drawtext = nil", "attempt to call global 'drawtext'" },
  { "putpixel = function() error('broken putpixel') end", "broken putpixel" },
  { "require('font').a = 5", "(a number value)" },
}

-- The demo squares draw with rectangle too, and die of it as any task
-- would; the display says its failure once however many frames fail.
check.case("a frame that fails with the drawing globals is drawn with the system's own, said once", function()
  for _, case in ipairs(BREAKERS) do
    local breaker, said = case[1], case[2]
    local m = machine.start({ width = 640, height = 480 })
    m:type(breaker .. "\n")
    m:run_frames(3)
    local after_three = occurrences(m, said)
    m:run_frames(3)
    check.truthy(after_three >= 1, breaker .. ": the failure is said")
    check.eq(occurrences(m, said), after_three, breaker .. ": and not again at each frame")
    check.eq(m:pixel(0, 0), WHITE, breaker .. ": the white ring")
    check.truthy(text_shown(m, 1), breaker .. ": the console's text")
    local frames = m.frames
    m:type("print(6*7)\n")
    m:run_frames(1)
    check.truthy(m.frames > frames, breaker .. ": frames go on")
    check.eq(occurrences(m, "\n42\n"), 1, breaker .. ": a command afterwards")
  end
end)

check.case("once the globals work again, the display draws with them", function()
  local m = machine.start({ width = 320, height = 240 })
  m:type("saved = putpixel putpixel = nil\n")
  m:run_frames(2)
  m:type("calls = 0 putpixel = function(...) calls = calls + 1 return saved(...) end\n")
  calls = 0
  m:run_frames(2)
  check.truthy(calls > 0, "the program's putpixel is called")
  check.eq(m:pixel(0, 0), WHITE, "the white ring")
  saved, calls = nil, nil
end)

-- The pixel rows that the last frame's boxes reach, as a set; false for
-- a whole frame.
local function boxed_rows(m)
  if not m.boxes then
    return false
  end
  local rows = {}
  for i = 1, #m.boxes, 4 do
    for row = m.boxes[i], m.boxes[i + 1] do
      rows[row] = true
    end
  end
  return rows
end

local function boxed(m, x, y)
  for i = 1, #m.boxes, 4 do
    local b = m.boxes
    if y >= b[i] and y <= b[i + 1] and x >= b[i + 2] and x <= b[i + 3] then
      return true
    end
  end
  return false
end

-- The pixels in which two screens differ, as a set of indices.
local function pixels_differing(a, b)
  local pixels = {}
  for _, pair in ipairs({ { a, b }, { b, a } }) do
    for at, colour in pairs(pair[1]) do
      if pair[2][at] ~= colour then
        pixels[at] = true
      end
    end
  end
  return pixels
end

-- A set of rows as its runs, "first-last" each, in order; false stays.
local function runs(set)
  if not set then
    return set
  end
  local rows = {}
  for row in pairs(set) do
    rows[#rows + 1] = row
  end
  table.sort(rows)
  local text = {}
  for i, row in ipairs(rows) do
    if rows[i - 1] ~= row - 1 then
      text[#text + 1] = row .. "-"
    end
    if rows[i + 1] ~= row + 1 then
      text[#text] = text[#text] .. row
    end
  end
  return table.concat(text, " ")
end

-- Rows first to last as a set, added to set.
local function rows_from(set, first, last)
  for row = first, last do
    set[row] = true
  end
  return set
end

-- The console's rows of text are 15 pixels apart, from row 15; a glyph
-- reaches 13 rows down. The readout stands on row 150, the cursor 2
-- above its line's top, 15 rows high.
local function line_rows(set, line)
  return rows_from(set, line * 15, line * 15 + 12)
end

local function readout_rows(set)
  return rows_from(set, 150, 162)
end

local function cursor_rows(set, line)
  return rows_from(set, line * 15 - 2, line * 15 + 12)
end

-- Lines that each differ from the line above, two screens of them.
local function full_console()
  local text = {}
  for i = 1, 59 do
    text[i] = ("%02d"):format(i) .. ("abcdefghij"):sub(i % 10 + 1):rep(3) .. "\n"
  end
  io.write(table.concat(text), "> ")
  io.flush()
end

-- Every line of a full console is at rows 1 to 30, the current one last.
local LAST_LINE = 30

local function every_line(set)
  for line = 1, LAST_LINE do
    line_rows(set, line)
  end
  return readout_rows(cursor_rows(set, LAST_LINE))
end

-- What each change asks of the frame that shows it: the rows its boxes
-- reach, or a whole frame. Every pixel that changed must be in a box.
-- A glyph lit far past its cell, and the heap the readout shows.
local WIDE_GLYPH = "\n" .. ("."):rep(20) .. "\n"
local heap

local BOX_CASES = {
  { name = "nothing changed", change = function() end,
    rows = function(set) return cursor_rows(set, LAST_LINE) end, unseen = true },
  { name = "one line changed", change = function() io.write("x") io.flush() end,
    rows = function(set) return line_rows(cursor_rows(set, LAST_LINE), LAST_LINE) end },
  { name = "a line lost a glyph that reached past the next cell",
    setup = function(m)
      m:module("font")["~"] = WIDE_GLYPH
      io.write("~.")
      io.flush()
    end,
    change = function(m)
      m:module("console").erase(2)
      io.write("x")
      io.flush()
      heap = 2000.01
    end,
    -- The readout's box takes each of its glyphs but the last to be as
    -- wide: it reaches past the right edge, and so the next row.
    rows = function(set) return line_rows(rows_from(cursor_rows(set, LAST_LINE), 150, 163), LAST_LINE) end },
  { name = "the readout lost a digit", change = function() heap = 299.01 end,
    rows = function(set) return readout_rows(cursor_rows(set, LAST_LINE)) end },
  { name = "the readout's figure changed", change = function() heap = 2000.01 end,
    rows = function(set) return readout_rows(cursor_rows(set, LAST_LINE)) end },
  { name = "a scroll", change = function() io.write("\n") io.flush() end, rows = every_line },
  { name = "a scroll while a frame is drawn, which shows it at once",
    change = function(m) m.on_frame_begin = function() io.write("\n") io.flush() end end,
    rows = false },
  { name = "the cursor moved back",
    change = function(m) m:module("console").set_cursor_back(3) end,
    rows = function(set) return cursor_rows(cursor_rows(set, LAST_LINE), LAST_LINE - 1) end },
  { name = "the border toggled", change = function(m) m:press(0x29, 0xA9) end, rows = false },
  { name = "the glyphs changed", change = function(m) m:module("font").a = m:module("font").b end,
    rows = false },
  { name = "the view paged back", change = function(m) m:module("console").page_up() end,
    rows = false },
}

-- The readout's heap fixed and the squares stopped, a frame's screen
-- differs from the last one's only where the change shows.
check.case("a frame names the boxes of what changed, or is drawn whole", function()
  for _, case in ipairs(BOX_CASES) do
    local name = case.name
    local real_collectgarbage = collectgarbage
    heap = 1000.01
    collectgarbage = function() return heap end
    local m = machine.start({ width = 640, height = 480 })
    collectgarbage = real_collectgarbage
    for i = 3, 5 do
      m:tasks()[i].wait_until = math.huge
    end
    full_console()
    if case.setup then
      case.setup(m)
    end
    m:run_frames(3)
    case.change(m)
    -- Frame by frame until one shows the change; each boxes every pixel
    -- that changed, unless it is whole.
    local shows
    for _ = 1, 3 do
      local before = m:screen_copy()
      m:run_frames(1)
      local differing = pixels_differing(before, m.screen)
      for at in pairs(m.boxes and differing or {}) do
        local x, y = at % m.width, math.floor(at / m.width)
        check.truthy(boxed(m, x, y), name .. ": (" .. x .. ", " .. y .. ") changed outside the boxes")
      end
      if next(differing) then
        shows = true
        break
      end
    end
    check.eq(shows, not case.unseen or nil, name .. ": a frame shows it")
    check.eq(runs(boxed_rows(m)), case.rows and runs(case.rows({})), name .. ": the rows of the boxes")
  end
end)

-- A program that replaces a drawing function sees every call of the
-- frame (the ring and the cursor are rectangles of two hlines and two
-- vlines; without the system's drawtext no text is kept as an image), and
-- the frames with it are drawn whole.
check.case("a replaced drawing function sees every call, in whole frames", function()
  local function lines(m)
    return #m:module("console").view()
  end
  local REPLACED = {
    { "rectangle", function() return 2 end },
    { "hline", function() return 4 end },
    { "vline", function() return 4 end },
    { "drawtext", function(m) return 1 + lines(m) end },
    { "putpixel" },
  }
  for _, case in ipairs(REPLACED) do
    local name, per_frame = case[1], case[2]
    local m = machine.start({ width = 320, height = 240 })
    for i = 3, 5 do
      m:tasks()[i].wait_until = math.huge
    end
    m:run_frames(2)
    local calls = 0
    local saved = _G[name]
    _G[name] = function(...)
      calls = calls + 1
      return saved(...)
    end
    m:run_frames(2)
    _G[name] = saved
    check.eq(m.boxes, false, name .. ": the frame is whole")
    if per_frame then
      check.eq(calls, 2 * per_frame(m), name .. ": calls in two frames")
    else
      check.truthy(calls > 0, name .. ": called")
    end
  end
end)

check.run()
