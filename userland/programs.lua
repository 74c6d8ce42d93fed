-- Programs: a typed command, a program sent over the serial line or a
-- task's body, and the coroutines it makes. Preemption stays invisible to
-- them, os.exit ends the program rather than the system, and Ctrl+C stops
-- a running command where it stands.

local type, pairs, select, tonumber, pcall, xpcall, error, setmetatable, getmetatable =
  type, pairs, select, tonumber, pcall, xpcall, error, setmetatable, getmetatable
local pack, unpack = table.pack, table.unpack
local ceil, floor = math.ceil, math.floor
local low_bits = bit32.band
local getinfo, gethook, sethook, registry =
  debug.getinfo, debug.gethook, debug.sethook, debug.getregistry()
local setmaskhook = require("host").setmaskhook
local kernel = require("kernel")
local stands_in_lua = kernel.stands_in_lua
local report = require("report")
local flush, error_text = report.flush, report.error_text

-- Lua's own coroutine functions: programs get their own resume and wrap.
local lua_coroutine = {}
for name, f in pairs(coroutine) do
  lua_coroutine[name] = f
end
local lua_resume, lua_running, lua_yield =
  lua_coroutine.resume, lua_coroutine.running, lua_coroutine.yield

local programs = { coroutine = lua_coroutine }

-- The coroutines a program makes inherit their task's count hook, so the
-- hook may suspend one inside the program's own resume. That resume passes
-- the preemption up to the scheduler and resumes the coroutine again when
-- the task runs next, so a program sees only the yields it makes. A
-- coroutine suspended by the hook stands in a Lua function, one that
-- yielded in the C function yield; a thread that passed a preemption up is
-- marked in preempted with the coroutine it came from, so that where a
-- program stands can be found.
local preempted = setmetatable({}, { __mode = "k" })

-- The running thread gives up the processor as the hook would have it.
-- Where it cannot yield (in a sort comparator, on the main thread) it just
-- goes on.
local function pass_up(from)
  local thread = lua_coroutine.running()
  preempted[thread] = from
  pcall(lua_coroutine.yield)
  preempted[thread] = nil
end

-- The coroutine that a chain of passed-up preemptions started from.
local function innermost(co)
  while preempted[co] do
    co = preempted[co]
  end
  return co
end

programs.innermost = innermost

-- Whether co gave up the processor because the hook would have it, rather
-- than by a yield of its own.
local function came_back_preempted(co)
  return preempted[co] ~= nil or stands_in_lua(co)
end
programs.came_back_preempted = came_back_preempted

-- os.exit ends the running program, not the system: the innermost typed
-- command, or else the task it runs in. The request stands until the
-- command line or the scheduler takes it; every resume on the way gives up
-- its coroutine for good. Where yielding is impossible, the request travels
-- up as an error instead, raised again after any protected call that
-- caught it and carried out of SQLite by the binding (its registry field
-- below names the requests' metatable), so nothing the program runs after
-- os.exit, a COMMIT say, happens.
local exit_request
local EXIT_REQUEST = {}
registry[kernel.SQLITE_ENDING_ERRORS] = EXIT_REQUEST

local function raise_again()
  error(exit_request, 0)
end

-- Where yielding is impossible, the thread's next instruction after
-- whatever protected call caught the request (a pcall, load's reader, the
-- binding's callbacks) raises it again, until it leaves the thread. The
-- hook it replaces is kept, for a finalizer's request, which ends nothing.
local function end_program()
  local request = exit_request
  local thread = lua_coroutine.running()
  request.thread = thread
  pcall(lua_coroutine.yield)
  if request.hooked ~= thread then
    local _, _, slice = gethook(thread)
    request.hooked, request.slice = thread, slice
    sethook(thread, raise_again, "", 1)
  end
  error(request, 0)
end

-- Whether co came back to its resumer because its program is ending. The
-- resumer itself may be preempted before it lets co go, so the request
-- names the thread it ends.
local function exiting(co)
  return exit_request ~= nil and exit_request.thread == co
end
programs.exiting = exiting

-- A request that travels up as an error names the thread it travels in;
-- another program's protected calls, run while its resumer is preempted
-- before letting it go, are not its.
local function ending_here()
  return exiting(lua_coroutine.running())
end

-- What a program's protected call gave, unless its program is ending.
local function unless_exiting(...)
  if ending_here() then
    error(exit_request, 0)
  end
  return ...
end

-- Threads that Ctrl+C stops: from now on each raises its line at every
-- instruction, from a hook. An error raised in a hook runs xpcall's
-- handler with hooks off, where nothing could stop a handler that loops;
-- a stopping thread's handler is never run.
local stopping = setmetatable({}, { __mode = "k" })

local function stop_thread(thread, raise)
  stopping[thread] = true
  sethook(thread, raise, "", 1)
end
programs.stop_thread = stop_thread

-- The handler never sees an exit request nor a stop: xpcall gives it back
-- as it came.
function programs.xpcall(...)
  if select("#", ...) < 2 then
    error("bad argument #2 to 'xpcall' (value expected)", 2)
  end
  local f, handler = ...
  local function handle(value)
    if ending_here() or stopping[lua_running()] then
      return value
    end
    return handler(value)
  end
  return unless_exiting(xpcall(f, handle, select(3, ...)))
end

-- Codes as lua.c's: none or true is 0, false is 1, and a number is
-- truncated to an integer, of which exit keeps the low 32 bits, signed. A
-- number no integer holds (NaN, the infinities, 2^63 and beyond) converts
-- to the lowest integer on the host, whose low bits are 0.
local INTEGER_RANGE = 2 ^ 63
local LOW_BITS_RANGE, LOW_BITS_SIGN = 2 ^ 32, 2 ^ 31

local function exit_code(number)
  if number ~= number or number >= INTEGER_RANGE or number <= -INTEGER_RANGE then
    return 0
  end
  local code = low_bits(number < 0 and ceil(number) or floor(number))
  return code >= LOW_BITS_SIGN and code - LOW_BITS_RANGE or code
end

function programs.exit(code)
  if code == nil or code == true then
    code = 0
  elseif code == false then
    code = 1
  else
    local number = tonumber(code)
    if not number then
      error("bad argument #1 to 'exit' (number expected, got " .. type(code) .. ")", 2)
    end
    code = exit_code(number)
  end
  flush()
  exit_request = setmetatable({ code = code, outer = exit_request }, EXIT_REQUEST)
  end_program()
end

-- A finalizer runs wherever the collector happens to run, on any task: its
-- error or os.exit ends nothing. Its line waits until the scheduler can
-- show it, since the console may be the code it interrupted.
local finalizer_lines = {}

-- A nil value is a request the finalizer caught itself.
registry[kernel.FINALIZER_ERRORS] = function(value)
  if value == nil and exit_request and exit_request.hooked == lua_coroutine.running() then
    value = exit_request
  end
  local reason = type(value) == "string" and value or "no message"
  if getmetatable(value) == EXIT_REQUEST then
    reason = "exit status " .. value.code
    if value == exit_request then
      if value.hooked then
        sethook(value.hooked)
        if value.slice then
          setmaskhook(value.hooked, value.slice)
        end
      end
      exit_request = value.outer
    end
  end
  finalizer_lines[#finalizer_lines + 1] = "error in __gc metamethod (" .. reason .. ")"
end

-- The lines of finalizers that failed since the last call.
function programs.take_finalizer_lines()
  if finalizer_lines[1] == nil then
    return nil
  end
  local lines = finalizer_lines
  finalizer_lines = {}
  return lines
end

-- The command line or the scheduler has let the program's coroutine go:
-- the status the program asked to exit with.
local function take_exit()
  local code = exit_request.code
  exit_request = nil
  return code
end
programs.take_exit = take_exit

-- What resuming co gave, once it is the program's to see: a preemption is
-- passed up and co resumed again.
local function settle(co, ok, ...)
  if exiting(co) then
    end_program()
  end
  if ok and came_back_preempted(co) then
    pass_up(co)
    return settle(co, lua_resume(co))
  end
  return ok, ...
end

local function resume(co, ...)
  if type(co) ~= "thread" then
    error("bad argument #1 to 'resume' (coroutine expected)", 2)
  end
  return settle(co, lua_resume(co, ...))
end
programs.resume = resume

-- As Lua's: a string or number error gets the position of the call.
function programs.wrap(f)
  if type(f) ~= "function" then
    error("bad argument #1 to 'wrap' (function expected, got " .. type(f) .. ")", 2)
  end
  local co = lua_coroutine.create(f)
  return function(...)
    local results = pack(resume(co, ...))
    if not results[1] then
      error(results[2], 2)
    end
    return unpack(results, 2, results.n)
  end
end

-- The running command's coroutine, and once Ctrl+C has stopped it, true or
-- the line that says where it was.
local running, interrupted

-- A program from the serial line runs as lua.c runs a file: its top level
-- is the main thread, which cannot yield. A typed command's top level may
-- yield, to give up the processor until the next pass.
local main_thread

function programs.running_thread()
  local thread, main = lua_running()
  return thread, main or thread == main_thread
end

function programs.yield(...)
  if lua_running() == main_thread then
    error("attempt to yield from outside a coroutine", 0)
  end
  return lua_yield(...)
end

-- The system's own chunks, which the position of a program looks past.
local own_code = {}

function programs.own_code(sources)
  own_code = sources
end

-- Where a program stands: the first frame, from the top of its innermost
-- coroutine, that is not the system's own code.
local function position(thread)
  local level = 0
  while true do
    local info = getinfo(thread, level, "Sl")
    if not info then
      return nil
    end
    if info.currentline > 0 and not own_code[info.source] then
      return info.short_src .. ":" .. info.currentline
    end
    level = level + 1
  end
end

-- The line an interruption raises, in Lua's own form for an error raised
-- where thread stands, fixed the first time it is raised.
local function interrupt_line(thread)
  if interrupted == true then
    local where = position(thread)
    interrupted = where and where .. ": interrupted" or "interrupted"
  end
  return interrupted
end

local function stop_here()
  error(interrupt_line(lua_coroutine.running()), 0)
end

function programs.running()
  return running
end

-- Ctrl+C: the running command stops at its next chance.
function programs.interrupt()
  interrupted = interrupted or true
end

-- The command line starts again, with no command running.
function programs.forget()
  running, interrupted = nil, nil
end

-- The line to raise where the running thread could not yield, once Ctrl+C
-- has stopped the command it belongs to. From then on the thread raises it
-- at every instruction, so that a pcall around the loop, a sort's say,
-- cannot keep the command going between the slices.
function programs.overrun_line()
  local thread = lua_coroutine.running()
  if interrupted and (thread == running or lua_coroutine.status(running) == "normal") then
    local line = interrupt_line(thread)
    stop_thread(thread, stop_here)
    return line
  end
end

-- The command line's part while a command runs: take_interrupt looks for a
-- Ctrl+C among what waits, take_input takes what came meanwhile.
local take_interrupt, take_input

function programs.listen(interrupts, input)
  take_interrupt, take_input = interrupts, input
end

-- Runs a compiled command as a program in a coroutine of its own, made
-- here so that it inherits the keyboard task's count hook. Whenever it
-- yields, preempted or by its own coroutine.yield, the command line takes
-- the input that came, gives up the processor and resumes it in the next
-- pass, so a long command does not stop the others; after os.exit or
-- Ctrl+C it is let go. Gives how it ended, "done", "exit", "error" or
-- "interrupted", and the program's results, the code, the error value or
-- the line. A program as a file (as_file) has its top level as the main thread.
--
-- The coroutine's body is pcall itself, so that the program's top level
-- has no frame of the system's above it, as a main chunk under lua.c has
-- none, and its error is caught inside its own coroutine, which then ends
-- normally: a coroutine that dies of an error keeps the stack it failed
-- in, and with it what the program filled memory with, until the keyboard
-- task lets it go. Another task preempted in between could not have that
-- memory.
local function run(command, as_file)
  local program = lua_coroutine.create(pcall)
  local started = false
  local function resume_program()
    if started then
      return lua_resume(program)
    end
    started = true
    return lua_resume(program, command)
  end
  running, interrupted = program, nil
  main_thread = as_file and program or nil
  take_interrupt()
  -- What the program gave, kept once it is over: a preemption makes no
  -- table.
  local results
  local function over(ok, ...)
    if ok and lua_coroutine.status(program) == "suspended" and not exiting(program) then
      return false
    end
    results = pack(ok, ...)
    return true
  end
  while not interrupted do
    if over(resume_program()) then
      break
    end
    pass_up(program)
    take_input()
    take_interrupt()
  end
  local exited = exiting(program)
  if interrupted and not exited and lua_coroutine.status(program) == "suspended" then
    -- A coroutine that the count hook suspended shows no reliable frame, so
    -- the interrupt is raised where the program runs on: in its innermost
    -- coroutine, at its next instruction.
    stop_thread(innermost(program), stop_here)
    resume_program()
    -- Whatever the program asked for on its way out, it has ended.
    exit_request = nil
  end
  local stopped = interrupted
  running, interrupted, main_thread = nil, nil, nil
  -- A dead coroutine keeps its stack: let it go before reporting, so that
  -- what a command filled memory with can be collected first.
  program = nil
  if exited then
    return "exit", take_exit()
  elseif stopped then
    return "interrupted", stopped
  elseif not results[1] or not results[2] then
    return "error", results[results[1] and 3 or 2]
  end
  return "done", unpack(results, 3, results.n)
end
programs.run = run

-- An error value's text, found as a command: a __tostring that loops is
-- stopped by Ctrl+C like any command.
local function outcome_text(ending, value)
  if ending == "error" and type(value) ~= "string" and type(value) ~= "number" then
    local converted, text = run(function() return error_text(value) end)
    if converted == "done" or converted == "interrupted" then
      return text
    end
    return "(error object is a " .. type(value) .. " value)"
  end
  return value
end

-- The console's line for how a program ended; nil for nothing to say.
function programs.outcome_line(ending, value)
  if ending == "exit" then
    return value ~= 0 and "exit status " .. value or nil
  elseif ending == "error" or ending == "interrupted" then
    return outcome_text(ending, value)
  end
end

return programs
