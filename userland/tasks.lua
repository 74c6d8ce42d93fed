-- Tasks: coroutines preempted by a count hook, each with a wake-up tick,
-- and the scheduler that runs them.

local type, ipairs, pairs, pcall, rawget, rawset = type, ipairs, pairs, pcall, rawget, rawset
local remove = table.remove
local huge = math.huge
local host = require("host")
local kernel = require("kernel")
local keep_running, tend_reserve, set_next_switch, idle, input_waiting =
  kernel.keep_running, kernel.tend_reserve, kernel.set_next_switch, kernel.idle,
  kernel.input_waiting
local task_fields, survey, resume_task, sleep =
  kernel.task_fields, kernel.survey, kernel.resume_task, kernel.sleep
local programs = require("programs")
local report = require("report").line

local get_timer_ticks, setmaskhook = host.get_timer_ticks, host.setmaskhook
local coroutine = programs.coroutine
local create, resume, running, status, yield =
  coroutine.create, coroutine.resume, coroutine.running, coroutine.status, coroutine.yield
local exiting, take_exit, outcome_line = programs.exiting, programs.take_exit, programs.outcome_line
local take_finalizer_lines, innermost, came_back_preempted, stop_thread =
  programs.take_finalizer_lines, programs.innermost, programs.came_back_preempted,
  programs.stop_thread

local tasks = {}

-- In the order they were added, which is the order a pass runs them.
local list = {}

function tasks.list()
  return list
end

-- The tick at which the current pass began.
local pass_ticks = 0

-- Tasks ever added: an unnamed task is named after its number.
local added = 0

-- The task the scheduler is running; nil between tasks.
local current

function tasks.current()
  return current
end

-- The system's own tasks, those added before the scheduler started:
-- Ctrl+C stops only a program's.
local own_tasks = {}

-- The task that Ctrl+C stopped while no command ran, and the line that
-- says so.
local stopped, stopped_line

local function raise_stopped()
  error(stopped_line, 0)
end

-- The program's task that holds the processor: the last whose run ended
-- only because its time slice did, and that has not given the processor
-- up by itself since.
local holder

local function stop(task)
  local name = rawget(task, "name")
  stopped = task
  stopped_line = (type(name) == "string" and name or "a task") .. ": interrupted"
end

-- Ctrl+C (when interrupted is true) with no command running stops the
-- program's task that holds the processor. In a slice where the task
-- cannot yield, this gives the line to raise in it; from then on its
-- thread raises the line at every instruction, so that no pcall, however
-- little it leaves to run, keeps the task going. It ends when it next
-- comes back to the scheduler.
function tasks.interrupt_line(interrupted)
  if interrupted and current and not own_tasks[current] and stopped ~= current then
    stop(current)
  end
  if current ~= nil and current == stopped then
    stop_thread(running(), raise_stopped)
    return stopped_line
  end
end

-- Ctrl+C taken by the command line with no command running: the task that
-- holds the processor, which could yield and so let the command line run,
-- is stopped at its next slice.
function tasks.stop_holder()
  if holder and not stopped then
    stop(holder)
    holder = nil
  end
end

-- The kernel's count hook preempts the running task only from the tick
-- that the scheduler publishes, or when input waits: the earliest tick at
-- which a sleeping task wakes, or, while another task is ready, the end of
-- the running task's time slice, if that comes first.
local SLICE_TICKS = 2

-- What the pass knows of the other tasks: how many were ready at its
-- start or were added since, and the earliest wake-up tick still ahead.
local ready_tasks, earliest_wake = 0, huge

-- The time slice of the task about to run: none while it is the only one
-- ready.
local function slice()
  return ready_tasks > 1 and SLICE_TICKS or nil
end

-- Whether a task is due again before earliest_wake: one that ran and is
-- still ready, or one that was stopped. Without one, the scheduler halts
-- until earliest_wake or input rather than run passes that resume nothing.
local due_again = false

-- The tasks that input wakes whatever their wake-up tick: the command
-- line's, which takes keys, serial bytes and Ctrl+C.
local input_tasks = {}

function tasks.wake_on_input(task)
  input_tasks[task] = true
end

-- A task belongs to the program that started it, as the tasks it starts
-- do in turn: its program is the running task's.
function tasks.add(func, name, maskcount)
  local co = create(func)
  setmaskhook(co, maskcount or 1000)
  local task = {
    name = name or "task_" .. added,
    func = func,
    wait_until = 0,
    co = co,
    program = current and rawget(current, "program"),
  }
  added = added + 1
  list[#list + 1] = task
  -- A task that a running task adds is ready: the one running keeps at
  -- most a slice.
  ready_tasks = ready_tasks + 1
  if current then
    set_next_switch(earliest_wake, slice())
  end
  return task
end

-- A task's record is within a program's reach, so its fields are read raw
-- and their types checked (task_fields): the task's coroutine, its wake-up
-- tick and whether the coroutine is suspended. This is the line for a
-- record where they are not whole.
local function broken_line(task)
  if type(task) ~= "table" then
    return "a task record is not a table"
  end
  local name = rawget(task, "name")
  return "task " .. (type(name) == "string" and name or "?") .. ": a broken record"
end

-- Ctrl+C with no command running stops a task it is given too (startup's
-- init), even one that gives up the processor: woken at once, it raises
-- its line at every instruction until it comes back to the scheduler.
-- False when the task has ended or is the system's own, or another stop
-- is under way.
function tasks.stop(task)
  local co, _, suspended = task_fields(task)
  if not co or own_tasks[task] or stopped or not suspended then
    return false
  end
  stop(task)
  rawset(task, "wait_until", 0)
  due_again = true
  return true
end

-- The running task sleeps until the pass that begins at least ticks after
-- the current pass began. Called in a coroutine of the task's own (a
-- command's), it only yields that coroutine; on a broken record, it
-- leaves the record as the pass will report it.
function tasks.wait(ticks)
  if not sleep(current, pass_ticks, ticks) then
    rawset(current, "wait_until", pass_ticks + ticks)
    yield()
  end
end

-- A task leaves the list when it has finished: returned, failed, called
-- os.exit or had its record broken. Whoever holds the record keeps it, with
-- a finished coroutine in place of its own: a dead or abandoned coroutine
-- keeps its stack, and with it whatever the task had filled memory with.
local ENDED = create(function() end)
resume(ENDED)

-- Lets go of a task that has left the list.
local function let_go(task)
  if holder == task then
    holder = nil
  end
  if type(task) == "table" then
    input_tasks[task] = nil
    rawset(task, "co", ENDED)
  end
end

-- The task was at i when it began to run; a program it ran may have moved
-- the list since.
local function finish(i, task)
  if list[i] ~= task then
    i = nil
    for j = 1, #list do
      if list[j] == task then
        i = j
        break
      end
    end
  end
  if i then
    remove(list, i)
  end
  let_go(task)
end

-- Input wakes the tasks that take it, so that they act on it in this pass.
local function wake_for_input()
  for task in pairs(input_tasks) do
    local wait_until = rawget(task, "wait_until")
    if type(wait_until) == "number" and wait_until > pass_ticks then
      rawset(task, "wait_until", pass_ticks)
    end
  end
end

-- A failed task's error value is turned into text by a task of its own,
-- preempted like any, so that a __tostring that loops or fails stops no
-- one else; Ctrl+C stops it by the failed task's name.
local function report_failure(task, value)
  local kind = type(value)
  if kind == "string" or kind == "number" then
    report(value)
  else
    local name = rawget(task, "name")
    tasks.add(function() report(value) end,
              (type(name) == "string" and name or "a task") .. "'s error")
  end
end

local function report_finalizers()
  local lines = take_finalizer_lines()
  if lines then
    for _, line in ipairs(lines) do
      report(line)
    end
  end
end

-- Runs the task at i if its wake-up tick has come. The task may finish and
-- leave the list.
local function run_task(i)
  local task = list[i]
  local co, wait_until, suspended = task_fields(task)
  if not co then
    -- Nothing ran, so the entry is still at i, even one that equals
    -- nothing (NaN).
    remove(list, i)
    let_go(task)
    report(broken_line(task))
    return
  end
  if not suspended or not (wait_until <= pass_ticks) then
    if not suspended and status(co) == "dead" then
      finish(i, task)
    end
    return
  end
  -- A task stopped between its slices: the line is raised where it runs
  -- on, in its innermost coroutine, at its next instruction.
  if task == stopped then
    stop_thread(innermost(co), raise_stopped)
  end
  current = task
  -- ok and whether co is suspended again, and the record's wake-up tick
  -- where it is a number; or not ok and the error value.
  local ok, value, woken =
    resume_task(task, co, earliest_wake, slice())
  current = nil
  local suspended_again = ok and value
  -- Only a program's task is looked at, so that the idle system
  -- allocates nothing here.
  if not own_tasks[task] then
    if suspended_again and came_back_preempted(co) then
      holder = task
    elseif holder == task then
      holder = nil
    end
  end
  if task == stopped then
    if exiting(co) then
      take_exit()
    end
    stopped = nil
    finish(i, task)
    report(stopped_line)
  elseif exiting(co) then
    finish(i, task)
    local line = outcome_line("exit", take_exit())
    if line then
      report(line)
    end
  elseif not ok then
    -- Perhaps it filled the heap: the reserve lets its error be told.
    finish(i, task)
    tend_reserve()
    report_failure(task, value)
  elseif not suspended_again then
    finish(i, task)
  elseif woken then
    -- A wake-up the task set in this pass comes before the next pass; a
    -- task still ready (preempted, or wait(0)) makes the next pass at
    -- once. A record the task broke is told at the next pass.
    if woken <= pass_ticks then
      due_again = true
    elseif woken < earliest_wake then
      earliest_wake = woken
    end
  end
end

-- The clock is read once per pass and every task judged against it. The
-- list's end is looked up at each step, so a task added during the pass
-- runs in it. When no task is due again, the scheduler tells what
-- finalizers left and halts until the earliest wake-up tick or input,
-- where a change a program made to a sleeping task's tick is seen.
local function pass(show_clock)
  pass_ticks = get_timer_ticks()
  show_clock(pass_ticks)
  report_finalizers()
  if input_waiting() then
    wake_for_input()
  end
  -- The pass's start: how many tasks are ready, and the earliest wake-up
  -- tick ahead.
  ready_tasks, earliest_wake = survey(list, pass_ticks)
  due_again = false
  local i = 1
  while list[i] ~= nil do
    local task = list[i]
    run_task(i)
    if list[i] == task then
      i = i + 1
    end
  end
  if not due_again then
    report_finalizers()
    idle(earliest_wake)
  end
end

-- The scheduler never returns. Task records are within a program's reach,
-- so even a pass can fail; the system says so and goes on. show_clock gets
-- each pass's tick count.
-- The kernel starts the loop again whatever escapes it: a hook that a
-- program set on the main thread raises even outside the pass's pcall.
function tasks.run(show_clock)
  for _, task in ipairs(list) do
    own_tasks[task] = true
  end
  keep_running(function()
    while true do
      local ok, err = pcall(pass, show_clock)
      if not ok then
        report(err)
      end
    end
  end)
end

return tasks
