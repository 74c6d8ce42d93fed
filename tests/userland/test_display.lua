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
  local message = "memory usage: 300 kilobytes     "
  check.eq(#message, 32, "message length")
  drawtext(m.width - 256, 150, message)
  for y = 150, 162 do
    for x = m.width - 256, m.width - 2 do
      check.eq(m:pixel(x, y), m:pixel(x, y, true), x .. "," .. y)
    end
  end
end)

check.case("the squares cycle their colours in place", function()
  local m = machine.boot({ width = 640, height = 480 })
  local seen = {}
  -- Without the text, a frame fits in one time slice.
  local real_rectangle, real_drawtext = rectangle, drawtext
  function drawtext() end
  function rectangle(x, y, width, height, r, g, b)
    if width == 100 then
      local key = x .. "," .. y
      seen[key] = seen[key] or {}
      table.insert(seen[key], r + g + b)
      check.eq({ width, height, r * g, g * b, r * b }, { 100, 100, 0, 0, 0 }, "square " .. key)
    end
  end
  m:run_for(4800)
  rectangle, drawtext = real_rectangle, real_drawtext
  local function cycle(draws, step, top)
    local list = {}
    for c = 20, top, step do
      for _ = 1, draws do
        list[#list + 1] = c
      end
    end
    return list
  end
  for _, square in ipairs({ { "220,100", 4, 1, 254 }, { "230,110", 6, 3, 254 },
                            { "240,120", 8, 5, 250 } }) do
    local key, draws, step, top = unpack(square)
    local expected = cycle(draws, step, top)
    local values = seen[key] or {}
    check.truthy(#values > #expected, key .. " draws a whole cycle")
    for i = 1, #values do
      check.eq(values[i], expected[(i - 1) % #expected + 1], key .. " draw " .. i)
    end
  end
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
