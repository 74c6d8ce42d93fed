-- Drawing: lines, rectangles and text, one putpixel per pixel; the kernel
-- drops what lies off screen. The drawing functions are globals that look
-- up putpixel and each other by name at each call, so that a program may
-- replace any of them on purpose.

local type, pairs, next, tostring, load, getmetatable =
  type, pairs, next, tostring, load, getmetatable
local format, byte, sub = string.format, string.byte, string.sub
local concat = table.concat
local font = require("font")
local host = require("host")
local kernel = require("kernel")

local draw = {}

-- A character's cell and a line of text, in pixels.
local CELL_WIDTH = 8
local LINE_HEIGHT = 15
draw.CELL_WIDTH, draw.LINE_HEIGHT = CELL_WIDTH, LINE_HEIGHT

-- While the global putpixel is the kernel's own, the kernel's drawing
-- routines make those very stores themselves, without a Lua call per
-- pixel; a program that replaces putpixel sees every call as before. They
-- are given plain numbers for the coordinates Lua adds to (anything else
-- takes the Lua road, conversions and errors included), and only work
-- short enough that the task is not held up for long in one call: longer
-- lines and texts are drawn in Lua, where the count hook preempts them.
local kernel_putpixel = host.putpixel
local draw_glyph, draw_text = kernel.draw_glyph, kernel.draw_text
local draw_hline, draw_vline, draw_rectangle =
  kernel.draw_hline, kernel.draw_vline, kernel.draw_rectangle
local text_image, draw_image, draw_rows = kernel.text_image, kernel.draw_image, kernel.draw_rows
local same_entries = kernel.same_entries
local LONGEST_KERNEL_LINE = 65536
local LONGEST_KERNEL_TEXT = 1024

-- Unlit pixels are painted black, so a glyph covers whatever lay beneath
-- its rows; nothing beyond a row's length is touched.
local GLYPH_ROW_END = byte("\n")
local GLYPH_LIT = byte(".")
local GLYPH_UNLIT = byte(" ")

-- Defines the drawing functions in env, the globals a program sees, to
-- draw glyphs from glyphs (the font by default). Gives the kept texts of
-- env (below).
function draw.install(_ENV, glyphs)
  glyphs = glyphs or font

  local function kernel_line(first, last)
    return putpixel == kernel_putpixel and type(first) == "number"
      and last - first <= LONGEST_KERNEL_LINE
  end

  function hline(x1, y, x2, r, g, b)
    if x2 > x1 then
      if kernel_line(x1, x2) then
        draw_hline(x1, y, x2, r, g, b)
        return
      end
      for i = 0, x2 - x1 do
        putpixel(x1 + i, y, r, g, b)
      end
    end
  end

  function vline(x, y1, y2, r, g, b)
    if y2 > y1 then
      if kernel_line(y1, y2) then
        draw_vline(x, y1, y2, r, g, b)
        return
      end
      for i = 0, y2 - y1 do
        putpixel(x, y1 + i, r, g, b)
      end
    end
  end

  local system_hline, system_vline = hline, vline

  -- While the lines and putpixel are the system's own, the kernel makes
  -- the four lines' stores in one call, where their arguments would take
  -- the kernel's road in each.
  function rectangle(x, y, width, height, r, g, b)
    if hline == system_hline and vline == system_vline and putpixel == kernel_putpixel
        and draw_rectangle(x, y, width, height, r, g, b, LONGEST_KERNEL_LINE) then
      return
    end
    hline(x, y, x + width, r, g, b)
    hline(x, y + height, x + width, r, g, b)
    vline(x, y, y + height, r, g, b)
    vline(x + width, y, y + height, r, g, b)
  end

  local system_rectangle = rectangle

  -- The console draws every glyph on every frame, so each glyph string is
  -- walked once: into a compiled function that makes the very putpixel
  -- calls of the walk, in its order. It reads the global putpixel at each
  -- call.
  local function glyph_painter(glyph)
    local calls = {}
    local column, row = 0, 0
    for i = 1, #glyph do
      local c = byte(glyph, i)
      if c == GLYPH_ROW_END then
        row = row + 1
        column = 0
      elseif c == GLYPH_LIT then
        calls[#calls + 1] = format("putpixel(x + %d, y + %d, r, g, b)", column, row)
        column = column + 1
      elseif c == GLYPH_UNLIT then
        calls[#calls + 1] = format("putpixel(x + %d, y + %d, 0, 0, 0)", column, row)
        column = column + 1
      end
    end
    return load("return function(x, y, r, g, b) local putpixel = putpixel "
                .. concat(calls, " ") .. " end", "=glyph", "t", _ENV)()
  end

  -- Keyed by the glyph string itself, so a changed font entry gets its own.
  local glyph_painters = {}

  function drawchar(x, y, character, r, g, b)
    local glyph = glyphs[character]
    if not glyph then
      return
    end
    if putpixel == kernel_putpixel and type(glyph) == "string"
        and type(x) == "number" and type(y) == "number" then
      draw_glyph(x, y, glyph, r, g, b)
      return
    end
    local paint = glyph_painters[glyph]
    if not paint then
      paint = glyph_painter(glyph)
      glyph_painters[glyph] = paint
    end
    paint(x, y, r, g, b)
  end

  local system_drawchar = drawchar

  -- The kernel draws the text up to its end or up to a glyph that is not a
  -- string, which the loop below hands to drawchar as before.
  local function system_drawtext(x, y, text)
    text = tostring(text)
    local first, offset = 1, 0
    if putpixel == kernel_putpixel and drawchar == system_drawchar
        and type(x) == "number" and type(y) == "number"
        and #text <= LONGEST_KERNEL_TEXT then
      first, offset, y = draw_text(x, y, text, glyphs, CELL_WIDTH, LINE_HEIGHT, 255, 255, 255)
    end
    for i = first, #text do
      local c = sub(text, i, i)
      if c == "\n" then
        offset = 0
        y = y + LINE_HEIGHT
      else
        drawchar(x + offset, y, c, 255, 255, 255)
        offset = offset + CELL_WIDTH
      end
    end
  end
  drawtext = system_drawtext

  -- A text drawn again and again (the console's lines) can be kept as an
  -- image of the pixels drawtext stores for it, and the image drawn in its
  -- place, without walking the glyphs again; but only while drawtext would
  -- make those very stores: env's drawtext, drawchar and putpixel are the
  -- system's own and the glyphs are the ones the images were made from.
  local kept = { draw = draw_image, draw_rows = draw_rows }

  local glyphs_kept, glyphs_count, generation = {}, 0, 0

  local function glyphs_unchanged()
    return same_entries(glyphs, glyphs_kept) == glyphs_count
  end

  -- The box that every glyph's walk stays in: the most rows and columns
  -- of any, and the columns of each glyph by its character's byte; nil
  -- while a glyph is not a string.
  local glyph_rows, glyph_columns, glyph_widths

  local function glyph_box_of_kept()
    glyph_rows, glyph_columns, glyph_widths = 0, 0, {}
    for character, glyph in next, glyphs_kept do
      if type(glyph) ~= "string" then
        glyph_rows, glyph_columns, glyph_widths = nil, nil, nil
        return
      end
      local row, column, width = 0, 0, 0
      for i = 1, #glyph do
        local c = byte(glyph, i)
        if c == GLYPH_ROW_END then
          row, column = row + 1, 0
        elseif c == GLYPH_LIT or c == GLYPH_UNLIT then
          column = column + 1
          if column > width then
            width = column
          end
          if row + 1 > glyph_rows then
            glyph_rows = row + 1
          end
        end
      end
      if width > glyph_columns then
        glyph_columns = width
      end
      if type(character) == "string" and #character == 1 then
        glyph_widths[byte(character)] = width
      end
    end
  end

  -- Which glyphs images are made from now: a number that changes whenever
  -- they change; nil while images would not draw what drawtext draws. A
  -- metatable on the glyphs could answer anything at each lookup.
  function kept.generation()
    if putpixel ~= kernel_putpixel or drawchar ~= system_drawchar
        or drawtext ~= system_drawtext or getmetatable(glyphs) ~= nil then
      return nil
    end
    if not glyphs_unchanged() then
      glyphs_kept, glyphs_count = {}, 0
      for character, glyph in next, glyphs do
        glyphs_kept[character] = glyph
        glyphs_count = glyphs_count + 1
      end
      generation = generation + 1
      glyph_box_of_kept()
    end
    return generation
  end

  -- The rows and columns of the box that every glyph of the generation
  -- stays in, and a table of each one's columns by its character's byte;
  -- nil where a glyph is not a string.
  function kept.glyph_box()
    return glyph_rows, glyph_columns, glyph_widths
  end

  -- Whether every drawing function of env is the one defined here (and
  -- putpixel the kernel's), so that what it draws is what it drew before
  -- wherever its arguments are the same.
  function kept.own_drawing()
    return putpixel == kernel_putpixel and drawchar == system_drawchar
      and drawtext == system_drawtext and rectangle == system_rectangle
      and hline == system_hline and vline == system_vline
  end

  -- The image of drawtext(x, y, text) with the glyphs of now, or nil where
  -- the kernel cannot keep one (drawtext then draws it each time).
  -- kept.draw(image, dy) stores it dy pixels lower (or higher), as
  -- drawtext(x, y + dy, text) would, and answers false, storing nothing,
  -- where it would not lie wholly inside the screen.
  function kept.image(x, y, text)
    return text_image(x, y, text, glyphs, CELL_WIDTH, LINE_HEIGHT, 255, 255, 255)
  end

  return kept
end

-- The system's own drawing, for the display when a program has broken the
-- drawing globals: the same functions in an environment of their own, with
-- the kernel's putpixel and the glyphs as the font had them at start.
local own_glyphs = {}
for character, glyph in pairs(font) do
  own_glyphs[character] = glyph
end
draw.system = { putpixel = kernel_putpixel }
draw.install(draw.system, own_glyphs)

return draw
