-- The display task: each frame, the screen's white ring, the magenta
-- border while the backtick has it on, the memory readout and the console
-- with its cursor. It draws with the drawing globals, which a program may
-- replace, and with the system's own where those fail.

local ipairs, next, pcall = ipairs, next, pcall
local format = string.format
local ceil, min = math.ceil, math.min
local collectgarbage = collectgarbage
local host = require("host")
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

-- The swap clears the back buffer, so every frame is drawn whole, the
-- console's unchanged text from its kept images. The readout's trailing
-- spaces paint black over what it leaves behind.
local READOUT_Y = 150

-- One frame, drawn with the rectangle and drawtext of env.
local function draw_tilda(_ENV)
  rectangle(4, 4, DISPLAY_WIDTH - 8, DISPLAY_HEIGHT - 8, 255, 0, 255)
end

-- The kept images of the texts in view, made at the top of the screen and
-- placed on their rows (false where the kernel keeps none), made anew only
-- when a text or the glyphs changed: a line that scrolls keeps its image,
-- and a frame whose text did not change walks no glyph and makes no new
-- string. Two tables take turns, so that a change allocates no table.
local images, spare = {}, {}
local changes_seen
local generation_seen

local function images_now(texts)
  if changes() == changes_seen then
    return
  end
  changes_seen = changes()
  for text in next, spare do
    spare[text] = nil
  end
  for _, text in ipairs(texts) do
    spare[text] = images[text]
  end
  images, spare = spare, images
end

-- kept draws the images of the texts while it can (see draw.install).
local function draw_terminal(_ENV, kept)
  local texts = view()
  images_now(texts)
  local generation = kept and kept.generation()
  if generation ~= generation_seen then
    generation_seen = generation
    for text in next, images do
      images[text] = nil
    end
  end
  local cursor_x, cursor_y = 0, 1
  for y, text in ipairs(texts) do
    local image = images[text]
    if generation and image == nil then
      image = kept.image(PAD_X, 0, text) or false
      images[text] = image
    end
    if not (image and kept.draw(image, y * LINE_HEIGHT)) then
      drawtext(PAD_X, y * LINE_HEIGHT, text)
    end
    cursor_x, cursor_y = #text, y
  end
  if at_bottom() then
    -- The command line's cursor may stand back in the text, on an earlier
    -- line where the text wrapped.
    local back = cursor_back()
    while back > cursor_x and cursor_y > 1 do
      back = back - cursor_x
      cursor_y = cursor_y - 1
      cursor_x = #texts[cursor_y]
    end
    cursor_x = cursor_x - min(back, cursor_x)
    rectangle(cursor_x * CELL_WIDTH + PAD_X, cursor_y * LINE_HEIGHT - CURSOR_ABOVE, 1,
              CURSOR_HEIGHT - 1, 255, 255, 255)
  end
end

local function draw_frame(_ENV, kept)
  rectangle(0, 0, DISPLAY_WIDTH - 1, DISPLAY_HEIGHT - 1, 255, 255, 255)
  if tilda then
    draw_tilda(_ENV)
  end
  local message = format("memory usage: %u kilobytes     ", ceil(collectgarbage("count")))
  drawtext(DISPLAY_WIDTH - CELL_WIDTH * #message, READOUT_Y, message)
  draw_terminal(_ENV, kept)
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
