-- The benchmarks: the main chunk of the bench image, and of bench_host, which
-- runs the kernel's own main over a fake machine on the host, so both count
-- the same Lua, SQLite, binding and kernel code doing the same work. Each
-- measured region lies between two writes to BENCH_PORT, where the runner
-- (bench.py) reads the instruction count: QEMU's for the guest, callgrind's
-- for the host. Names and failures go to the debug console.
--
-- USERLAND, the main chunk's source as a string, stands in front of this
-- file: bench.cmake puts it there.

-- main's routines for the main chunk, handed on to the userland.
local kernel = ...

local BENCH_PORT = 0x80
local REGION_BEGIN, REGION_END, DONE = 1, 2, 3
local DEBUGCON = 0xE9

local function say(text)
  for i = 1, #text do
    outb(DEBUGCON, text:byte(i))
  end
end

local function region_begin(name)
  say("region " .. name .. "\n")
  outb(BENCH_PORT, REGION_BEGIN)
end

local function region_end()
  outb(BENCH_PORT, REGION_END)
end

local function measure(name, work, ...)
  region_begin(name)
  work(...)
  region_end()
end

-- Lua throughput: plain double recursion.
local function fib(n)
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
end

-- One putpixel call costs the difference between these two loops over n:
-- the second fetches the function and moves the arguments just as the first
-- does for its call, so what remains is the call itself, the host
-- function included.
local PUTPIXEL_CALLS = 100000

local function putpixel_calls(n)
  local x, y, r, g, b = 100, 100, 1, 2, 3
  for _ = 1, n do
    putpixel(x, y, r, g, b)
  end
end

local function putpixel_arguments(n)
  local x, y, r, g, b = 100, 100, 1, 2, 3
  for _ = 1, n do
    local _, _, _, _, _, _ = putpixel, x, y, r, g, b
  end
end

-- Numbers are bound as they are: turning them into text would measure the
-- two C libraries' printf instead.
local SQLITE_INSERTS = 10000

local function sqlite_inserts(db, n)
  local insert = db:prepare("INSERT INTO bench (n, data) VALUES (?, 'hello sqlite3')")
  db:exec("BEGIN")
  for i = 1, n do
    insert:bind_values(i)
    insert:step()
    insert:reset()
  end
  db:exec("COMMIT")
  insert:finalize()
end

-- The same inserts as SQL text, compiled one by one by SQLite.
local function sqlite_exec_inserts(db, n)
  db:exec("BEGIN")
  for _ = 1, n do
    db:exec("INSERT INTO bench (n, data) VALUES (1, 'hello sqlite3')")
  end
  db:exec("COMMIT")
end

local function kernel_benchmarks()
  measure("fib27", fib, 27)
  measure("putpixel_calls", putpixel_calls, PUTPIXEL_CALLS)
  measure("putpixel_arguments", putpixel_arguments, PUTPIXEL_CALLS)
  local db = require("lsqlite3").open_memory()
  db:exec("CREATE TABLE bench (id INTEGER PRIMARY KEY, n INTEGER, data TEXT)")
  measure("sqlite_inserts", sqlite_inserts, db, SQLITE_INSERTS)
  measure("sqlite_exec_inserts", sqlite_exec_inserts, db, SQLITE_INSERTS)
  db:close()
end

-- The userland runs as in the system until its scheduler first reads the
-- clock: by then every task is added and every global defined. Its tasks
-- are then resumed by hand, with their count hooks, and no clock decides
-- who runs.
-- Lua's own coroutine functions: the userland replaces the globals' with
-- its programs' own.
local lua_coroutine = {}
for name, f in pairs(coroutine) do
  lua_coroutine[name] = f
end

-- The scheduler's loop runs under the kernel's keep_running, a C function
-- that no coroutine can yield across: here the loop runs in Lua, so that the
-- userland can stop at its first clock read.
local function userland_start()
  local ticks = get_timer_ticks
  local userland = lua_coroutine.create(assert(load(USERLAND, "=quillbase")))
  get_timer_ticks = function()
    if lua_coroutine.running() == userland then
      lua_coroutine.yield()
    end
    return ticks()
  end
  local routines = {}
  for name, routine in pairs(kernel) do
    routines[name] = routine
  end
  function routines.keep_running(f)
    while true do
      f()
    end
  end
  local ok, err = lua_coroutine.resume(userland, routines)
  get_timer_ticks = ticks
  if not ok then
    error("the main chunk failed: " .. tostring(err), 0)
  end
end

local function tasks_by_name()
  local named = {}
  for _, task in ipairs(package.loaded.tasks.list()) do
    named[task.name] = task
  end
  return named
end

-- Resumes a task, slice after slice, until it comes back by a yield of
-- its own, a wait's, rather than because its count hook preempted it.
local function run_until_wait(task)
  local came_back_preempted = package.loaded.programs.came_back_preempted
  repeat
    local ok, err = lua_coroutine.resume(task.co)
    if not ok then
      error(task.name .. ": " .. tostring(err), 0)
    end
  until not came_back_preempted(task.co)
end

-- Ctrl+L, as the keyboard task would take it.
local CONTROL, KEY_L, KEY_RELEASED = 0x1D, 0x26, 0x80

local function console_wipe()
  key_pressed(CONTROL)
  key_pressed(KEY_L)
  key_pressed(CONTROL + KEY_RELEASED)
end

-- A full console: every row of the screen, each line as long as a line
-- gets, the current one a character short of that.
local FILL_TEXT = "the quick brown fox jumps over the lazy dog 0123456789 "

local function console_fill()
  console_wipe()
  local console = package.loaded.console
  local line_length = math.ceil(console.WRAP_X)
  local count = console.ROWS * line_length - 1
  write(1, FILL_TEXT:rep(math.ceil(count / #FILL_TEXT)):sub(1, count))
end

-- One frame as the running system composes it: each demo task draws its
-- square twice in a frame period, and the display task draws the rest up to
-- its swap_buffers, which ends the region when one is open; the swap itself
-- may be a region of its own. The main chunk keeps the swap_buffers it
-- finds as it loads, so the wrapper goes in first.
local function frame_benchmarks()
  local swap = swap_buffers
  local measuring = false
  local swap_region
  swap_buffers = function()
    if measuring then
      region_end()
      measuring = false
    end
    if swap_region then
      measure(swap_region, swap)
      swap_region = nil
    else
      swap()
    end
  end
  userland_start()
  swap_buffers = swap
  local tasks = tasks_by_name()
  local squares = { tasks.red_rect, tasks.green_rect, tasks.blue_rect }

  local function frame(name, swap_name)
    if name then
      region_begin(name)
      measuring = true
    end
    swap_region = swap_name
    for _, task in ipairs(squares) do
      run_until_wait(task)
      run_until_wait(task)
    end
    run_until_wait(tasks.display)
  end

  -- The first frame of an empty console is not counted: it pays for
  -- whatever the drawing code builds once. The first of a full console
  -- draws its whole text and keeps its lines' images; the next one has
  -- only the squares and the readout changed; then the last line changes;
  -- then a character more closes it and the console scrolls up a line.
  console_wipe()
  frame()
  frame("frame_empty", "swap_empty")
  console_fill()
  frame("frame_full")
  frame("frame_full_unchanged", "swap_full_unchanged")
  local console = package.loaded.console
  console.erase()
  console.show("x")
  frame("frame_full_last_line")
  console.show("y")
  frame("frame_full_scrolled")
end

say("bench\n")
local ok, err = pcall(function()
  kernel_benchmarks()
  frame_benchmarks()
end)
if not ok then
  say("error " .. tostring(err) .. "\n")
end
outb(BENCH_PORT, DONE)
