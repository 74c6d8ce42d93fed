-- Keyboard: what each PS/2 key press asks of the command line, following
-- the modifier keys.

local type = type

local keyboard = {}

-- Scan code set 1, indexed by make code. A pair is unshifted and
-- shifted; a number is a key that types nothing. There are no capitals.
local scancode2char = {
  27, "1", "2", "3", "4", "5", "6", "7",                      -- 0x01
  { "8", "*" }, { "9", "(" }, { "0", ")" },                   -- 0x09
  { "-", "_" }, { "=", "+" }, "\b", "\t",                     -- 0x0C
  "q", "w", "e", "r", "t", "y", "u", "i", "o", "p",           -- 0x10
  { "[", "{" }, { "]", "}" }, "\n", 0,                        -- 0x1A
  "a", "s", "d", "f", "g", "h", "j", "k", "l",                -- 0x1E
  { ";", ":" }, { "'", '"' }, "`", 0, "\\",                   -- 0x27
  "z", "x", "c", "v", "b", "n", "m",                          -- 0x2C
  { ",", "<" }, { ".", ">" }, "/", 0, "*", 0, " ",            -- 0x33
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,             -- 0x3A
  "-", 0, 0, 0, "+",                                          -- 0x4A
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                            -- 0x4F
}

-- 1 while a shift key is down, 0 after either goes up; one flag for both keys.
local shift_on = 0
local ctrl_on = 0

local SHIFT_LEFT = 0x2A
local SHIFT_RIGHT = 0x36
local CONTROL = 0x1D
local KEY_RELEASED = 0x80

-- A one-character string types it, a longer one names an action, and nil
-- asks for nothing.
function keyboard.action(scancode_)
  if scancode_ == SHIFT_LEFT or scancode_ == SHIFT_RIGHT then
    shift_on = 1
  elseif scancode_ == SHIFT_LEFT + KEY_RELEASED
      or scancode_ == SHIFT_RIGHT + KEY_RELEASED then
    shift_on = 0
  elseif scancode_ == CONTROL then
    ctrl_on = 1
  elseif scancode_ == CONTROL + KEY_RELEASED then
    ctrl_on = 0
  else
    local c = scancode2char[scancode_]
    if type(c) == "table" then
      c = c[shift_on + 1]
    end
    if type(c) ~= "string" then
      return nil
    elseif c == "\b" then
      return "backspace"
    elseif c == "\n" then
      return "enter"
    elseif c == "l" and ctrl_on == 1 then
      return "wipe"
    elseif c == "c" and ctrl_on == 1 then
      return "interrupt"
    elseif c == "d" and ctrl_on == 1 then
      return "fresh"
    elseif c == "`" then
      return "border"
    end
    return c
  end
end

return keyboard
