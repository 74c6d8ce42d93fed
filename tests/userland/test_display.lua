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
