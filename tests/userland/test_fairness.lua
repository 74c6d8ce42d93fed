-- The scheduler's shares of the processor, on a clock that work moves: a
-- tick passes every few time slices' worth of instructions, as on the
-- kernel under an instruction-counted clock, and the count hook preempts a
-- task only from the tick the scheduler published.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- Counts of the count hook, at its default of 1000 instructions, per tick.
local COUNTS_PER_TICK = 4

-- A started machine whose list holds only the tasks a case adds, so that
-- nothing but they share the processor.
local function bare_machine()
  local m = machine.start({ counts_per_tick = COUNTS_PER_TICK })
  local list = m:tasks()
  for i = #list, 1, -1 do
    list[i] = nil
  end
  return m
end

-- A task that loops for good and says, whenever it finds it ran last, at
-- which tick its run began; work(n) counts its turns of the loop.
local function busy_task(name, runs, work)
  return function()
    while true do
      if runs.last ~= name then
        runs.last = name
        runs[#runs + 1] = { name = name, tick = get_timer_ticks() }
      end
      work()
    end
  end
end

-- The ticks from each run's start to the next one's, for runs that another
-- run followed.
local function run_lengths(runs)
  local lengths = {}
  for i = 1, #runs - 1 do
    lengths[i] = runs[i + 1].tick - runs[i].tick
  end
  return lengths
end

check.case("two busy tasks take turns of a slice each, neither preempted at every count", function()
  local m = bare_machine()
  local runs, turns = {}, { a = 0, b = 0 }
  taskadd(busy_task("a", runs, function() turns.a = turns.a + 1 end), "a")
  taskadd(busy_task("b", runs, function() turns.b = turns.b + 1 end), "b")
  m:run_for(200)
  check.truthy(turns.a > 0 and turns.b > 0, "both progress")
  local lengths = run_lengths(runs)
  check.truthy(#lengths >= 40, "turns taken: " .. #lengths)
  for i, length in ipairs(lengths) do
    check.truthy(length >= 1 and length <= 3,
                 "run " .. i .. " of " .. runs[i].name .. " lasts 1 to 3 ticks, not " .. length)
  end
  check.truthy(turns.a / turns.b > 0.9 and turns.b / turns.a > 0.9,
               "even shares: " .. turns.a .. " and " .. turns.b)
end)

-- The sleeper notes, each time it wakes, how late it is. It is due at the
-- pass's tick when it called wait plus the ticks it asked for, or, when
-- the pass began long enough before, as soon as it has called wait.
local function sleeper(ticks, wakes, rounds)
  local wait = package.loaded.tasks.wait
  return function()
    for _ = 1, rounds do
      local due = math.max(timer_ticks + ticks, get_timer_ticks())
      wait(ticks)
      wakes[#wakes + 1] = get_timer_ticks() - due
    end
  end
end

check.case("a busy task gives way at a sleeper's tick: never early, within one slice", function()
  for _, ticks in ipairs({ 1, 7, 50 }) do
    local m = bare_machine()
    local wakes = {}
    taskadd(busy_task("busy", {}, function() end), "busy")
    taskadd(sleeper(ticks, wakes, 5), "sleeper")
    local first_pass = #m.passes
    m:run_until(function() return #wakes == 5 end)
    for i, late in ipairs(wakes) do
      check.truthy(late >= 0 and late <= 2,
                   "wait(" .. ticks .. "), wake " .. i .. ": " .. late .. " ticks late")
    end
    -- The busy task alone is ready between the wake-ups: it is preempted
    -- for each (and at the sleeper's start), not at every count, so
    -- there are about as many passes as wake-ups.
    local passes = #m.passes - first_pass
    check.truthy(passes <= 12, "wait(" .. ticks .. "): passes " .. passes)
  end
end)

-- The same loop at a task's top level and two coroutines deep: every LAP
-- turns it hands its count on, by a call at top level and by a yield out of
-- both coroutines when nested, where the task checks the sequence.
local LAP = 5000

local function spin(turns, key, hand_on)
  local n = 0
  while true do
    n = n + 1
    turns[key] = turns[key] + 1
    if n % LAP == 0 then
      hand_on(n)
    end
  end
end

local function in_sequence(seen, key)
  return function(n)
    if n ~= (seen[key] or 0) + LAP then
      seen.wrong = seen.wrong or key .. " " .. n
    end
    seen[key] = n
  end
end

check.case("work inside a program's own coroutines gets the share of work at its top level", function()
  local m = bare_machine()
  local turns, seen = { top = 0, nested = 0 }, {}
  taskadd(function() spin(turns, "top", in_sequence(seen, "top")) end, "top")
  taskadd(function()
    local inner = coroutine.wrap(function() spin(turns, "nested", coroutine.yield) end)
    local outer = coroutine.wrap(function()
      while true do
        coroutine.yield(inner())
      end
    end)
    local take = in_sequence(seen, "nested")
    while true do
      take(outer())
    end
  end, "nested")
  m:run_for(400)
  check.eq(seen.wrong, nil, "each sees only its own yields")
  check.truthy((seen.nested or 0) >= 10 * LAP, "laps nested: " .. tostring(seen.nested))
  check.truthy(turns.nested / turns.top > 0.95,
               "turns nested " .. turns.nested .. ", at top level " .. turns.top)
end)

-- Records that a program broke: each ends its task with one line, and
-- the pass goes on. The command, the line, and the tasks left.
local BROKEN_RECORDS = {
  { "t.co = 5", "task broken: a broken record", 5 },
  { "t.wait_until = setmetatable({}, { __le = function() while true do end end })",
    "task broken: a broken record", 5 },
  { "t.co = nil", "task broken: a broken record", 5 },
  { "table.insert(require('tasks').list(), 5)", "a task record is not a table", 6 },
  { "table.insert(require('tasks').list(), 0/0)", "a task record is not a table", 6 },
  { "setmetatable(t, { __index = function() while true do end end }) t.co = nil",
    "task broken: a broken record", 5 },
}

check.case("a broken task record ends its task with one line", function()
  for _, case in ipairs(BROKEN_RECORDS) do
    local m = machine.start()
    m:type("t = taskadd(function() while true do require('tasks').wait(1000) end end, 'broken')\n")
    m:type(case[1] .. "\n")
    m:run(20)
    local lines = m:lines()
    check.eq(lines[#lines - 1], "> " .. case[2] .. "\n", case[1])
    check.eq(#m:tasks(), case[3], case[1] .. ": the broken entry has left the list")
    m:type("print(6*7)\n")
    check.eq(m:lines()[#m:lines() - 1], "42\n", case[1] .. ": the console goes on")
  end
end)

check.run()
