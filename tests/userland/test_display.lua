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

check.run()
