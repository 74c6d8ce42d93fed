-- Console: what standard output shows, as lines of text, the last one
-- current. It wraps at WRAP_X characters; once ROWS lines fill the screen
-- it scrolls up a line at a time, and keeps SCROLLBACK_LINES lines above
-- the screen for the view to go back to. A frame draws only the screenful
-- in view. The serial line mirrors it.

local sub, gsub, byte = string.sub, string.gsub, string.byte
local concat = table.concat
local ceil, max, min = math.ceil, math.max, math.min
local host = require("host")
local serial_write = require("kernel").serial_write
local LINE_HEIGHT = require("draw").LINE_HEIGHT

local console = {}

local DISPLAY_WIDTH, DISPLAY_HEIGHT = host.DISPLAY_WIDTH, host.DISPLAY_HEIGHT
local WRAP_X = DISPLAY_WIDTH / 9
-- Line y has its top at y * LINE_HEIGHT, and a line's height stays clear
-- below the last.
local ROWS = ceil(DISPLAY_HEIGHT / LINE_HEIGHT - 1) - 1
local SCROLLBACK_LINES = 1000
console.WRAP_X, console.ROWS, console.SCROLLBACK_LINES = WRAP_X, ROWS, SCROLLBACK_LINES

-- Complete lines are strings, kept[first] to kept[last]; the current line
-- is a table of one-byte strings, which Backspace takes back from.
local kept, first, last = {}, 1, 0
local current = {}

-- How many lines the view stands above the bottom.
local scrolled = 0

-- Counts every change of the lines or of the view, so that the display
-- redraws the text only when it changed.
local changes = 0

function console.changes()
  return changes
end

-- Lines kept, the current one included.
local function line_count()
  return last - first + 2
end
console.line_count = line_count

-- Line i of those kept, the oldest first, as text.
function console.line(i)
  if i == line_count() then
    return concat(current)
  end
  return kept[first + i - 1]
end

local function highest_scroll()
  return max(line_count() - ROWS, 0)
end

-- The screenful in view, as texts, the top line first: one table, filled
-- anew only when the console changed since the last call, so that an
-- unchanged console costs nothing to look at.
local view, view_changes = {}, -1

function console.view()
  if view_changes ~= changes then
    view_changes = changes
    local bottom = line_count() - scrolled
    local top = max(bottom - ROWS + 1, 1)
    for row = 1, bottom - top + 1 do
      view[row] = console.line(top + row - 1)
    end
    for row = bottom - top + 2, #view do
      view[row] = nil
    end
  end
  return view
end

-- Whether the view shows the current line.
function console.at_bottom()
  return scrolled == 0
end

local function scroll_to(lines)
  lines = min(max(lines, 0), highest_scroll())
  if lines ~= scrolled then
    scrolled = lines
    changes = changes + 1
  end
end

function console.page_up()
  scroll_to(scrolled + ROWS)
end

function console.page_down()
  scroll_to(scrolled - ROWS)
end

function console.to_bottom()
  scroll_to(0)
end

-- Whether the current line holds anything yet.
local function line_started()
  return #current > 0
end
console.line_started = line_started

-- Clears the screen, and the scrollback with it.
function console.wipe()
  kept, first, last = {}, 1, 0
  current = {}
  scrolled = 0
  changes = changes + 1
end

-- Takes back the text's last n characters (1 when n is nil), across the
-- ends of lines, wrapped or not, as far as the console holds any: a kept
-- line taken back into becomes the current one again.
function console.erase(n)
  for _ = 1, n or 1 do
    if #current == 0 and last >= first then
      local text = kept[last]
      kept[last], last = nil, last - 1
      for i = 1, #text do
        current[i] = sub(text, i, i)
      end
    end
    current[#current] = nil
  end
  scrolled = min(scrolled, highest_scroll())
  changes = changes + 1
end

-- The cursor stands this many characters before the end of the text.
local cursor_back = 0

function console.set_cursor_back(n)
  cursor_back = n
end

function console.cursor_back()
  return cursor_back
end

-- The current line becomes a kept one. A view scrolled back stays on the
-- text it shows; the oldest line goes past the scrollback's end.
local function line_end()
  last = last + 1
  kept[last] = concat(current)
  current = {}
  if line_count() > ROWS + SCROLLBACK_LINES then
    kept[first] = nil
    first = first + 1
  end
  if scrolled > 0 then
    scrolled = min(scrolled + 1, highest_scroll())
  end
end

-- The screen alone: the serial line does not see this.
local function show(buf)
  for i = 1, #buf do
    local c = sub(buf, i, i)
    current[#current + 1] = c
    if c == "\n" or #current >= WRAP_X then
      line_end()
    end
  end
  changes = changes + 1
  return #buf
end
console.show = show

-- A line of the system's own on the screen, on a line of its own.
function console.screen_line(text)
  if line_started() then
    text = "\n" .. text
  end
  show(text .. "\n")
end

-- What the serial line gets of standard output and standard error: text
-- for a terminal, or whatever the command line chooses (raw mode frames a
-- tool's program output, and mirrors nothing else); nil for nothing. The
-- form is given the text and whether it is standard error's, and may
-- answer nil.
--
-- A terminal's lines end in exactly "\r\n", whether the text ended them
-- in "\n" or "\r\n", also when the "\r" came at the end of the text
-- before.
local CR, LF = byte("\r"), byte("\n")
local after_cr = false

function console.for_terminal(text)
  local sent = gsub(text, "\r?\n", "\r\n")
  if after_cr and byte(text, 1) == LF then
    sent = sub(sent, 2)
  end
  after_cr = byte(text, -1) == CR
  return sent
end

local mirror = console.for_terminal

function console.mirror()
  return mirror
end

function console.set_mirror(form)
  mirror = form
end

local function write(buf, is_error)
  local sent = mirror and buf ~= "" and mirror(buf, is_error)
  if sent then
    serial_write(sent)
  end
  return show(buf)
end

-- Standard output: the screen, and the serial line in the mirror's form.
function console.write(buf)
  return write(buf, false)
end

-- Standard error shares the screen with standard output, as on a terminal.
function console.write_error(buf)
  return write(buf, true)
end

return console
