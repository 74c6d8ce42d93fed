-- Console: what standard output shows, as lines of one-byte strings, the
-- last one current. It wraps at WRAP_X characters and is wiped, not
-- scrolled, when CLEAR_Y lines are reached, so a frame never draws more
-- than one screenful. The serial line mirrors it.

local sub, gsub, byte = string.sub, string.gsub, string.byte
local host = require("host")
local serial_write = require("kernel").serial_write
local LINE_HEIGHT = require("draw").LINE_HEIGHT

local console = {}

local DISPLAY_WIDTH, DISPLAY_HEIGHT = host.DISPLAY_WIDTH, host.DISPLAY_HEIGHT
local WRAP_X = DISPLAY_WIDTH / 9
local CLEAR_Y = DISPLAY_HEIGHT / LINE_HEIGHT - 1
console.WRAP_X, console.CLEAR_Y = WRAP_X, CLEAR_Y

local terminal_lines = { {} }

function console.lines()
  return terminal_lines
end

-- Counts every change of the lines, so that the display redraws the text
-- only when it changed.
local changes = 0

function console.changes()
  return changes
end

-- Whether the current line holds anything yet.
local function line_started()
  return #terminal_lines[#terminal_lines] > 0
end
console.line_started = line_started

function console.wipe()
  terminal_lines = { {} }
  changes = changes + 1
end

-- Takes back the text's last n characters (1 when n is nil), across the
-- ends of lines, wrapped or not, as far as the console holds any.
function console.erase(n)
  for _ = 1, n or 1 do
    if #terminal_lines[#terminal_lines] == 0 and #terminal_lines > 1 then
      terminal_lines[#terminal_lines] = nil
    end
    local current = terminal_lines[#terminal_lines]
    current[#current] = nil
  end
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

-- The screen alone: the serial line does not see this.
local function show(buf)
  for i = 1, #buf do
    local c = sub(buf, i, i)
    local line = terminal_lines[#terminal_lines]
    line[#line + 1] = c
    if c == "\n" or #line >= WRAP_X then
      terminal_lines[#terminal_lines + 1] = {}
    end
    if #terminal_lines >= CLEAR_Y then
      terminal_lines = { {} }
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

-- Moving through the lines that scrolled off the screen, and back to the
-- bottom.
function console.page_up()
end

function console.page_down()
end

function console.to_bottom()
end

return console
