-- The line being typed: its characters and a cursor among them, the
-- history of commands, and completion of names. The line shows through
-- standard output like any output; after an edit, what follows the edit
-- point is taken back and written again, on the screen through the console
-- and on a terminal with escape sequences.

local ipairs, type, next, rawget = ipairs, type, next, rawget
local sub, find, match, gmatch, format =
  string.sub, string.find, string.match, string.gmatch, string.format
local concat, insert, remove, sort = table.concat, table.insert, table.remove, table.sort
local metatable_of, registry = debug.getmetatable, debug.getregistry()
local serial_write = require("kernel").serial_write
local console = require("console")
local put = require("report").put

local erase, set_cursor_back = console.erase, console.set_cursor_back
local mirror, for_terminal = console.mirror, console.for_terminal
local WRAP_X = console.WRAP_X

local line_editor = {}

-- The characters typed, one string each, and how many stand before the
-- cursor.
local chars, cursor = {}, 0

-- What stands before the line when it is shown again after a listing.
local prompt = ""

function line_editor.set_prompt(text)
  prompt = text
end

-- Escape sequences for the terminal only, and only while the serial line
-- is a terminal's (raw mode sees none).
local function to_terminal(bytes)
  if bytes ~= "" and mirror() == for_terminal then
    serial_write(bytes)
  end
end

local function terminal_moves(n)
  if n == 1 then
    return "\b"
  elseif n > 1 then
    return format("\27[%dD", n)
  elseif n < 0 then
    return format("\27[%dC", -n)
  end
  return ""
end

local function text_from(first)
  return concat(chars, "", first, #chars)
end

-- Shows the line after its characters from position at + 1 on changed:
-- shown_after characters stood there before, and the cursor stood at
-- cursor_before.
local function redraw(at, shown_after, cursor_before)
  erase(shown_after)
  to_terminal(terminal_moves(cursor_before - at))
  put(text_from(at + 1))
  if #chars - at < shown_after then
    to_terminal("\27[K")
  end
  to_terminal(terminal_moves(#chars - cursor))
  set_cursor_back(#chars - cursor)
end

-- Replaces the characters from first to last (last may be first - 1, for
-- none) with the string with, and puts the cursor after them.
local function replace(first, last, with)
  local cursor_before, shown_after = cursor, #chars - (first - 1)
  for _ = first, last do
    remove(chars, first)
  end
  for i = 1, #with do
    insert(chars, first + i - 1, sub(with, i, i))
  end
  cursor = first - 1 + #with
  redraw(first - 1, shown_after, cursor_before)
end

local function move_to(position)
  to_terminal(terminal_moves(cursor - position))
  cursor = position
  set_cursor_back(#chars - cursor)
end

function line_editor.text()
  return concat(chars)
end

function line_editor.is_empty()
  return #chars == 0
end

-- Forgets the line without showing anything: the console or the command
-- line started again.
local walk_to_newest

function line_editor.clear()
  chars, cursor = {}, 0
  set_cursor_back(0)
  walk_to_newest()
end

-- The line is done: the cursor goes to its end and the line is given.
function line_editor.take()
  move_to(#chars)
  local text = concat(chars)
  line_editor.clear()
  return text
end

-- The history: the last HISTORY_SIZE commands, oldest first, behind the
-- two functions that read and keep it.
local HISTORY_SIZE = 100
local kept_history = {}

local function stored_history()
  return kept_history
end

local function store_history(entries)
  kept_history = entries
end

-- The entry Up and Down stand on (#entries + 1 for the line being typed),
-- and that line while another is shown.
local walk, draft

function walk_to_newest()
  walk, draft = nil, nil
end

function line_editor.remember(text)
  local entries = stored_history()
  if not find(text, "%S") or entries[#entries] == text then
    return
  end
  entries[#entries + 1] = text
  if #entries > HISTORY_SIZE then
    remove(entries, 1)
  end
  store_history(entries)
end

local function show_history(step)
  local entries = stored_history()
  local at = (walk or #entries + 1) + step
  if at < 1 or at > #entries + 1 then
    return
  end
  if not walk then
    draft = concat(chars)
  end
  walk = at
  local line = at <= #entries and entries[at] or draft
  replace(1, #chars, line)
end

-- Completion: the name before the cursor, a global or a field after "."
-- or ":", found with rawget and next alone, so that no code of the program
-- runs. A value's fields include those of the tables its metatables'
-- __index fields hold, MAX_INDEX_CHAIN of them at most.
local MAX_INDEX_CHAIN = 8
local REGISTRY_GLOBALS = 2
local KEYWORDS = {}
for word in gmatch("and break do else elseif end false for function goto if in local nil not "
                   .. "or repeat return then true until while", "%a+") do
  KEYWORDS[word] = true
end

local function index_of(value)
  local meta = metatable_of(value)
  local index = meta and rawget(meta, "__index")
  return type(index) == "table" and index or nil
end

local function field(value, key)
  for _ = 1, MAX_INDEX_CHAIN do
    if type(value) == "table" then
      local found = rawget(value, key)
      if found ~= nil then
        return found
      end
    end
    value = index_of(value)
    if value == nil then
      return nil
    end
  end
  return nil
end

local function names_in(value, partial)
  local seen, names = {}, {}
  for _ = 1, MAX_INDEX_CHAIN do
    if type(value) == "table" then
      local key = next(value)
      while key ~= nil do
        if type(key) == "string" and not seen[key] and not KEYWORDS[key]
            and find(key, "^[%a_][%w_]*$") and sub(key, 1, #partial) == partial then
          seen[key] = true
          names[#names + 1] = key
        end
        key = next(value, key)
      end
    end
    value = index_of(value)
    if value == nil then
      break
    end
  end
  sort(names)
  return names
end

-- The names that may complete the text before the cursor, and the part of
-- the name typed so far; nil where no name stands there.
local function candidates()
  local before = concat(chars, "", 1, cursor)
  local partial = match(before, "[%w_]*$")
  if find(partial, "^%d") then
    return nil
  end
  -- The names before it, each followed by "." or ":", ":" only last; a
  -- ".." before them is a concatenation.
  local path = {}
  local rest = sub(before, 1, #before - #partial)
  while find(rest, "[^.][.:]$") or find(rest, "^[.:]$") do
    local separator = sub(rest, -1)
    local name = match(sub(rest, 1, -2), "[%w_]*$")
    if name == "" or find(name, "^%d") or (separator == ":" and #path > 0) then
      return nil
    end
    insert(path, 1, name)
    rest = sub(rest, 1, #rest - #name - 1)
  end
  local value = rawget(registry, REGISTRY_GLOBALS)
  for _, name in ipairs(path) do
    value = field(value, name)
    if value == nil then
      return nil
    end
  end
  return names_in(value, partial), partial
end

local function common_prefix(names)
  local prefix = names[1]
  for i = 2, #names do
    local name = names[i]
    local length = 0
    while length < #prefix and sub(prefix, length + 1, length + 1) == sub(name, length + 1, length + 1) do
      length = length + 1
    end
    prefix = sub(prefix, 1, length)
  end
  return prefix
end

-- The names in lines that stay below the console's wrap, two spaces
-- apart; then the prompt and the line again, the cursor where it stood.
local LIST_GAP = "  "

local function list(names)
  local cursor_before = cursor
  move_to(#chars)
  local lines, line = {}, ""
  for _, name in ipairs(names) do
    if line ~= "" and #line + #LIST_GAP + #name >= WRAP_X then
      lines[#lines + 1] = line
      line = name
    else
      line = line == "" and name or line .. LIST_GAP .. name
    end
  end
  lines[#lines + 1] = line
  put("\n" .. concat(lines, "\n") .. "\n" .. prompt .. concat(chars))
  move_to(cursor_before)
end

-- Whether the action before was a completion that left several names.
local listing_due = false

local function complete()
  local names, partial = candidates()
  if not names or #names == 0 then
    return
  end
  local prefix = common_prefix(names)
  if #prefix > #partial then
    replace(cursor + 1, cursor, sub(prefix, #partial + 1))
    listing_due = #names > 1
  elseif listing_due and #names > 1 then
    list(names)
    listing_due = false
  else
    listing_due = #names > 1
  end
end

local function word_start()
  local at = cursor
  while at > 0 and find(chars[at], "%s") do
    at = at - 1
  end
  while at > 0 and not find(chars[at], "%s") do
    at = at - 1
  end
  return at
end

local ACTIONS = {
  left = function() move_to(cursor > 0 and cursor - 1 or 0) end,
  right = function() move_to(cursor < #chars and cursor + 1 or cursor) end,
  home = function() move_to(0) end,
  ["end"] = function() move_to(#chars) end,
  backspace = function()
    if cursor > 0 then
      replace(cursor, cursor, "")
    end
  end,
  delete = function()
    if cursor < #chars then
      replace(cursor + 1, cursor + 1, "")
    end
  end,
  kill_end = function() replace(cursor + 1, #chars, "") end,
  kill_start = function() replace(1, cursor, "") end,
  kill_word = function() replace(word_start() + 1, cursor, "") end,
  up = function() show_history(-1) end,
  down = function() show_history(1) end,
  complete = complete,
}

-- Acts on a one-character string (typed at the cursor) or the name of an
-- editing action; says whether it was one.
function line_editor.act(action)
  local edit = ACTIONS[action]
  if action ~= "complete" then
    listing_due = false
  end
  if edit then
    edit()
  elseif #action == 1 then
    replace(cursor + 1, cursor, action)
  else
    return false
  end
  return true
end

return line_editor
