-- Lines, rectangles, characters and text, seen in the fake back buffer.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local WHITE, BLACK = machine.WHITE, 0

-- The drawing module on its own, drawing through the machine's stub
-- putpixel and its fakes of the kernel's routines.
local function drawing(options)
  local m = machine.new(options)
  machine.require("draw", { host = { putpixel = putpixel }, kernel = m.kernel }).install(_G)
  return m
end

-- The back buffer as a set of "x,y=colour" strings.
local function drawn(m)
  local set = {}
  for index, colour in pairs(m.back) do
    set[(index % m.width) .. "," .. math.floor(index / m.width)] = colour
  end
  return set
end

local function shifted(set, dx, dy)
  local out = {}
  for key, colour in pairs(set) do
    local x, y = key:match("(-?%d+),(-?%d+)")
    out[(x + dx) .. "," .. (y + dy)] = colour
  end
  return out
end

local function merged(a, b)
  local out = {}
  for k, v in pairs(a) do out[k] = v end
  for k, v in pairs(b) do out[k] = v end
  return out
end

local function char_at(m, c, x, y)
  clear_screen()
  drawchar(x, y, c, 255, 255, 255)
  return drawn(m)
end

check.case("hline and vline include both ends and skip reversed or single points", function()
  local m = drawing()
  local cases = {
    { hline, 5, 5, {} },
    { hline, 5, 6, { ["5,3"] = 0x010203, ["6,3"] = 0x010203 } },
    { hline, 6, 5, {} },
    { vline, 5, 5, {} },
    { vline, 5, 6, { ["3,5"] = 0x010203, ["3,6"] = 0x010203 } },
  }
  for i, c in ipairs(cases) do
    clear_screen()
    if c[1] == hline then hline(c[2], 3, c[3], 1, 2, 3) else vline(3, c[2], c[3], 1, 2, 3) end
    check.eq(drawn(m), c[4], "case " .. i)
  end
end)

check.case("the screen-sized rectangle is exactly the outermost ring", function()
  local m = drawing({ width = 64, height = 48 })
  rectangle(0, 0, DISPLAY_WIDTH - 1, DISPLAY_HEIGHT - 1, 255, 255, 255)
  local set = drawn(m)
  for y = 0, 47 do
    for x = 0, 63 do
      local edge = x == 0 or y == 0 or x == 63 or y == 47
      check.eq(set[x .. "," .. y], edge and WHITE or nil, x .. "," .. y)
    end
  end
  check.eq(m.breaks, 0, "pixels off the buffer")
  clear_screen()
  rectangle(5, 5, 1, 14, 255, 255, 255)
  check.eq(m:count_pixels(WHITE, true), 30, "a width-1 rectangle is a 2 by 15 bar")
end)

check.case("drawchar paints lit pixels in colour, unlit ones black, characters without a glyph nothing", function()
  local m = drawing()
  local a = char_at(m, "a", 0, 0)
  check.eq(a["1,3"], WHITE, "lit pixel of a")
  check.eq(a["0,3"], BLACK, "unlit pixel of a")
  check.eq(a["0,0"], BLACK, "row 1 of a is painted black")
  check.eq(a["6,3"], nil, "beyond the row")
  check.eq(a["0,10"], nil, "beyond the last row")
  check.eq(char_at(m, "\127", 0, 0), {}, "delete")
  check.eq(char_at(m, "\t", 0, 0), {}, "tab")
end)

check.case("drawtext: 42 is 4 then 2, newline goes down 15, tab leaves a cell", function()
  local m = drawing()
  local four, two = char_at(m, "4", 0, 0), char_at(m, "2", 0, 0)
  local cases = {
    { 42, merged(four, shifted(two, 8, 0)) },
    { "4\n2", merged(four, shifted(two, 0, 15)) },
    { "4\t2", merged(four, shifted(two, 16, 0)) },
  }
  for _, c in ipairs(cases) do
    clear_screen()
    drawtext(20, 30, c[1])
    check.eq(drawn(m), shifted(c[2], 20, 30), string.format("%q", tostring(c[1])))
  end
end)

check.case("m paints two unlit columns into the next cell, which the next glyph covers", function()
  local m = drawing()
  clear_screen()
  drawtext(0, 0, "m")
  check.eq(drawn(m)["9,5"], BLACK, "bleed of m")
  local after = merged(char_at(m, "m", 0, 0), shifted(char_at(m, "o", 0, 0), 8, 0))
  clear_screen()
  drawtext(0, 0, "mo")
  check.eq(drawn(m), after, "m then o")
end)

-- drawchar walks each glyph string once, into a compiled painter; the
-- painter must make exactly the calls of the plain walk, in its order.
local function walk_calls(glyph, x, y, r, g, b)
  local calls, column, row = {}, 0, 0
  for c in glyph:gmatch(".") do
    if c == "\n" then
      row, column = row + 1, 0
    elseif c == "." or c == " " then
      local lit = c == "."
      calls[#calls + 1] = { x + column, y + row, lit and r or 0, lit and g or 0, lit and b or 0 }
      column = column + 1
    end
  end
  return calls
end

local function drawchar_calls(character, x, y, r, g, b)
  local calls, plain = {}, putpixel
  putpixel = function(...) calls[#calls + 1] = { ... } end
  drawchar(x, y, character, r, g, b)
  putpixel = plain
  return calls
end

check.case("drawchar makes the plain walk's putpixel calls for every glyph", function()
  drawing()
  local font = package.loaded.font
  for _, at in ipairs({ { 0, 0 }, { 10.5, -3.25 } }) do
    for character, glyph in pairs(font) do
      check.eq(drawchar_calls(character, at[1], at[2], 1, 2, 3),
               walk_calls(glyph, at[1], at[2], 1, 2, 3), string.format("%q", character))
    end
  end
end)

check.case("a changed font entry, odd characters and empty rows included, is drawn as it stands", function()
  drawing()
  local font = package.loaded.font
  local glyphs = { ".x .\n\n ..\t.\n", "", "\n\n.\n" }
  for _, glyph in ipairs(glyphs) do
    drawchar_calls("a", 0, 0, 9, 9, 9)
    font.a = glyph
    check.eq(drawchar_calls("a", 4, 5, 7, 8, 9), walk_calls(glyph, 4, 5, 7, 8, 9),
             string.format("%q", glyph))
  end
end)

check.run()
