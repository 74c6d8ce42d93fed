-- The scheduler: task order and names, passes, waits, ends and failures.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- Taken before any boot.
local before = {}
for name in pairs(_G) do
  before[name] = true
end

-- Programs that run their work in coroutines. Each runs here first, on
-- Lua's own coroutines without a hook, and later in a task whose time slice
-- is 100 instructions, which ends many times inside its coroutines.
local function busy()
  local sum = 0
  for i = 1, 500 do
    sum = sum + i
  end
  return sum
end

local PROGRAMS = {
  { "a generator hands out what it yields", [[
    local function numbers()
      return coroutine.wrap(function()
        for i = 1, 3 do busy() coroutine.yield(i) end
      end)
    end
    local looped = {}
    for n in numbers() do looped[#looped + 1] = n end
    local gen = numbers()
    return gen(), gen(), gen(), looped ]] },
  { "a long wrapped body returns its results", [[
    return coroutine.wrap(function(a, b) busy() busy() return a + b, "done", nil end)(40, 2) ]] },
  { "values and nils pass through resume and yield", [[
    local co = coroutine.create(function(a, b)
      busy()
      local c = coroutine.yield(a + b, nil)
      busy()
      local d, e = coroutine.yield(c * 2)
      busy()
      return d, e, nil
    end)
    return table.pack(coroutine.resume(co, 1, 2)), table.pack(coroutine.resume(co, 5)),
      table.pack(coroutine.resume(co, "x", nil)), table.pack(coroutine.resume(co)) ]] },
  { "nested coroutines", [[
    local function numbers(n)
      return coroutine.wrap(function() for i = 1, n do busy() coroutine.yield(i) end end)
    end
    local tens = coroutine.wrap(function()
      local inner = numbers(3)
      for _ = 1, 3 do busy() coroutine.yield(inner() * 10) end
    end)
    return tens(), tens(), tens() ]] },
  { "status and running see only the program's own coroutines", [[
    local outer = coroutine.running()
    local co
    co = coroutine.create(function()
      busy()
      coroutine.yield(coroutine.status(co), coroutine.running() == co, coroutine.status(outer))
      busy()
    end)
    local before = coroutine.status(co)
    local _, inside, is_running, outer_status = coroutine.resume(co)
    local between = coroutine.status(co)
    coroutine.resume(co)
    return before, inside, is_running, outer_status, between, coroutine.status(co) ]] },
  { "errors come out of wrap as from Lua's own", [[
    local function failure(f)
      local ok, err = pcall(function() local r = f() return r end)
      return err
    end
    local shared = {}
    local done = coroutine.wrap(function() busy() end)
    done()
    return failure(coroutine.wrap(function() busy() error("boom") end)),
      failure(coroutine.wrap(function() busy() error(42) end)),
      failure(coroutine.wrap(function() busy() error(shared) end)) == shared,
      failure(done),
      select(2, pcall(function() coroutine.wrap(5) end)),
      select(2, pcall(function() coroutine.resume(5) end)),
      select(2, coroutine.resume(coroutine.create(function() busy() error("inner") end))) ]] },
  { "a yield through pcall inside the coroutine", [[
    local co = coroutine.wrap(function()
      local ok, v = pcall(function() busy() return coroutine.yield("from pcall") end)
      busy()
      return ok, v
    end)
    return co(), co("back") ]] },
  -- The task cannot yield inside the comparator, so each preemption of the
  -- comparator's coroutine is resumed at once and the sort runs through in
  -- one pass; the count may still end the task's slice after it.
  { "a coroutine inside a sort comparator", [[
    local t = { 5, 3, 1, 4, 2 }
    table.sort(t, function(a, b)
      sorted_in[pass_now()] = true
      return coroutine.wrap(function() busy() return a < b end)()
    end)
    return table.concat(t, " ") ]], sorts_in_one_pass = true },
}

-- A sort's comparator notes each pass it runs in: the machine's count of them.
local pass_now = function() return 0 end
local program_env = setmetatable({ busy = busy, sorted_in = {} }, { __index = _G })
program_env.pass_now = function() return pass_now() end
for _, program in ipairs(PROGRAMS) do
  program.run = assert(load(program[2], "=program", "t", program_env))
  program.expected = table.pack(pcall(program.run))
end

-- One field of every task record, in list order.
local function each_task(m, field)
  local list = {}
  for i, task in ipairs(m:tasks()) do
    list[i] = task[field]
  end
  return list
end

check.case("boot makes the five tasks in order, runs none, and the first pass runs all", function()
  local m = machine.boot()
  check.eq(each_task(m, "name"), { "keyboard", "display", "red_rect", "green_rect", "blue_rect" }, "tasks")
  for _, task in ipairs(m:tasks()) do
    check.eq(coroutine.status(task.co), "suspended", task.name)
    check.eq(task.wait_until, 0, task.name .. " wait_until")
    check.eq(m.hooks[task.co], 1000, task.name .. " maskcount")
  end
  check.eq(m.frames, 0, "frames before the first pass")
  m.ticks = 1000
  m:run(1)
  -- Drawing takes more than one time slice, so only the keyboard is
  -- already asleep; the others were preempted on the way.
  check.eq(each_task(m, "wait_until"), { 1005, 0, 0, 0, 0 }, "wake-up ticks after the first pass")
  for _, task in ipairs(m:tasks()) do
    check.truthy(debug.getinfo(task.co, 0, "S"), task.name .. " has started")
  end
  check.eq(m.frames, 0, "frames after the first pass")
  m:run_frames()
  -- The hook may preempt the display between its swap and its wait.
  local display = m:tasks()[2]
  if display.wait_until == 0 then
    m:run_until(function() return display.wait_until ~= 0 end)
  end
  check.eq(each_task(m, "wait_until"), { 1005, 1010, 1005, 1005, 1005 },
           "wake-up ticks after the first frame")
  -- Only the pass that put the display to sleep halts, until the others wake.
  for i = 1, #m.passes - 1 do
    check.eq(m.passes[i].halted, false, "pass " .. i .. " halts while the display draws")
  end
  check.eq(m.passes[#m.passes].woke, 1005, "the last pass halts until")
end)

check.case("the chunk makes global only what commands and the kernel call", function()
  local expected = { "timer_ticks", "taskadd", "open", "read", "write", "lseek", "hline",
                     "vline", "rectangle", "drawchar", "drawtext", "key_pressed", "fib", "db",
                     "db_test", "store_open" }
  machine.boot()
  local added = {}
  for name in pairs(_G) do
    if not before[name] and not machine.STUBS[name] then
      added[#added + 1] = name
    end
  end
  table.sort(added)
  table.sort(expected)
  check.eq(added, expected, "new globals")
end)

check.case("the kernel's line about a missing battery clock is the console's first", function()
  local note = "clock: no battery clock answers; the time starts at 1970-01-01 00:00:00 UTC"
  local m = machine.start({ clock_note = note })
  check.eq(m:lines(), { note .. "\n", "> " }, "with the note")
  m = machine.start()
  check.eq(m:lines(), { "> " }, "without")
end)

check.case("the kernel's line about the disk follows the clock's; the store opens through lsqlite3", function()
  local clock = "clock: no battery clock answers; the time starts at 1970-01-01 00:00:00 UTC"
  local store = "store: no disk; files live in memory"
  local m = machine.start({ clock_note = clock, store_note = store })
  check.eq(m:lines(), { clock .. "\n", store .. "\n", "> " }, "both lines, then the prompt")
  check.eq({ store_open() }, { nil, store }, "opening without a store")
  check.eq(m.store_opener, require("lsqlite3").open, "the opener")
end)

-- Boots and runs until the first frame is shown and every task sleeps;
-- on_tick, if given, is the machine's, called at each tick a halt passes.
local function asleep_after_a_frame(on_tick)
  local m = machine.boot()
  m.on_tick = on_tick
  m:run_frames()
  if not m.passes[#m.passes].halted then
    m:run_until(function() return m.passes[#m.passes].halted end)
  end
  return m
end

check.case("with every task asleep the scheduler halts until the earliest wake-up", function()
  local m = asleep_after_a_frame()
  local drawn = #m.passes
  check.eq(m.passes[drawn].woke, 5, "the keyboard and the squares wake at 5: the halt ends there")
  m:run(1)
  check.eq(m.passes[drawn + 1].ticks, 5, "the next pass")
  m:run_until(function() return m.passes[#m.passes].halted end)
  check.eq(m.passes[#m.passes].woke, 10, "then the halt lasts until the display's tick")
  check.eq(m.frames, 1, "the display is not due before 10")
  for i = drawn + 1, #m.passes - 1 do
    check.eq(m.passes[i].ticks, 5, "pass " .. i .. " runs the tasks due at 5")
  end
end)

-- Input that comes while the scheduler halts, what shows it was taken, and
-- the console's last line after.
local INPUT_DURING_HALT = {
  { "a key", function(m) m:press(table.unpack(machine.scancodes("x"))) end,
    function(m) return #m.queue == 0 end, "> x" },
  { "serial bytes", function(m) m.serial_waiting = "x" end,
    function(m) return m.serial_waiting == "" end, "> x" },
  { "Ctrl+C", function(m) m:press(0x1D, 0x2E, 0x2E + 0x80, 0x1D + 0x80) end,
    function(m) return #m.queue == 0 and not m.interrupt_noted end, "> " },
}

check.case("input ends the halt, and the keyboard task takes it in the next pass", function()
  for _, case in ipairs(INPUT_DURING_HALT) do
    local name, deliver, taken, line = case[1], case[2], case[3], case[4]
    local m = asleep_after_a_frame(function(m, ticks)
      if ticks == 3 then
        deliver(m)
      end
    end)
    check.eq(m.passes[#m.passes].woke, 3, name .. ": the halt ends at its tick, before 5")
    m:run(1)
    check.eq(m.passes[#m.passes].ticks, 3, name .. ": the next pass")
    check.truthy(taken(m), name .. " taken in that pass")
    m:run_for(10)
    check.eq(m:lines()[#m:lines()], line, name .. ": the console after")
  end
end)

check.case("unnamed tasks are task_5, task_6, with the given or default count", function()
  local m = machine.boot()
  local first = taskadd(function() end)
  local second = taskadd(function() end, nil, 50)
  local named = taskadd(function() end, "mine", false)
  check.eq({ first.name, second.name, named.name }, { "task_5", "task_6", "mine" }, "names")
  check.eq({ m.hooks[first.co], m.hooks[second.co], m.hooks[named.co] }, { 1000, 50, 1000 }, "counts")
  check.eq(first.wait_until, 0, "wait_until")
  check.truthy(not pcall(taskadd, 42), "taskadd of a number fails")
  check.eq(#m:tasks(), 8, "a failed taskadd adds nothing")
end)

check.case("a task added by a command runs in the same pass", function()
  local m = machine.start()
  local marks = m:marks()
  m:type('t=taskadd(function() mark("task") end) mark("command")\n')
  check.truthy(marks.command, "the command ran")
  check.eq(marks.task.pass, marks.command.pass, "pass of the new task")
  check.eq(coroutine.status(t.co), "dead", "the new task ends")
end)

check.case("a task that returns dies silently and leaves the list", function()
  local m = machine.boot()
  local runs = 0
  local task = taskadd(function() runs = runs + 1 end, "once")
  m:run(3)
  check.eq(runs, 1, "runs")
  check.eq(coroutine.status(task.co), "dead", "status")
  check.eq(#m:tasks(), 5, "no longer listed")
  check.eq(m:text(), "> ", "console")
end)

check.case("a thousand finished tasks leave the list to the live ones", function()
  local m = machine.start()
  m:type("for i = 1, 1000 do taskadd(function() end) end\n")
  m:run(2)
  check.eq(#m:tasks(), 5, "the system's tasks alone")
  m:type("t = taskadd(function() end) print(t.name)\n")
  check.eq(m:lines()[3], "task_1005\n", "names go on counting")
end)

check.case("a failing task prints once and the others go on", function()
  local m = machine.boot()
  taskadd(function() error("boom", 0) end, "bad")
  local after = 0
  taskadd(function() while true do after = after + 1; coroutine.yield() end end, "after")
  m:run(3)
  check.eq(m:lines(), { "> boom\n", "" }, "console")
  check.eq(after, 3, "passes of the task after it")
end)

check.case("wait(0) wakes in the next pass; wait counts from the pass's start", function()
  local m = machine.start()
  local seen = {}
  taskadd(function()
    while true do
      seen[#seen + 1] = timer_ticks
      m.ticks = m.ticks + 7   -- work that takes time
      coroutine.yield()       -- as the count hook would
    end
  end, "busy")
  local woken = {}
  local wait = m:module("tasks").wait
  taskadd(function()
    woken[#woken + 1] = timer_ticks
    m.ticks = m.ticks + 3
    wait(0)
    woken[#woken + 1] = timer_ticks
    wait(10)
    woken[#woken + 1] = timer_ticks
  end, "sleeper")
  m.ticks = 1000
  m:run(5)
  -- busy adds 7 ticks per pass and sleeper 3 in its first: passes start at
  -- 1000, 1010, 1017, 1024, 1031; wait(10) in the pass of 1010 is due at 1020.
  check.eq(seen, { 1000, 1010, 1017, 1024, 1031 }, "busy's passes")
  check.eq(woken, { 1000, 1010, 1024 }, "sleeper's passes")
  for i = 2, #m.passes do
    check.eq(m.passes[i].halted, false, "pass " .. i .. " halts with a busy task")
  end
end)

check.case("programs' coroutines give under preemption what they give without it", function()
  for _, program in ipairs(PROGRAMS) do
    local m = machine.start()
    local got
    local task = taskadd(function() got = table.pack(pcall(program.run)) end, "program", 100)
    local first = #m.passes + 1
    pass_now = function() return #m.passes end
    program_env.sorted_in = {}
    m:run_until(function() return coroutine.status(task.co) == "dead" end)
    check.eq(got, program.expected, program[1])
    if program.sorts_in_one_pass then
      check.eq(next(program_env.sorted_in, next(program_env.sorted_in)), nil,
               program[1] .. ": sorted in one pass")
    else
      check.eq(#m.passes > first, true, program[1] .. ": preempted between passes")
    end
    check.eq(m:text(), "> ", program[1] .. ": console")
  end
end)

-- A task's body, and the console lines it leaves.
local TASK_EXITS = {
  { "print('t') os.exit(3) print('never')", { "> t\n", "exit status 3\n", "" } },
  { "print('t') os.exit() print('never')", { "> t\n", "" } },
  { "coroutine.wrap(function() os.exit(false) end)() print('never')", { "> exit status 1\n", "" } },
  { "pcall(os.exit, 2) print('never')", { "> exit status 2\n", "" } },
  -- The comparator cannot yield: the request leaves the task as an error.
  { "table.sort({ 2, 1 }, function() os.exit(4) end) print('never')", { "> exit status 4\n", "" } },
}

check.case("os.exit in a task ends that task for good and the others go on", function()
  for _, case in ipairs(TASK_EXITS) do
    local m = machine.start()
    local task = taskadd(assert(load(case[1], "=task")), "exits")
    local after = 0
    taskadd(function() while true do after = after + 1; coroutine.yield() end end, "after")
    m:run(20)
    check.eq(m:lines(), case[2], case[1])
    check.eq(after, 20, case[1] .. ": passes of the task after it")
    check.eq(m:tasks()[6].name, "after", case[1] .. ": no longer listed")
    check.eq(task.name, "exits", case[1] .. ": the record is kept")
  end
end)

-- What a typed command does to the globals, then the commands typed after
-- it, each with the line it prints.
local X_FAILS = "[string \"x()...\"]:1: attempt to call global 'x' (a nil value)"
local GLOBAL_CASES = {
  { "timer_ticks = nil", { "for i = 1, 100000 do end print(6*7)", "42" },
    { "print(type(timer_ticks))", "number" } },
  { "tostring = nil", { "error({})", "(error object is a table value)" }, { "x()", X_FAILS } },
  { "coroutine = nil", { "taskadd(function() write(1, 'task\\n') done = true end) while not done do end", "task" } },
  { "string = nil table = nil io = nil os = nil", { "print(6*7)", "42" } },
  { "clear_globals()", { "print(6*7)", "42" }, { "x()", X_FAILS } },
}

check.case("the system survives what a program does to the globals", function()
  local globals, pairs, ipairs, pcall = _G, pairs, ipairs, pcall
  local saved = {}
  for name in pairs(before) do
    saved[name] = globals[name]
  end
  -- Every name Lua and this interpreter put there, but print and the
  -- tostring it calls.
  function clear_globals()
    for name in pairs(saved) do
      if name ~= "print" and name ~= "tostring" then
        globals[name] = nil
      end
    end
  end
  for _, case in ipairs(GLOBAL_CASES) do
    local setup = case[1]
    local m = machine.start()
    local frames
    local ok, err = pcall(function()
      m:type(setup .. "\n")
      frames = m.frames
      for i = 2, #case do
        m:type(case[i][1] .. "\n")
      end
      m:run_frames(2)
    end)
    for name, value in pairs(saved) do
      globals[name] = value
    end
    assert(ok, err)
    local expected = { "> " .. setup .. "\n" }
    for i = 2, #case do
      expected[#expected + 1] = "> " .. case[i][1] .. "\n"
      expected[#expected + 1] = case[i][2] .. "\n"
    end
    expected[#expected + 1] = "> "
    check.eq(m:lines(), expected, setup)
    check.truthy(m.frames >= frames + 2, setup .. ": frames go on")
    local squares = { m:pixel(m.width - 420, 100), m:pixel(m.width - 410, 110),
                      m:pixel(m.width - 400, 120) }
    check.eq({ squares[1] >= 0x10000, squares[2] % 0x10000 >= 0x100, squares[3] % 0x100 > 0 },
             { true, true, true }, setup .. ": the squares are drawn")
  end
  clear_globals = nil
end)

-- The kernel calls what the chunk handed it, not the globals of the same
-- names.
check.case("a program's own write or open leaves the console and the tasks as they were", function()
  for _, setup in ipairs({ "write = nil", "function write(...) end",
                           "function open(name) return name end", "read, lseek = 1, 2" }) do
    local m = machine.start()
    m:type(setup .. "\n")
    m:type("print(1)\n")
    local frames = m.frames
    m:run_frames(2)
    check.eq(m:lines(), { "> " .. setup .. "\n", "> print(1)\n", "1\n", "> " }, setup .. ": console")
    check.truthy(m.frames >= frames + 2, setup .. ": frames go on")
  end
end)

check.case("any error value is shown as one line, from a task or a command", function()
  for _, case in ipairs(dofile(here .. "error_values.lua")) do
    local source, shown = unpack(case)
    local m = machine.start()
    taskadd(assert(load(source)))
    m:run(2)
    check.eq(m:lines(), { "> " .. shown .. "\n", "" }, source .. " in a task")
    m:type(source .. "\n")
    check.eq(m:lines(), { "> " .. shown .. "\n", source .. "\n", shown .. "\n", "> " }, source .. " typed")
  end
end)

check.case("a pass that meets a broken record says so once and the next one runs", function()
  local m = machine.start()
  local broken = taskadd(function() end, "broken")
  broken.wait_until = "soon"
  m:run(2)
  check.eq(m:lines(), { "> task broken: a broken record\n", "" }, "lines after two passes")
  broken.wait_until = 0
  m:run(2)
  check.eq(#m:lines(), 2, "lines after the record is mended")
  check.eq(coroutine.status(broken.co), "dead", "the task has ended")
end)
-- A finalizer's body, and the line the console shows for it, as lua5.2
-- words the error it raises out of collectgarbage.
local FINALIZERS = {
  { "os.exit(7)", "error in __gc metamethod (exit status 7)" },
  { "os.exit()", "error in __gc metamethod (exit status 0)" },
  { "error('boom', 0)", "error in __gc metamethod (boom)" },
  { "error({})", "error in __gc metamethod (no message)" },
  { "error(42, 0)", "error in __gc metamethod (no message)" },
  { "pcall(os.exit, 3)", "error in __gc metamethod (exit status 3)" },
}

check.case("a finalizer's os.exit or error is said once and ends no task", function()
  for _, case in ipairs(FINALIZERS) do
    local body, shown = unpack(case)
    local m = machine.start()
    local rounds = 0
    local collector = taskadd(function()
      setmetatable({}, { __gc = assert(load(body, "=gc")) })
      while true do
        collectgarbage()
        rounds = rounds + 1
        m.ticks = m.ticks + 1
        coroutine.yield()
      end
    end, "collector")
    m:run(3)
    check.eq(rounds, 3, body .. ": passes of the task that ran it")
    check.eq(coroutine.status(collector.co), "suspended", body .. ": the task")
    check.eq(m:lines(), { "> " .. shown .. "\n", "" }, body .. ": console")
    m:type("setmetatable({}, { __gc = function() " .. body .. " end }) collectgarbage() print(1)\n")
    m:type("print(6*7)\n")
    local lines = m:lines()
    check.eq({ lines[3], lines[4], lines[6] }, { "1\n", "> " .. shown .. "\n", "42\n" },
             body .. ": run by a command")
  end
end)

check.case("a task's error value is turned into text without stopping the others", function()
  local m = machine.start()
  local passes = 0
  -- The clock moves only when a pass halts, and the others never let it.
  taskadd(function()
    while true do
      passes = passes + 1
      m.ticks = m.ticks + 1
      coroutine.yield()
    end
  end, "counter")
  taskadd(function()
    error(setmetatable({}, { __tostring = function() while true do end end }))
  end, "looping")
  taskadd(function()
    error(setmetatable({}, { __tostring = function() return "told" end }))
  end, "telling")
  m:run(20)
  check.eq(passes, 20, "passes of the other task")
  check.eq(m:lines(), { "> told\n", "" }, "console")
  m:type("print(6*7)\n")
  check.eq(m:lines()[3], "42\n", "the command line")
end)

check.case("a command's os.exit ends none of the protected calls of the tasks beside it", function()
  local m = machine.boot()
  native_setmaskhook(m:tasks()[1].co, 3)
  m:run(1)
  local calls, failures = 0, 0
  taskadd(function()
    while true do
      if not pcall(function() calls = calls + 1 end) then
        failures = failures + 1
      end
      m.ticks = m.ticks + 1
      coroutine.yield()
    end
  end, "protected", 1)
  m:type("os.exit(3)\n")
  m:type("print(6*7)\n")
  m:run_until(function() return m:lines()[4] == "42\n" end)
  check.eq(failures, 0, "failed calls")
  check.truthy(calls > 0, "calls made")
  check.eq({ unpack(m:lines(), 1, 4) }, { "> os.exit(3)\n", "exit status 3\n", "> print(6*7)\n", "42\n" },
           "console")
end)
check.run()
