-- Startup: require's search of the files after the embedded modules, and
-- the task that runs /init.lua.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
package.path = here .. "?.lua;" .. package.path
-- The host's own searchers, before the machine takes the second for its
-- modules.
local HOST_SEARCHERS = { table.unpack(package.searchers) }
local check = require("check")
local machine = require("machine")

local startup = machine.require("startup", {})

-- The host's package table as the main chunk leaves it: preload, the
-- embedded modules, then Lua's own searchers.
local function searching(embedded, loader)
  package.searchers = { HOST_SEARCHERS[1], false, table.unpack(HOST_SEARCHERS, 2) }
  startup.search_files(package, embedded, loader)
  for name in pairs({ embedded_one = true, startup_probe = true, startup_missing = true }) do
    package.loaded[name] = nil
  end
end

check.case("require: an embedded name is the loader's, any other the files'", function()
  local asked = {}
  searching({ embedded_one = true }, function(name)
    asked[#asked + 1] = name
    return { embedded = true }
  end)
  check.eq(package.path, "/lib/?.lua;/lib/?/init.lua;./?.lua")
  check.eq(require("embedded_one").embedded, true)
  -- A prefix of an embedded name is not that module.
  check.eq(pcall(require, "embedded"), false)
  check.eq(asked, { "embedded_one" })
end)

check.case("require: a module in the working directory", function()
  searching({}, function() error("no embedded module is asked for") end)
  local file = assert(io.open("startup_probe.lua", "w"))
  file:write("return { from = ... }\n")
  file:close()
  local ok, module = pcall(require, "startup_probe")
  os.remove("startup_probe.lua")
  check.eq(ok, true)
  check.eq(module.from, "startup_probe")
end)

check.case("require: a missing module's message names the files looked at, as lua5.2's", function()
  searching({}, function() end)
  local ok, message = pcall(require, "startup_missing")
  check.eq(ok, false)
  check.eq(message, "module 'startup_missing' not found:"
    .. "\n\tno field package.preload['startup_missing']"
    .. "\n\tno file '/lib/startup_missing.lua'"
    .. "\n\tno file '/lib/startup_missing/init.lua'"
    .. "\n\tno file './startup_missing.lua'")
end)

-- /init.lua in a table of files: open gives a file when the name is there,
-- load_file compiles its text as Lua's loadfile would.
local function files_with_init(text)
  local function open(path)
    if path == "/init.lua" and text then
      return { close = function() end }
    end
  end
  local function load_file(path)
    return load(text, "@" .. path)
  end
  return open, load_file
end

-- The tasks the body makes, run by a scheduler that has started: what each
-- task gave.
local function start(body)
  local added = {}
  local function add_task(func, name)
    added[#added + 1] = { func = func, name = name }
  end
  startup.start_init(add_task, body)
  check.eq(#added, 1, "one task before the scheduler starts")
  added[1].func()
  check.eq(#added, 2, "init is added once the scheduler runs")
  check.eq(added[2].name, "init")
  return pcall(added[2].func)
end

check.case("init: no /init.lua, no task", function()
  check.eq(startup.init_body(files_with_init(nil)), nil)
end)

check.case("init: /init.lua runs in the task", function()
  _G.startup_ran = nil
  check.eq(start(startup.init_body(files_with_init("startup_ran = ... or true return 7"))), true)
  check.eq(_G.startup_ran, true)
  _G.startup_ran = nil
end)

check.case("init: an error or a syntax error is the task's one line", function()
  local cases = {
    { "error('boom')", "/init.lua:1: boom" },
    { "x = = 1", "/init.lua:1: unexpected symbol near '='" },
  }
  for _, case in ipairs(cases) do
    local ok, message = start(startup.init_body(files_with_init(case[1])))
    check.eq(ok, false, case[1])
    check.eq(message, case[2], case[1])
  end
end)

-- The whole system booted with /init.lua among its files: the host's io.open
-- and loadfile stand in for the files' (the chunk runs in these globals).
local COUNTS_PER_TICK = 10
local INTERRUPT = "\3"

local function boot_with_init(text)
  local host_open, host_loadfile = io.open, loadfile
  local open, load_file = files_with_init(text)
  io.open = function(path, ...)
    return open(path) or host_open(path, ...)
  end
  loadfile = function(path, ...)
    if path == "/init.lua" then
      return load_file(path)
    end
    return host_loadfile(path, ...)
  end
  -- Time is work, as on the kernel, so that a loop lets the clock move.
  local m = machine.boot({ counts_per_tick = COUNTS_PER_TICK })
  io.open, loadfile = host_open, host_loadfile
  -- For init to press Ctrl+C on the serial line itself.
  function press_interrupt()
    m.serial_waiting = m.serial_waiting .. INTERRUPT
  end
  m:run(1)
  m:run_for(50)
  return m
end

local function init_running(m)
  for _, task in ipairs(m:tasks()) do
    if task.name == "init" then
      return true
    end
  end
  return false
end

-- What /init.lua does, and the line it leaves on the console (nil for
-- none). The prompt stands before it: the command line comes up first.
local INIT_CASES = {
  { "print('from init')", "> from init\n" },
  { "error('boom')", "> /init.lua:1: boom\n" },
  { "x = = 1", "> /init.lua:1: unexpected symbol near '='\n" },
  { "os.exit(3)", "> exit status 3\n" },
  { "os.exit(0)", nil },
}

check.case("init: whatever /init.lua does, one line at most, and the console comes up", function()
  for _, case in ipairs(INIT_CASES) do
    local code, line = case[1], case[2]
    local m = boot_with_init(code)
    check.eq(init_running(m), false, code .. ": init has ended")
    check.eq(m:lines(), line and { line, "" } or { "> " }, code .. ": after init")
    m:send("1+1\r")
    local lines = m:lines()
    check.eq({ lines[#lines - 1], lines[#lines] }, { "2\n", "> " }, code .. ": a command answers")
  end
end)

-- A loop that the count hook preempts, one that yields, and one inside a
-- coroutine of its own; Ctrl+C with no command running stops each, and
-- only init.
local LOOPS = {
  "while true do end",
  "while true do coroutine.yield() end",
  "coroutine.wrap(function() while true do end end)()",
}

check.case("init: a loop leaves the console up, and Ctrl+C stops it", function()
  for _, loop in ipairs(LOOPS) do
    local m = boot_with_init(loop)
    m:send("1+1\r")
    check.eq(m:lines(), { "> 1+1\n", "2\n", "> " }, loop .. ": while init runs")
    check.eq(init_running(m), true, loop .. ": init runs on")
    m:send(INTERRUPT)
    check.eq(init_running(m), false, loop .. ": init stopped")
    check.eq(m:lines(), { "> 1+1\n", "2\n", "> init: interrupted\n", "" }, loop .. ": one line")
    check.eq(#m:tasks(), 5, loop .. ": the system's tasks go on")
  end
end)

check.case("init: Ctrl+C stops a loop that holds the processor, and the console comes up", function()
  local m = boot_with_init("press_interrupt() table.sort({ 3, 2, 1 }, function() while true do end end)")
  check.eq(init_running(m), false, "init stopped")
  m:send("1+1\r")
  local lines = m:lines()
  check.eq({ lines[#lines - 1], lines[#lines] }, { "2\n", "> " }, "a command answers")
  check.truthy(m:text():find("init: interrupted\n", 1, true), m:text())
end)

check.run()
