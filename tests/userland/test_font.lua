-- The font module's structure: glyph set, rows, widths, baseline, and the
-- two glyphs whose pixels are fixed.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")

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

local ROWS = {
  [10] = " abcdefhiklmnorstuvwx", [11] = "jz:",
  [12] = "gpqy<>()'\"=[]{}+-", [13] = "0123456789,._",
}
local WIDTHS = {
  [3] = " ", [4] = "il()[]}", [5] = "j\"{", [7] = "dfhnw", [8] = "+", [10] = "m",
  [6] = "abcegkopqrstuvxyz0123456789<>'=:,.-_",
}

local function each_char(groups, body)
  for n, chars in pairs(groups) do
    for i = 1, #chars do
      body(chars:sub(i, i), n)
    end
  end
end

check.case("54 one-character keys, glyphs of full stops, spaces and newlines", function()
  local keys = 0
  for key, glyph in pairs(font) do
    keys = keys + 1
    check.eq(type(key) == "string" and #key, 1, "key " .. tostring(key))
    check.truthy(glyph:find("^[%. \n]*\n$"), "glyph of " .. key)
  end
  check.eq(keys, 54, "keys")
  for _, c in ipairs({ "A", "\t", "\n", "*", ";", "/", "\\", "`" }) do
    check.eq(font[c], nil, string.format("glyph of %q", c))
  end
end)

check.case("rows per glyph and widths as the tables give them", function()
  each_char(ROWS, function(c, n) check.eq(#rows(font[c]), n, "rows of " .. c) end)
  each_char(WIDTHS, function(c, n) check.eq(width(font[c]), n, "width of " .. c) end)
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
  for c in ("0123456789"):gmatch(".") do
    check.eq({ first_lit(c), last_lit(c) }, { 1, 10 }, "rows of " .. c)
  end
  check.eq(last_lit("j"), 11, "descender of j")
  for c in ("gpqy"):gmatch(".") do
    check.eq(last_lit(c), 12, "descender of " .. c)
  end
  for _, row in ipairs(rows(font.m)) do
    check.eq(row:sub(8), "   ", "columns 8 to 10 of m")
  end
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
  check.eq(literals, 54, "long strings")
  check.eq(broken, 54, "long strings opened by a line break")
end)

check.run()
