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
  check.eq(m:lines(), { "db_test()\n", "sqlite database (0x1f2e40)\n", "1\thello world\n",
                        "2\thello lua\n", "3\thello sqlite3\n", "" }, "console")
  m:type("db=1 db_test()\n")
  local lines = m:lines()
  check.eq(#lines, 9, "lines after db is replaced")
  check.truthy(lines[8]:find("attempt to index global 'db' %(a number value%)"), lines[8])
end)

check.run()
