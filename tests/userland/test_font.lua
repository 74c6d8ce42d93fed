-- The font module's structure: glyph set, rows, widths, baseline, the two
-- glyphs whose pixels are fixed, and the outlines that make capitals and
-- punctuation read as what they stand for.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local path = here .. "../../userland/font.lua"
local font = dofile(path)

local function rows(glyph)
  local list = {}
  for row in glyph:gmatch("([^\n]*)\n") do
    list[#list + 1] = row
  end
  return list
end

local function width(glyph)
  local widest = 0
  for _, row in ipairs(rows(glyph)) do
    widest = math.max(widest, #row)
  end
  return widest
end

local function lit_rows(glyph)
  local lit = {}
  for i, row in ipairs(rows(glyph)) do
    if row:find(".", 1, true) then
      lit[#lit + 1] = i
    end
  end
  return lit
end

local function lit_columns(glyph)
  local first, last = math.huge, 0
  for _, row in ipairs(rows(glyph)) do
    local left = row:find(".", 1, true)
    if left then
      first = math.min(first, left)
      last = math.max(last, row:match("^.*()%."))
    end
  end
  return { first = first, last = last }
end

local function pixel(glyph, row, column)
  return rows(glyph)[row]:sub(column, column) == "."
end

-- Every printable ASCII character, space to tilde.
local PRINTABLE = {}
for code = 0x20, 0x7E do
  PRINTABLE[#PRINTABLE + 1] = string.char(code)
end

-- Lines are 15 pixels apart and characters 8, so a glyph lights at most 13
-- rows and leaves its cell's eighth column unlit.
local CELL_ROWS, CELL_COLUMNS, CELL_LIT_COLUMNS = 13, 8, 7

check.case("95 keys, the printable characters, glyphs of full stops, spaces and newlines", function()
  local keys = 0
  for key, glyph in pairs(font) do
    keys = keys + 1
    check.truthy(type(key) == "string" and key:find("^[ -~]$"), "key " .. tostring(key))
    check.truthy(glyph:find("^[%. \n]*\n$"), "glyph of " .. key)
  end
  check.eq(keys, 95, "keys")
  for _, c in ipairs({ "\t", "\n", "\0", "\127", "\128" }) do
    check.eq(font[c], nil, string.format("glyph of %q", c))
  end
end)

-- Each glyph drawn by the drawing module on the machine's stub, as the
-- lit pixels of its cell: {"x,y" = true}, or nil when one lies outside.
local function drawn_cells()
  local m = machine.new()
  machine.require("draw", { host = { putpixel = putpixel }, kernel = m.kernel }).install(_G)
  local X, Y = 40, 30
  local cells = {}
  for _, c in ipairs(PRINTABLE) do
    clear_screen()
    drawchar(X, Y, c, 255, 255, 255)
    local lit, inside = {}, true
    for index, colour in pairs(m.back) do
      if colour == machine.WHITE then
        local x, y = index % m.width - X, math.floor(index / m.width) - Y
        inside = inside and x >= 0 and x < CELL_LIT_COLUMNS and y >= 0 and y < CELL_ROWS
        lit[#lit + 1] = x .. "," .. y
      end
    end
    table.sort(lit)
    cells[c] = inside and table.concat(lit, " ") or false
  end
  return cells
end

check.case("every glyph is drawn within its cell and reads back as itself", function()
  local cells = drawn_cells()
  local read = {}
  for _, c in ipairs(PRINTABLE) do
    check.truthy(cells[c], string.format("%q drawn within its %dx%d cell, last column unlit",
                                         c, CELL_COLUMNS, CELL_ROWS))
    check.eq(cells[c] == "", c == " ", string.format("%q lights pixels", c))
    -- A reader takes a cell for the glyph whose lit pixels it shows.
    check.eq(read[cells[c]], nil, string.format("%q reads back as %q", c, tostring(read[cells[c]])))
    read[cells[c]] = c
  end
end)

check.case("glyphs are no taller than their cell, and the underscore alone leaves rows out", function()
  for _, c in ipairs(PRINTABLE) do
    local list = rows(font[c])
    check.truthy(#list <= CELL_ROWS, "rows of " .. c)
    for i, row in ipairs(list) do
      -- The two rows below the underscore's line are empty.
      check.eq(#row, (c == "_" and i > 11) and 0 or width(font[c]), "length of row " .. i .. " of " .. c)
    end
  end
end)

check.case("a, 0, space and underscore exactly", function()
  check.eq(rows(font.a), { "      ", "      ", "      ", " .... ", "     .", " .....",
                           ".    .", ".    .", ".    .", " ....." }, "a")
  check.eq(rows(font["0"]), { " .... ", ".    .", ".    .", ".   ..", ".  . .", ". .  .",
                              "..   .", ".    .", ".    .", " .... ", "      ", "      ",
                              "      " }, "0")
  check.eq(font[" "], ("   \n"):rep(10), "space")
  local underscore = rows(font._)
  check.eq(underscore[12], "", "row 12 of _")
  check.eq(lit_rows(font._), { 11 }, "lit rows of _")
end)

check.case("glyphs stand on a common baseline", function()
  local function first_lit(c) return lit_rows(font[c])[1] end
  local function last_lit(c) local l = lit_rows(font[c]); return l[#l] end
  for c in ("acemnorsuvwxz"):gmatch(".") do
    check.eq(first_lit(c), 4, "top of " .. c)
    check.eq(last_lit(c), 10, "bottom of " .. c)
  end
  for c in ("bdfhiklj"):gmatch(".") do
    check.eq(first_lit(c), 1, "top of " .. c)
  end
  for c in ("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!$%&?@"):gmatch(".") do
    check.eq({ first_lit(c), last_lit(c) }, { 1, 10 }, "rows of " .. c)
  end
  for c in ("()[]{}/\\|"):gmatch(".") do
    check.eq({ first_lit(c), last_lit(c) }, { 1, 12 }, "rows of " .. c)
  end
  for c in ("'\"^`"):gmatch(".") do
    check.eq(first_lit(c), 1, "top of " .. c)
  end
  check.eq(last_lit("j"), 11, "descender of j")
  for c in ("gpqy,;"):gmatch(".") do
    check.eq(last_lit(c), 12, "descender of " .. c)
  end
  for _, row in ipairs(rows(font.m)) do
    check.eq(row:sub(8), "   ", "columns 8 to 10 of m")
  end
end)

-- Rows without their trailing unlit pixels.
local function lit_only(list)
  local out = {}
  for i, row in ipairs(list) do
    out[i] = row:gsub(" +$", "")
  end
  return out
end

-- Left for right, within the columns a glyph lights.
local function mirrored(glyph)
  local lit = lit_columns(glyph)
  local out = {}
  for i, row in ipairs(rows(glyph)) do
    local inside = row:sub(lit.first, lit.last)
    out[i] = row:sub(1, lit.first - 1) .. inside:reverse() .. row:sub(lit.last + 1)
  end
  return out
end

local function flipped(glyph)
  local list, lit = rows(glyph), lit_rows(glyph)
  local out = {}
  for i = 1, #list do
    local mirror = (i >= lit[1] and i <= lit[#lit]) and lit[1] + lit[#lit] - i or i
    out[i] = list[mirror]
  end
  return out
end

-- A capital's outline in five marks: t, the top lit row holds a bar of
-- three or more pixels; m, a row between top and bottom does; b, the
-- bottom lit row does; l and r, the leftmost and the rightmost lit column
-- run unbroken from the third lit row to the third last.
local function outline(glyph)
  local list, lit, columns = rows(glyph), lit_rows(glyph), lit_columns(glyph)
  local top, bottom = lit[1], lit[#lit]
  local function bar(row) return list[row]:find("...", 1, true) ~= nil end
  local function stem(column)
    for row = top + 2, bottom - 2 do
      if not pixel(glyph, row, column) then
        return false
      end
    end
    return true
  end
  local middle = false
  for row = top + 1, bottom - 1 do
    middle = middle or bar(row)
  end
  return (bar(top) and "t" or "-") .. (middle and "m" or "-") .. (bar(bottom) and "b" or "-")
         .. (stem(columns.first) and "l" or "-") .. (stem(columns.last) and "r" or "-")
end

local OUTLINES = {
  ["t-blr"] = "DOQ", ["--blr"] = "U", ["-m-lr"] = "AH", ["---lr"] = "MNW",
  ["tmbl-"] = "BEG", ["tm-l-"] = "FPR", ["t-bl-"] = "C", ["--bl-"] = "L",
  ["---l-"] = "K", ["t-b-r"] = "J", ["t-b--"] = "IZ", ["tmb--"] = "S",
  ["t----"] = "T", ["-----"] = "VXY",
}

check.case("capitals: outlines, bars and stems where the letter has them", function()
  local named = 0
  for marks, letters in pairs(OUTLINES) do
    for c in letters:gmatch(".") do
      named = named + 1
      check.eq(outline(font[c]), marks, "outline of " .. c)
    end
  end
  check.eq(named, 26, "capitals named")
  check.eq(rows(font.A)[1], "  ..  ", "apex of A")
  check.eq(rows(font.V)[10], "  ..  ", "point of V")
end)

-- Which way a glyph leans: "/" when the lit pixels of its upper half lie
-- further right, on average, than those of its lower half, "\\" when
-- further left, so a diagonal drawn the wrong way round shows.
local function lean(glyph)
  local list, lit = rows(glyph), lit_rows(glyph)
  local top, bottom = lit[1], lit[#lit]
  local sum, count = { upper = 0, lower = 0 }, { upper = 0, lower = 0 }
  for row = top, bottom do
    local half = (row - top) * 2 < bottom - top and "upper"
                 or (row - top) * 2 > bottom - top and "lower"
    if half then
      for column in list[row]:gmatch("()%.") do
        sum[half], count[half] = sum[half] + column, count[half] + 1
      end
    end
  end
  local shift = sum.upper / count.upper - sum.lower / count.lower
  return shift > 0 and "/" or shift < 0 and "\\" or "|"
end

local LEANS = { ["/"] = "/JZ?'", ["\\"] = "\\NS$`" }

check.case("mirror images: symmetric glyphs, pairs, diagonals the right way round", function()
  for c in ("AHIMOTUVWXY!\"#*+^|"):gmatch(".") do
    check.eq(mirrored(font[c]), rows(font[c]), "left and right of " .. c)
  end
  for c in ("IOX#*"):gmatch(".") do
    check.eq(flipped(font[c]), rows(font[c]), "top and bottom of " .. c)
  end
  for _, pair in ipairs({ "()", "[]", "{}", "<>", "/\\" }) do
    local left, right = pair:sub(1, 1), pair:sub(2, 2)
    check.eq(lit_only(mirrored(font[left])), lit_only(rows(font[right])), left .. " mirrored")
  end
  for way, chars in pairs(LEANS) do
    for c in chars:gmatch(".") do
      check.eq(lean(font[c]), way, "lean of " .. c)
    end
  end
end)

check.case("!, ? and ; end in the full stop's dot, ; is a colon over a comma", function()
  local stop, colon, comma = rows(font["."]), rows(font[":"]), rows(font[","])
  for c in ("!?;"):gmatch(".") do
    local list = rows(font[c])
    check.eq({ list[8], list[9], list[10] }, { stop[8], stop[9], stop[10] }, "dot of " .. c)
  end
  local semicolon = rows(font[";"])
  for i = 1, 8 do
    check.eq(semicolon[i], colon[i], "row " .. i .. " of ;")
  end
  for i = 9, #comma do
    check.eq(semicolon[i], comma[i], "row " .. i .. " of ;")
  end
  check.eq(#semicolon, #comma, "rows of ;")
end)

check.case("every glyph's lit pixels differ from every other's", function()
  local seen = {}
  for c, glyph in pairs(font) do
    local lit = glyph:gsub(" +\n", "\n"):gsub("\n+$", "")
    check.eq(seen[lit], nil, "glyph of " .. c .. " also")
    seen[lit] = c
  end
end)

check.case("each glyph is a long string whose rows start on the next line", function()
  local source = assert(io.open(path)):read("*a")
  local literals = 0
  for _ in source:gmatch("=%s*%[=*%[") do
    literals = literals + 1
  end
  local broken = 0
  for _ in source:gmatch("=%s*%[=*%[\n") do
    broken = broken + 1
  end
  check.eq(literals, 95, "long strings")
  check.eq(broken, 95, "long strings opened by a line break")
end)

check.run()
