-- The display task: each frame, the screen's white ring, the magenta
-- border while the backtick has it on, the memory readout and the console
-- with its cursor. It draws with the drawing globals, which a program may
-- replace, and with the system's own where those fail.

local ipairs, next, pcall = ipairs, next, pcall
local byte, format, find = string.byte, string.format, string.find
local ceil, floor, max, min = math.ceil, math.floor, math.max, math.min
local unpack = table.unpack
local collectgarbage = collectgarbage
local host = require("host")
local frame_begin = require("kernel").frame_begin
local console = require("console")
local draw = require("draw")
local wait = require("tasks").wait
local report_line = require("report").line

local DISPLAY_WIDTH, DISPLAY_HEIGHT = host.DISPLAY_WIDTH, host.DISPLAY_HEIGHT
local swap_buffers, clear_screen = host.swap_buffers, host.clear_screen
local own_drawing = draw.system
local view, changes, at_bottom, cursor_back = console.view, console.changes, console.at_bottom, console.cursor_back
local CELL_WIDTH, LINE_HEIGHT = draw.CELL_WIDTH, draw.LINE_HEIGHT

local display = {}

-- Whether the display task draws the magenta inner border (toggled by `).
local tilda = false

function display.toggle_border()
  tilda = not tilda
end

function display.border_shown()
  return tilda
end

-- Row y of the view has its top at y * LINE_HEIGHT, PAD_X from the left.
-- While the view is at the bottom, the cursor is a bar 2 pixels wide and
-- CURSOR_HEIGHT high, from CURSOR_ABOVE above the last line's top, where
-- the next character will appear: just right of the last one, or as far
-- back as the command line's cursor stands.
local PAD_X = 10
local CURSOR_HEIGHT = 15
local CURSOR_ABOVE = 2

-- The readout's trailing spaces paint black over what it leaves behind.
local READOUT_Y = 150

-- One frame, drawn with the rectangle and drawtext of env.
local function draw_tilda(_ENV)
  rectangle(4, 4, DISPLAY_WIDTH - 8, DISPLAY_HEIGHT - 8, 255, 0, 255)
end

-- What a frame is drawn from, taken when it begins, since the console may
-- change while the task is preempted: the texts in view (a copy of the
-- view, taken anew only when the console changed), their count, the
-- console's change count they were taken at, the cursor's cell, whether
-- the view is at the bottom, the border, the glyphs' generation and
-- whether the drawing is the system's own. Two records take turns: the
-- frame being drawn and the one on the screen, trusted only if the
-- system's own drawing drew it from its start to its end.
local function frame_record()
  return { texts = {}, count = 0, trusted = false }
end
local drawing, shown = frame_record(), frame_record()

-- The kept images of the texts in view, made at the top of the screen and
-- placed on their rows (false where the kernel keeps none), made anew only
-- when a text or the glyphs changed: a line that scrolls keeps its image,
-- and a frame whose text did not change walks no glyph and makes no new
-- string. Two tables take turns, so that a change allocates no table.
local images, spare = {}, {}
local changes_seen
local generation_seen

local function images_now(frame)
  if frame.changes == changes_seen then
    return
  end
  changes_seen = frame.changes
  for text in next, spare do
    spare[text] = nil
  end
  for y = 1, frame.count do
    local text = frame.texts[y]
    spare[text] = images[text]
  end
  images, spare = spare, images
end

-- Where the cursor stands, as a cell of the texts.
local function cursor_cell(texts, count)
  local cursor_x, cursor_y = 0, 1
  if count > 0 then
    cursor_x, cursor_y = #texts[count], count
  end
  -- The command line's cursor may stand back in the text, on an earlier
  -- line where the text wrapped.
  local back = cursor_back()
  while back > cursor_x and cursor_y > 1 do
    back = back - cursor_x
    cursor_y = cursor_y - 1
    cursor_x = #texts[cursor_y]
  end
  return cursor_x - min(back, cursor_x), cursor_y
end

-- The console's part of the frame.
local function console_take(frame)
  if frame.changes ~= changes() then
    frame.changes = changes()
    local texts, copy = view(), frame.texts
    for y = 1, #texts do
      copy[y] = texts[y]
    end
    for y = #texts + 1, frame.count do
      copy[y] = nil
    end
    frame.count = #texts
  end
  frame.cursor_x, frame.cursor_y = cursor_cell(frame.texts, frame.count)
  frame.at_bottom = at_bottom()
end

-- Whether the console's part changed since it was taken.
local function console_moved(frame)
  if frame.changes ~= changes() or frame.at_bottom ~= at_bottom() then
    return true
  end
  local cursor_x, cursor_y = cursor_cell(frame.texts, frame.count)
  return cursor_x ~= frame.cursor_x or cursor_y ~= frame.cursor_y
end

local function frame_take(frame, kept)
  console_take(frame)
  frame.tilda = tilda
  frame.generation = kept and kept.generation()
  frame.own = frame.generation ~= nil and kept.own_drawing()
end

-- kept draws the images of the texts while it can (see draw.install).
local function draw_terminal(_ENV, kept)
  local frame = drawing
  images_now(frame)
  local generation = frame.generation
  if generation ~= generation_seen then
    generation_seen = generation
    for text in next, images do
      images[text] = nil
    end
  end
  -- The kernel draws the rows from their images up to one that has none
  -- yet, or none at all: that row is drawn here, and the kernel goes on.
  local texts, y = frame.texts, 1
  while y <= frame.count do
    if kept then
      y = kept.draw_rows(images, texts, y, frame.count, LINE_HEIGHT)
    end
    local text = texts[y]
    if text ~= nil then
      local image = images[text]
      if generation and image == nil then
        image = kept.image(PAD_X, 0, text) or false
        images[text] = image
      end
      if not (image and kept.draw(image, y * LINE_HEIGHT)) then
        drawtext(PAD_X, y * LINE_HEIGHT, text)
      end
      y = y + 1
    end
  end
  if frame.at_bottom then
    rectangle(frame.cursor_x * CELL_WIDTH + PAD_X, frame.cursor_y * LINE_HEIGHT - CURSOR_ABOVE,
              1, CURSOR_HEIGHT - 1, 255, 255, 255)
  end
end

-- The back buffer keeps the frame on the screen. A frame that the
-- system's own drawing draws from the same glyphs, with the same border,
-- number of rows and view, draws the same pixels as the last wherever its
-- texts are the same: the kernel keeps those, and lands this frame's
-- stores only in the boxes of pixels it is given: the readout's and the
-- cursor's, before and after, and those of every row whose text changed.
-- The frame still makes every drawing call. Anything else is drawn whole.
local boxes, box_count = {}, 0
local glyph_rows, glyph_columns, glyph_widths

local function box_add(first_row, last_row, first_x, last_x)
  boxes[box_count + 1], boxes[box_count + 2] = first_row, last_row
  boxes[box_count + 3], boxes[box_count + 4] = first_x, last_x
  box_count = box_count + 4
end

-- Adds the box of width by height pixels from (x, y); where its bytes pass
-- the right edge of the screen, they go on at the start of the next row,
-- so the rows it reaches whole. False where it starts left of the screen.
local function area_add(x, y, width, height)
  if x < 0 then
    return false
  end
  local last_x = x + width - 1
  if last_x < DISPLAY_WIDTH then
    box_add(y, y + height - 1, x, last_x)
  else
    box_add(y, y + height - 1 + floor(last_x / DISPLAY_WIDTH), 0, DISPLAY_WIDTH - 1)
  end
  return true
end

-- The same for a text of one line, which a newline may end: its last
-- glyph reaches as far as it is wide, any other no further than the widest
-- from the cell before. False for a text of more lines.
local function text_add(x, y, text)
  local length = #text
  local newline = find(text, "\n", 1, true)
  if newline and newline < length then
    return false
  end
  if newline then
    length = length - 1
  end
  if length == 0 then
    return true
  end
  local reach = max((length - 1) * CELL_WIDTH + (glyph_widths[byte(text, length)] or 0),
                    (length - 2) * CELL_WIDTH + glyph_columns)
  return area_add(x, y, reach, glyph_rows)
end

local function readout_add(message)
  return text_add(DISPLAY_WIDTH - CELL_WIDTH * #message, READOUT_Y, message)
end

local function cursor_add(frame)
  return area_add(frame.cursor_x * CELL_WIDTH + PAD_X,
                  frame.cursor_y * LINE_HEIGHT - CURSOR_ABOVE, 2, CURSOR_HEIGHT)
end

-- The boxes of the frame about to be drawn, or false where it is drawn
-- whole.
local function frame_boxes(kept)
  local now, before = drawing, shown
  if not (before.trusted and now.own and now.generation == before.generation
          and now.tilda == before.tilda and now.at_bottom == before.at_bottom
          and now.count == before.count) then
    return false
  end
  glyph_rows, glyph_columns, glyph_widths = kept.glyph_box()
  box_count = 0
  if glyph_rows == nil then
    return false
  end
  -- An unchanged readout stores what it stored: its pixels stay, but
  -- where a changed row's box takes them in.
  if now.message ~= before.message
      and not (readout_add(before.message) and readout_add(now.message)) then
    return false
  end
  if now.at_bottom and not (cursor_add(before) and cursor_add(now)) then
    return false
  end
  if now.changes ~= before.changes then
    for y = 1, now.count do
      local text, old = now.texts[y], before.texts[y]
      if text ~= old and not (text_add(PAD_X, y * LINE_HEIGHT, old)
                              and text_add(PAD_X, y * LINE_HEIGHT, text)) then
        return false
      end
    end
  end
  return true
end

-- The white ring, the magenta one while the border is on, the readout.
local function draw_rings(_ENV, message)
  rectangle(0, 0, DISPLAY_WIDTH - 1, DISPLAY_HEIGHT - 1, 255, 255, 255)
  if drawing.tilda then
    draw_tilda(_ENV)
  end
  drawtext(DISPLAY_WIDTH - CELL_WIDTH * #message, READOUT_Y, message)
end

local function draw_frame(_ENV, kept)
  local message = format("memory usage: %u kilobytes     ", ceil(collectgarbage("count")))
  frame_take(drawing, kept)
  drawing.message = message
  if frame_boxes(kept) then
    frame_begin(unpack(boxes, 1, box_count))
  else
    frame_begin()
  end
  shown.trusted = false
  draw_rings(_ENV, message)
  -- The console changed while the rings were drawn (a key, say): the frame
  -- shows it as it stands now, drawn whole. The rings and the readout go
  -- again as they were, over every store of theirs that the boxes kept out.
  if console_moved(drawing) then
    console_take(drawing)
    frame_begin()
    draw_rings(_ENV, message)
  end
  draw_terminal(_ENV, kept)
  drawing.trusted = drawing.own and kept.own_drawing()
  drawing, shown = shown, drawing
end

-- The task's body, drawing with the globals, whose kept texts are kept.
-- A frame that fails with them (a program cleared or broke one, memory ran
-- out, a finalizer failed) is drawn again with the system's own, and said
-- once; every frame tries the globals first, so a program that mends them
-- sees them used again.
function display.task(globals, kept)
  return function()
    local last_failure
    while true do
      local ok, failure = pcall(draw_frame, globals, kept)
      if not ok then
        if failure ~= last_failure then
          report_line(failure)
        end
        clear_screen()
        pcall(draw_frame, own_drawing)
      end
      last_failure = failure
      swap_buffers()
      wait(10)
    end
  end
end

return display
