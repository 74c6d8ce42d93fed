-- The system's own text on the console, and errors shown as lua.c shows
-- them: one line each, whatever the error value is.

local type, pcall, rawget = type, pcall, rawget
local metatable_of = debug.getmetatable

-- Standard output itself rather than io.write's default file, which a
-- program may point elsewhere.
local output = io.stdout
local output_write, output_flush = output.write, output.flush

local report = {}

function report.flush()
  output_flush(output)
end

-- The system's own text reaches the console at once.
function report.put(text)
  output_write(output, text)
  output_flush(output)
end

-- An error value's text as lua.c finds it, without the program's tostring:
-- a __tostring that fails or gives no string still leaves a message.
function report.error_text(value)
  local kind = type(value)
  if kind == "string" or kind == "number" then
    return value
  end
  local meta = metatable_of(value)
  local show = meta and rawget(meta, "__tostring")
  if show then
    local ok, text = pcall(show, value)
    if ok and type(text) == "string" then
      return text
    end
  end
  return "(error object is a " .. kind .. " value)"
end

local put, error_text = report.put, report.error_text

local function show_error(value)
  put(error_text(value) .. "\n")
end

-- Reporting never raises: with memory exhausted, the line is lost instead
-- of the task or the scheduler that reports it.
function report.line(value)
  pcall(show_error, value)
end

return report
