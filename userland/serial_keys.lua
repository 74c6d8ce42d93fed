-- Serial keys: what the bytes of a terminal on the serial line ask of the
-- command line, as the keyboard's key presses do. Printable ASCII types
-- itself; control bytes and VT100/ANSI escape sequences name actions. A
-- sequence cut by the end of a read goes on with the next bytes.

local byte, char, match = string.byte, string.char, string.match

local serial_keys = {}

local ESC, CR, LF = 0x1B, 0x0D, 0x0A

-- CR LF is one Enter. 0x01 starts the raw mode of tools, so Ctrl+A is no
-- Home here; 0x04 is Ctrl+D.
local CONTROL_BYTES = {
  [0x01] = "raw", [0x03] = "interrupt", [0x04] = "fresh", [0x05] = "end", [0x08] = "backspace",
  [0x09] = "complete", [LF] = "enter", [0x0B] = "kill_end", [0x0C] = "wipe", [CR] = "enter",
  [0x15] = "kill_start", [0x17] = "kill_word", [0x7F] = "backspace",
}

-- ESC [ final, and ESC O final.
local CSI_FINALS = { A = "up", B = "down", C = "right", D = "left", H = "home", F = "end" }
-- ESC [ n ~, by n; with Shift (";2"), Page Up and Down scroll.
local TILDE_KEYS = {
  ["1"] = "home", ["3"] = "delete", ["4"] = "end", ["5"] = "page_up", ["6"] = "page_down",
  ["7"] = "home", ["8"] = "end",
}
local SHIFTED_TILDE_KEYS = { ["5"] = "scroll_up", ["6"] = "scroll_down" }

-- A sequence's parameters longer than this are no key's; they are dropped.
local MAX_PARAMETERS = 16

-- nil between keys; "escape" after ESC; "csi" inside ESC [; "ss3" after
-- ESC O. parameters holds what ESC [ gathered.
local state, parameters
local after_cr = false

function serial_keys.reset()
  state, parameters, after_cr = nil, nil, false
end

local function csi_key(final)
  if final == "~" then
    local key, modifier = match(parameters, "^(%d+);?(%d*)$")
    if modifier == "2" and SHIFTED_TILDE_KEYS[key] then
      return SHIFTED_TILDE_KEYS[key]
    end
    return TILDE_KEYS[key]
  end
  return CSI_FINALS[final]
end

local function plain_byte(b)
  local second_of_crlf = b == LF and after_cr
  after_cr = b == CR
  if second_of_crlf then
    return nil
  elseif b == ESC then
    state = "escape"
    return nil
  elseif b >= 0x20 and b <= 0x7E then
    return char(b)
  end
  return CONTROL_BYTES[b]
end

-- The action that byte b completes, or nil.
function serial_keys.action(b)
  if state == "escape" then
    state = nil
    if b == byte("[") then
      state, parameters = "csi", ""
      return nil
    elseif b == byte("O") then
      state = "ss3"
      return nil
    end
  elseif state == "ss3" then
    state = nil
    return CSI_FINALS[char(b)]
  elseif state == "csi" then
    if b >= 0x30 and b <= 0x3F and #parameters < MAX_PARAMETERS then
      parameters = parameters .. char(b)
      return nil
    end
    state = nil
    if b >= 0x40 and b <= 0x7E then
      return csi_key(char(b))
    end
  end
  return plain_byte(b)
end

return serial_keys
