-- The display task: each frame, the screen's white ring, the magenta
-- border while the backtick has it on, the memory readout and the console
-- with its cursor. It draws with the drawing globals, which a program may
-- replace.

local ipairs, pcall = ipairs, pcall
local format = string.format
local concat = table.concat
local ceil = math.ceil
local collectgarbage = collectgarbage
local host = require("host")
local console = require("console")
local draw = require("draw")
local wait = require("tasks").wait
local report = require("report").line

local DISPLAY_WIDTH, DISPLAY_HEIGHT = host.DISPLAY_WIDTH, host.DISPLAY_HEIGHT
local swap_buffers = host.swap_buffers
local lines = console.lines
local CELL_WIDTH, LINE_HEIGHT = draw.CELL_WIDTH, draw.LINE_HEIGHT
local own_drawing = draw.own

local display = {}

-- Whether the display task draws the magenta inner border (toggled by `).
local tilda = false

function display.toggle_border()
  tilda = not tilda
end

function display.border_shown()
  return tilda
end

-- Line y has its top at y * LINE_HEIGHT, PAD_X from the left. The cursor
-- is a bar 2 pixels wide and CURSOR_HEIGHT high, from CURSOR_ABOVE above
-- the last line's top, just right of its last character, where the next
-- one will appear.
local PAD_X = 10
local CURSOR_HEIGHT = 15
local CURSOR_ABOVE = 2

-- The swap clears the back buffer, so every frame is drawn whole. The
-- readout's trailing spaces paint black over what it leaves behind.
local READOUT_Y = 150

-- Draws a frame into the back buffer with the drawing functions of env.
local function draw_frame(_ENV)
  rectangle(0, 0, DISPLAY_WIDTH - 1, DISPLAY_HEIGHT - 1, 255, 255, 255)
  if tilda then
    rectangle(4, 4, DISPLAY_WIDTH - 8, DISPLAY_HEIGHT - 8, 255, 0, 255)
  end
  local message = format("memory usage: %u kilobytes     ", ceil(collectgarbage("count")))
  drawtext(DISPLAY_WIDTH - CELL_WIDTH * #message, READOUT_Y, message)
  local cursor_x, cursor_y = 0, 1
  for y, line in ipairs(lines()) do
    local text = concat(line)
    drawtext(PAD_X, y * LINE_HEIGHT, text)
    cursor_x, cursor_y = #text, y
  end
  rectangle(cursor_x * CELL_WIDTH + PAD_X, cursor_y * LINE_HEIGHT - CURSOR_ABOVE, 1,
            CURSOR_HEIGHT - 1, 255, 255, 255)
end

-- The task's body, drawing with the globals of env. Where they fail (a
-- command cleared or broke them), the frame is drawn again with the
-- system's own, so the console still shows, and the failure is said once.
function display.task(env)
  return function()
    local last_failure
    while true do
      local drawn, failure = pcall(draw_frame, env)
      if not drawn then
        if failure ~= last_failure then
          report(failure)
        end
        draw_frame(own_drawing)
      end
      last_failure = failure
      swap_buffers()
      wait(10)
    end
  end
end

return display
