-- The command line: each line typed on the keyboard or sent over the serial
-- line is run as Lua. Keys and bytes that come while a command runs wait
-- their turn, and Ctrl+C from either side stops the command. Raw mode on
-- the serial line is for tools: it runs a whole program file and frames
-- its output.

local pcall, load, rawget, rawset, tostring, select, type, error =
  pcall, load, rawget, rawset, tostring, select, type, error
local format, sub, byte, find, gsub =
  string.format, string.sub, string.byte, string.find, string.gsub
local concat, remove, pack = table.concat, table.remove, table.pack
local LUA_VERSION = _VERSION
local host = require("host")
local kernel = require("kernel")
local keyboard = require("keyboard")
local serial_keys = require("serial_keys")
local line_editor = require("line_editor")
local console = require("console")
local display = require("display")
local programs = require("programs")
local report = require("report")
local environment = require("environment")
local tasks = require("tasks")
local demo = require("demo")

local get_keyboard_interrupt = host.get_keyboard_interrupt
local serial_read, serial_write = kernel.serial_read, kernel.serial_write
local take_noted_interrupt, tend_reserve = kernel.take_interrupt, kernel.tend_reserve
local key_action, serial_action, serial_keys_reset = keyboard.action, serial_keys.action, serial_keys.reset
local edit, take_line, clear_line, line_is_empty, line_text, remember, set_prompt =
  line_editor.act, line_editor.take, line_editor.clear, line_editor.is_empty, line_editor.text,
  line_editor.remember, line_editor.set_prompt
local show, wipe, screen_line, line_started =
  console.show, console.wipe, console.screen_line, console.line_started
local page_up, page_down, to_bottom = console.page_up, console.page_down, console.to_bottom
local set_mirror, for_terminal = console.set_mirror, console.for_terminal
local toggle_border = display.toggle_border
local put, flush, error_text, report_line = report.put, report.flush, report.error_text, report.line
local snapshot, restore = environment.snapshot, environment.restore
local wait, current_task, task_interrupt_line, stop_holder =
  tasks.wait, tasks.current, tasks.interrupt_line, tasks.stop_holder
local run_program, outcome_line, running, interrupt, overrun_line, forget =
  programs.run, programs.outcome_line, programs.running, programs.interrupt,
  programs.overrun_line, programs.forget

local shell = {}

-- The bytes that frame raw mode (below); when they are data, they follow a
-- DLE. In the program's output, standard error's bytes stand between SO
-- and SI.
local RAW_START, RAW_END, INTERRUPT, PROGRAM_END, DLE = 1, 2, 3, 4, 0x10
local LF = byte("\n")
local RAW_FRAMING = "[\1\2\3\4\16]"
local RAW_FRAMING_OR_NAME_END = "[\1\2\3\4\16\n]"
local OUTPUT_FRAMING = "[\1\2\3\4\14\15\16]"
local ERROR_START, ERROR_END = "\14", "\15"

-- A tool turns each "\r\n" back into "\n", so every "\n" of the program's
-- own comes as "\r\n", after a "\r" of its own too.
local function for_tool(text)
  return (gsub(gsub(text, OUTPUT_FRAMING, "\16%0"), "\n", "\r\n"))
end

-- The mirror while a program from the serial line runs: the output of the
-- keyboard task, which runs the program, and of the tasks the program
-- started goes to the tool; the rest only to the screen.
local function program_output(program)
  return function(text, is_error)
    local task = current_task()
    if not task or rawget(task, "program") ~= program then
      return nil
    elseif is_error then
      return ERROR_START .. for_tool(text) .. ERROR_END
    end
    return for_tool(text)
  end
end

-- Keys and serial bytes are taken from the kernel while a command runs too,
-- and wait here in order until the command line is free: at most
-- TYPE_AHEAD actions of keys, and about SERIAL_AHEAD bytes of the serial
-- line, which is read in pieces.
local TYPE_AHEAD = 1024
local SERIAL_AHEAD = 16384
local keys_waiting = {}

-- Serial input not yet taken: the text and the position of its next byte.
-- The position moves past a byte before the byte acts, so that input that
-- arrives while it acts (a program that runs) goes in behind.
local serial_input, serial_pos = "", 1

-- Whether a 0x03 came among serial bytes dropped beyond SERIAL_AHEAD.
local dropped_interrupt = false

-- Raw mode, for tools on the serial line: the host sends a name line, a
-- program and 0x04; the system answers "OK", runs it, and frames the
-- outcome between two 0x04 before its ready sign ">". While the name is
-- collected, raw.name is nil.
local RAW_READY = ">"
local raw

-- Page Up and Down move through the console's lines. On the keyboard,
-- Shift+Page Up and Down do it at once, even while a command runs.
local PAGE_MOVES = { page_up = page_up, page_down = page_down,
                     scroll_up = page_up, scroll_down = page_down }

local function key_waits(action)
  if action == "scroll_up" or action == "scroll_down" then
    PAGE_MOVES[action]()
  elseif action and #keys_waiting < TYPE_AHEAD then
    keys_waiting[#keys_waiting + 1] = action
  end
end

-- Says whether the serial line brought anything.
local function take_input()
  local scancodes = get_keyboard_interrupt()
  for i = 1, #scancodes do
    key_waits(key_action(byte(scancodes, i)))
  end
  if #serial_input - serial_pos >= SERIAL_AHEAD then
    -- A terminal's bytes beyond what waits while a command runs are
    -- dropped, as keys beyond the type-ahead are, so that a 0x03 among
    -- them still stops the command. A tool's, in raw mode, are held back.
    if not raw and running() and find(serial_read(), "\3", 1, true) then
      dropped_interrupt = true
    end
    return false
  end
  local bytes = serial_read()
  if bytes == "" then
    return false
  end
  serial_input = sub(serial_input, serial_pos) .. bytes
  serial_pos = 1
  return true
end

-- The first 0x03 the serial line holds; in raw mode one that is not data.
local function serial_interrupt()
  if not raw then
    return find(serial_input, "\3", serial_pos, true)
  end
  local at = serial_pos
  while true do
    at = find(serial_input, "[\3\16]", at)
    if not at or byte(serial_input, at) == INTERRUPT then
      return at
    end
    at = at + 2
  end
end

-- Takes the first Ctrl+C waiting, from either side; the keys before it
-- still wait their turn. The kernel notes a keyboard Ctrl+C as it comes, so
-- it is seen even behind a full type-ahead; its key, where it waits, goes
-- with it.
local function interrupt_taken()
  local noted = take_noted_interrupt() or dropped_interrupt
  dropped_interrupt = false
  for i = 1, #keys_waiting do
    if keys_waiting[i] == "interrupt" then
      remove(keys_waiting, i)
      return true
    end
  end
  local at = serial_interrupt()
  if at then
    serial_input = sub(serial_input, 1, at - 1) .. sub(serial_input, at + 1)
    return true
  end
  return noted
end

-- While a command runs, a Ctrl+C stops it.
local function take_interrupt()
  if interrupt_taken() then
    interrupt()
  end
end

-- The kernel calls this at the end of each time slice in which a thread
-- could not yield (a loop in a sort comparator, say), so the keys are still
-- taken and Ctrl+C still stops the command: the line it gives is raised
-- there as an error. It stays raised at every such slice, and the command
-- is let go at its next yield, so a pcall cannot keep it alive. With no
-- command running, Ctrl+C stops the task in the slice the same way.
function shell.slice_overrun()
  take_input()
  local interrupted = interrupt_taken()
  if interrupted and running() then
    interrupt()
  end
  -- In a program's task that holds the processor, a Ctrl+C stops the task
  -- as well, even while a command waits to run on: nothing else runs until
  -- that task gives the processor up.
  return running() and overrun_line() or task_interrupt_line(interrupted)
end

programs.listen(take_interrupt, take_input)

-- The environment as the system made it, which every program starts from
-- and Ctrl+D gives back.
local standard_environment

function shell.keep_standard_environment()
  standard_environment = snapshot()
end

-- The system's name and version, which the serial line shows once the
-- command line takes input.
local VERSION = "0.1"
local BANNER = "Quillbase " .. VERSION .. " on " .. LUA_VERSION

-- The prompts: one that starts a command, one that goes on with a chunk
-- not yet complete.
local PROMPT, CONTINUATION_PROMPT = "> ", ">> "

-- The lines typed so far of a chunk not yet complete; else nil.
local pending

function shell.prompt()
  return pending and CONTINUATION_PROMPT or PROMPT
end

-- The editor is told the prompt too, to show it again after a listing.
local function show_prompt()
  local prompt = shell.prompt()
  set_prompt(prompt)
  put(prompt)
end

-- A chunk that fails only because it ends too soon: lua.c's test.
local function incomplete(message)
  return sub(message, -5) == "<eof>"
end

-- As Lua 5.3's interpreter: a first line that compiles as "return" and
-- the line is an expression, whose values are shown. The values pass
-- through a function so that the line's own call is no tail call, which
-- would take the command's position out of its error messages. The chunk
-- is named after its text, so that messages cite what was typed.
local function compile(text)
  if not pending and load("return " .. text, text) then
    return load("return (function(...) return ... end)(" .. text .. ")", text)
  end
  return load(text, text)
end

-- The values a command gave, shown as tostring makes them, separated by
-- tabs. The system's own tostring, run as a command: a program that
-- replaced the global cannot change it, and a __tostring that loops is
-- stopped by Ctrl+C. One that fails is reported as the command's error.
local function values_text(values)
  local texts = {}
  for i = 1, values.n do
    local text = tostring(values[i])
    local kind = type(text)
    if kind ~= "string" and kind ~= "number" then
      error("'__tostring' must return a string", 0)
    end
    texts[i] = text
  end
  return concat(texts, "\t")
end

local function show_values(...)
  if select("#", ...) == 0 then
    return
  end
  local values = pack(...)
  local ending, text = run_program(function() return values_text(values) end)
  if ending == "done" then
    put(text .. "\n")
    return
  end
  local line = outcome_line(ending, text)
  if line then
    report_line(line)
  end
end

-- After a program that did not run to its end, a transaction it left open
-- on db is rolled back. The rollback runs as a program too, since it runs
-- the hooks a program may have set on db.
local ROLLED_BACK = "db: the transaction the program left open was rolled back"
local roll_back_left_open = demo.roll_back_left_open

local function close_transaction(ending)
  if ending == "done" then
    return
  end
  local ended, rolled_back = run_program(roll_back_left_open)
  if ended == "done" and rolled_back then
    report_line(ROLLED_BACK)
  end
end

local function show_outcome(ending, ...)
  tend_reserve()
  if ending == "done" then
    show_values(...)
    return
  end
  local line = outcome_line(ending, ...)
  if line then
    report_line(line)
  end
  close_transaction(ending)
end

-- Enter: the line typed since the last one is a line of the command. The
-- line is kept apart from the console, so that neither the wrap nor output
-- standing on the console's line changes a command. A line that leaves its
-- chunk incomplete waits for the next. The kernel's memory reserve is
-- tended on either side of a command, where no program runs: a command that
-- filled the heap is reported from the reserve, and the next command after
-- memory came back takes the reserve again.
local function run_command()
  local line = take_line()
  put("\n")
  tend_reserve()
  local chunk = pending and pending .. "\n" .. line or line
  -- "=expr" is "return expr", as in Lua 5.2's interpreter.
  local text = sub(chunk, 1, 1) == "=" and "return " .. sub(chunk, 2) or chunk
  local command, message = compile(text .. "\n")
  if not command and incomplete(message) then
    pending = chunk
    show_prompt()
    return
  end
  pending = nil
  remember(chunk)
  if command then
    show_outcome(run_program(command))
  else
    report_line(message)
  end
  show_prompt()
end

-- What else Ctrl+C stops when no command runs; the main chunk says.
local stop_tasks = function() end

function shell.on_interrupt(stop)
  stop_tasks = stop
end

-- Ctrl+C with no command running: a pending chunk is given up, and the
-- command line starts again.
local function abandon_chunk()
  if not pending then
    return
  end
  pending = nil
  clear_line()
  put("\n")
  show_prompt()
end

local function raw_restart()
  raw = { parts = {}, escaped = false }
end

local function raw_enter()
  raw_restart()
  serial_keys_reset()
  set_mirror(nil)
  serial_write("raw\r\n" .. RAW_READY)
end

-- Back in line mode with an empty command line, at a prompt on both.
local function raw_leave()
  raw = nil
  if not line_is_empty() then
    show("\n" .. shell.prompt())
  end
  clear_line()
  set_mirror(for_terminal)
  serial_write("\r\n" .. shell.prompt())
end

-- As lua.c reads a file: a first line starting with # is skipped, its
-- newline kept so that line numbers stay right. The program runs in the
-- standard environment, and the typed commands get theirs back after it.
local function run_raw_program(name, source)
  raw_restart()
  serial_write("OK")
  screen_line("running " .. name .. " from the serial line")
  local commands_environment = snapshot()
  restore(standard_environment)
  local command, message = load((gsub(source, "^#[^\n]*", "")), "@" .. name)
  local ending, value = "error", message
  if command then
    local runner = current_task() or {}
    local program = {}
    rawset(runner, "program", program)
    set_mirror(program_output(program))
    ending, value = run_program(command, true)
    tend_reserve()
    flush()
    set_mirror(nil)
    rawset(runner, "program", nil)
  end
  local line = outcome_line(ending, value)
  close_transaction(ending)
  -- The standard tables first: the commands' snapshot holds only the
  -- tables their globals reached.
  restore(standard_environment)
  restore(commands_environment)
  local outcome
  if ending == "done" or ending == "exit" then
    outcome = format("exit %d", ending == "exit" and value or 0)
  else
    outcome = "error " .. line
  end
  serial_write("\4" .. for_tool(outcome) .. "\4" .. RAW_READY)
  if line then
    report_line(line)
  end
  -- The screen's command line, with what was typed on it so far.
  show(shell.prompt() .. line_text())
end

local function raw_unescaped(b)
  if b == DLE then
    raw.escaped = true
  elseif b == LF then
    raw.name = gsub(concat(raw.parts), "\r$", "")
    raw.parts = {}
  elseif b == RAW_START then
    raw_enter()
  elseif b == RAW_END then
    raw_leave()
  elseif b == INTERRUPT then
    raw_restart()
    serial_write(RAW_READY)
  elseif b == PROGRAM_END then
    local name, source = raw.name, concat(raw.parts)
    if not name then
      name, source = source, ""
    end
    run_raw_program(name, source)
  end
end

-- Collects as much of the program as the input holds, up to the next byte
-- that frames it.
local function raw_take()
  local parts = raw.parts
  if raw.escaped then
    raw.escaped = false
    parts[#parts + 1] = sub(serial_input, serial_pos, serial_pos)
    serial_pos = serial_pos + 1
    return
  end
  local framing = raw.name and RAW_FRAMING or RAW_FRAMING_OR_NAME_END
  local at = find(serial_input, framing, serial_pos) or #serial_input + 1
  parts[#parts + 1] = sub(serial_input, serial_pos, at - 1)
  serial_pos = at + 1
  if at <= #serial_input then
    raw_unescaped(byte(serial_input, at))
  end
end

-- Ctrl+D on an empty command line: the typed commands start again from the
-- standard environment. Tasks, files and the database stay as they are.
local FRESH_LINE = "fresh environment: the globals and libraries as at start"

local function fresh_environment()
  if not line_is_empty() or pending then
    return
  end
  restore(standard_environment)
  if line_started() then
    put("\n")
  end
  report_line(FRESH_LINE)
  show_prompt()
end

-- What a key press or a byte from the serial line asks of the command line:
-- a one-character string types it, a longer one names an action. Ctrl+C
-- with no command running gives up a pending chunk and stops the
-- program's task that holds the processor, if one does, or else what the
-- main chunk asked it to (startup's init). Any key but the page moves
-- brings the console back to its bottom.
local function take(action)
  if PAGE_MOVES[action] then
    PAGE_MOVES[action]()
    return
  end
  to_bottom()
  if action == "enter" then
    run_command()
  elseif action == "wipe" then
    wipe()
    clear_line()
    show_prompt()
  elseif action == "interrupt" then
    abandon_chunk()
    stop_holder()
    stop_tasks()
  elseif action == "border" then
    toggle_border()
  elseif action == "raw" then
    raw_enter()
  elseif action == "fresh" then
    fresh_environment()
  else
    -- Typed characters and editing, echoed through standard output,
    -- flushed at once, like any output.
    edit(action)
  end
end

local function serial_key(b)
  local action = serial_action(b)
  if action then
    take(action)
  end
end

-- The command line takes what waits, keys first, unless a command runs:
-- then it all waits for the command's end.
local function serve()
  while not running() do
    -- A Ctrl+C noted with no command to stop is its key's alone.
    take_noted_interrupt()
    dropped_interrupt = false
    if #keys_waiting > 0 then
      take(remove(keys_waiting, 1))
    elseif serial_pos <= #serial_input then
      if raw then
        raw_take()
      else
        serial_pos = serial_pos + 1
        serial_key(byte(serial_input, serial_pos - 1))
      end
    else
      return
    end
  end
end

function shell.key_pressed(scancode_)
  key_waits(key_action(scancode_))
  serve()
end

-- The keyboard task. While the serial line brings bytes (a program sent in raw
-- mode), the keyboard task comes back in the next pass rather than in 5
-- ticks, so that the kernel's buffer never holds the line back for long.
-- Should the keyboard task's own code ever fail, the command line starts
-- again on an empty line and says why once; a failure that comes back the
-- same at once is not said again.
local function keyboard_loop()
  while true do
    local streaming = take_input()
    serve()
    wait(streaming and 0 or 5)
  end
end

-- Start-up: the serial line's banner says that the command line takes
-- input; what came before it waits in the kernel's ring and runs now.
function shell.task()
  serial_write(BANNER .. "\r\n")
  show_prompt()
  local last_failure
  while true do
    local _, err = pcall(keyboard_loop)
    forget()
    clear_line()
    pending = nil
    tend_reserve()
    local shown, failure = pcall(error_text, err)
    if not shown then
      failure = err
    end
    if failure ~= last_failure then
      if line_started() then
        pcall(put, "\n")
      end
      report_line(failure)
      pcall(show_prompt)
    end
    last_failure = failure
    wait(5)
  end
end

return shell
