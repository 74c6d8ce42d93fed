-- The scheduler: task order and names, passes, waits, ends and failures.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- Taken before any boot.
local before = {}
for name in pairs(_G) do
  before[name] = true
end

local function names(m)
  local list = {}
  for i, task in ipairs(m:get_local("tasks")) do
    list[i] = task.name
  end
  return list
end

check.case("boot makes the five tasks in order, runs none, and the first pass runs all", function()
  local m = machine.boot()
  check.eq(names(m), { "keyboard", "display", "red_rect", "green_rect", "blue_rect" }, "tasks")
  for _, task in ipairs(m:get_local("tasks")) do
    check.eq(coroutine.status(task.co), "suspended", task.name)
    check.eq(task.wait_until, 0, task.name .. " wait_until")
    check.eq(m.hooks[task.co], 1000, task.name .. " maskcount")
  end
  check.eq(m.frames, 0, "frames before the first pass")
  m.ticks = 1000
  m:run(1)
  check.eq(m.frames, 1, "frames after the first pass")
  local waits = {}
  for i, task in ipairs(m:get_local("tasks")) do
    waits[i] = task.wait_until
  end
  check.eq(waits, { 1005, 1010, 1005, 1005, 1005 }, "wake-up ticks")
  check.eq(m.passes[1].halted, false, "the first pass halts")
end)

check.case("the chunk makes global only what commands and the kernel call", function()
  local expected = { "timer_ticks", "taskadd", "open", "read", "write", "lseek", "hline",
                     "vline", "rectangle", "drawchar", "drawtext", "key_pressed", "fib",
                     "db", "db_test" }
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

check.case("a pass with every task asleep halts; a sleeping task wakes on its tick", function()
  local m = machine.boot()
  m:run(1)
  m:run(4)
  for i = 2, 5 do
    check.eq(m.passes[i].halted, true, "pass " .. i .. " halts")
  end
  check.eq(m.ticks, 4, "ticks after four idle passes")
  m:run(2)
  check.eq(m.passes[7].ticks, 5, "seventh pass")
  check.eq(m.passes[7].halted, false, "the tasks due at 5 run")
  check.eq(m.frames, 1, "the display is not due before 10")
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
  check.eq(#m:get_local("tasks"), 8, "a failed taskadd adds nothing")
end)

check.case("a task added by a command runs in the same pass", function()
  local m = machine.boot()
  m:run(1)
  local marks = {}
  function mark(what)
    marks[what] = #m.passes
  end
  m:type('t=taskadd(function() mark("task") end) mark("command")\n')
  check.truthy(marks.command, "the command ran")
  check.eq(marks.task, marks.command, "pass of the new task")
  check.eq(coroutine.status(t.co), "dead", "the new task ends")
end)

check.case("a task that returns dies silently and stays in the list", function()
  local m = machine.boot()
  local runs = 0
  local task = taskadd(function() runs = runs + 1 end, "once")
  m:run(3)
  check.eq(runs, 1, "runs")
  check.eq(coroutine.status(task.co), "dead", "status")
  check.eq(m:get_local("tasks")[6], task, "still listed")
  check.eq(m:text(), "", "console")
end)

check.case("a failing task prints once and the others go on", function()
  local m = machine.boot()
  taskadd(function() error("boom", 0) end, "bad")
  local after = 0
  taskadd(function() while true do after = after + 1; coroutine.yield() end end, "after")
  m:run(3)
  check.eq(m:lines(), { "boom\n", "" }, "console")
  check.eq(after, 3, "passes of the task after it")
end)

check.case("wait(0) wakes in the next pass; wait counts from the pass's start", function()
  local m = machine.boot()
  m:run(1)
  local seen = {}
  taskadd(function()
    while true do
      seen[#seen + 1] = timer_ticks
      m.ticks = m.ticks + 7   -- work that takes time
      coroutine.yield()       -- as the count hook would
    end
  end, "busy")
  local woken = {}
  taskadd(function()
    local wait = m:get_local("wait")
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

check.run()
