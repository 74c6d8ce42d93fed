-- Keyboard: what each PS/2 key press asks of the command line, following
-- the modifier keys, Caps Lock and the 0xE0 prefix of the extended keys.
-- A US layout in scan code set 1; the keypad always types digits.

local pairs = pairs
local upper, sub = string.upper, string.sub

local keyboard = {}

-- Make codes of the keys that type, unshifted and shifted. A letter's
-- shifted form is its capital, which Caps Lock also flips.
local TYPING = {
  [0x02] = { "1", "!" }, [0x03] = { "2", "@" }, [0x04] = { "3", "#" }, [0x05] = { "4", "$" },
  [0x06] = { "5", "%" }, [0x07] = { "6", "^" }, [0x08] = { "7", "&" }, [0x09] = { "8", "*" },
  [0x0A] = { "9", "(" }, [0x0B] = { "0", ")" }, [0x0C] = { "-", "_" }, [0x0D] = { "=", "+" },
  [0x1A] = { "[", "{" }, [0x1B] = { "]", "}" }, [0x27] = { ";", ":" }, [0x28] = { "'", '"' },
  [0x29] = { "`", "~" }, [0x2B] = { "\\", "|" }, [0x33] = { ",", "<" }, [0x34] = { ".", ">" },
  [0x35] = { "/", "?" }, [0x39] = { " ", " " },
}
local LETTER_ROWS = { [0x10] = "qwertyuiop", [0x1E] = "asdfghjkl", [0x2C] = "zxcvbnm" }
local is_letter = {}
for first, row in pairs(LETTER_ROWS) do
  for i = 1, #row do
    local letter = sub(row, i, i)
    TYPING[first + i - 1] = { letter, upper(letter) }
    is_letter[first + i - 1] = true
  end
end

-- The keypad, with or without shift: digits and operators.
local KEYPAD = {
  [0x37] = "*", [0x47] = "7", [0x48] = "8", [0x49] = "9", [0x4A] = "-", [0x4B] = "4",
  [0x4C] = "5", [0x4D] = "6", [0x4E] = "+", [0x4F] = "1", [0x50] = "2", [0x51] = "3",
  [0x52] = "0", [0x53] = ".",
}

-- Keys that name an action whatever the modifiers.
local PLAIN_ACTIONS = { [0x0E] = "backspace", [0x0F] = "complete", [0x1C] = "enter" }

-- The make codes that follow 0xE0. Shift+Page Up and Down scroll instead.
local EXTENDED_ACTIONS = {
  [0x1C] = "enter", [0x47] = "home", [0x48] = "up", [0x49] = "page_up", [0x4B] = "left",
  [0x4D] = "right", [0x4F] = "end", [0x50] = "down", [0x51] = "page_down", [0x53] = "delete",
}
local EXTENDED_SHIFTED = { [0x49] = "scroll_up", [0x51] = "scroll_down" }
local KEYPAD_SLASH = 0x35

-- Control with a letter; control with any other letter types the letter.
local CONTROL_ACTIONS = {
  l = "wipe", c = "interrupt", d = "fresh", a = "home", e = "end",
  k = "kill_end", u = "kill_start", w = "kill_word",
}

local SHIFT_LEFT = 0x2A
local SHIFT_RIGHT = 0x36
local CONTROL = 0x1D
local CAPS_LOCK = 0x3A
local BACKTICK = 0x29
local KEY_RELEASED = 0x80
local EXTENDED = 0xE0
-- Pause sends 0xE1 1D 45 0xE1 9D C5: the byte after each 0xE1 is no key
-- of its own.
local PAUSE_PREFIX = 0xE1

-- One flag for both shift keys: either going up turns it off. Control is
-- one flag for the left key and the right (0xE0 1D).
local shift_on = false
local ctrl_on = false
local caps_on = false
-- A held key repeats its make code: Caps Lock flips once per press.
local caps_held = false
-- What the byte before asked of this one: "extended" after 0xE0, "skip"
-- after 0xE1, else nil.
local prefix

local function extended_key(code)
  if code == CONTROL or code == CONTROL + KEY_RELEASED then
    ctrl_on = code == CONTROL
    return nil
  elseif code == KEYPAD_SLASH then
    return "/"
  end
  -- The keyboard's own shift presses around an extended key (0xE0 2A,
  -- 0xE0 AA) and every release ask for nothing.
  return shift_on and EXTENDED_SHIFTED[code] or EXTENDED_ACTIONS[code]
end

local function plain_key(code)
  if code == SHIFT_LEFT or code == SHIFT_RIGHT then
    shift_on = true
  elseif code == SHIFT_LEFT + KEY_RELEASED or code == SHIFT_RIGHT + KEY_RELEASED then
    shift_on = false
  elseif code == CONTROL or code == CONTROL + KEY_RELEASED then
    ctrl_on = code == CONTROL
  elseif code == CAPS_LOCK then
    if not caps_held then
      caps_on = not caps_on
    end
    caps_held = true
  elseif code == CAPS_LOCK + KEY_RELEASED then
    caps_held = false
  elseif PLAIN_ACTIONS[code] then
    return PLAIN_ACTIONS[code]
  elseif KEYPAD[code] then
    return KEYPAD[code]
  elseif code == BACKTICK and not shift_on then
    return "border"
  elseif TYPING[code] then
    local pair = TYPING[code]
    if ctrl_on and is_letter[code] then
      return CONTROL_ACTIONS[pair[1]] or pair[1]
    end
    local shifted = shift_on
    if is_letter[code] and caps_on then
      shifted = not shifted
    end
    return pair[shifted and 2 or 1]
  end
  return nil
end

-- A one-character string types it, a longer one names an action, and nil
-- asks for nothing.
function keyboard.action(code)
  local before = prefix
  prefix = nil
  if before == "skip" then
    return nil
  elseif code == EXTENDED then
    prefix = "extended"
    return nil
  elseif code == PAUSE_PREFIX then
    prefix = "skip"
    return nil
  elseif before == "extended" then
    return extended_key(code)
  end
  return plain_key(code)
end

return keyboard
