-- A fake machine for the userland on the host interpreter: the kernel's
-- globals stubbed in Lua, standard output buffered the way musl buffers it,
-- and the main chunk run inside a coroutine so that a test can stop it at
-- the start of any scheduler pass and let it go on later.
--
-- The chunk runs in this interpreter's own globals, like on the kernel, so
-- only one machine is live at a time: booting another one replaces them.

local machine = {}

-- A test may let a program clear or replace the globals, and the chunk
-- replaces some of Lua's own functions, so the machine keeps what it uses,
-- taken before any boot.
local assert, error, select, type, tostring, tonumber, pcall, load, loadfile =
  assert, error, select, type, tostring, tonumber, pcall, load, loadfile
local open_file = io.open
local ipairs, pairs, next, setmetatable, rawequal, rawget, rawset =
  ipairs, pairs, next, setmetatable, rawequal, rawget, rawset
local ceil, floor, min, max, huge = math.ceil, math.floor, math.min, math.max, math.huge
local format, find, sub, char = string.format, string.find, string.sub, string.char
local concat, remove, pack, unpack = table.concat, table.remove, table.pack, table.unpack
local gethook, sethook = debug.gethook, debug.sethook
local coroutine_status, coroutine_resume, coroutine_running, coroutine_yield =
  coroutine.status, coroutine.resume, coroutine.running, coroutine.yield
local native_setmaskhook, native_set_slice_overrun, native_stands_in_lua =
  native_setmaskhook, native_set_slice_overrun, native_stands_in_lua
local native_work_clock, native_ticks, native_set_next_switch =
  native_work_clock, native_ticks, native_set_next_switch
local LUA_COROUTINE, LUA_EXIT = {}, os.exit
local LUA_XPCALL = xpcall
for name, f in pairs(coroutine) do
  LUA_COROUTINE[name] = f
end

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local USERLAND = here .. "../../userland/"

-- The kernel's scancode queue holds this many bytes (boot/machine.h).
local SCANCODE_QUEUE_SIZE
do
  local header = assert(io.open(here .. "../../boot/machine.h", "rb"))
  SCANCODE_QUEUE_SIZE = tonumber(header:read("*a"):match("#define SCANCODE_QUEUE_SIZE (%d+)"))
  header:close()
end

-- What package.loaded holds before any boot: everything else a machine
-- loaded, and goes with it.
local LOADED_BEFORE = {}
for name in pairs(package.loaded) do
  LOADED_BEFORE[name] = true
end

local function forget_modules()
  for name in pairs(package.loaded) do
    if not LOADED_BEFORE[name] then
      package.loaded[name] = nil
    end
  end
end

-- A userland module as the kernel's loader runs it: the file's text under
-- the module's name as its chunk name; nil for a name that is no module.
local function run_module(name)
  if name == "quillbase" then
    return nil
  end
  local file = open_file(USERLAND .. name .. ".lua", "rb")
  if not file then
    return nil
  end
  local text = file:read("*a")
  file:close()
  return assert(load(text, name))()
end

-- A module loaded afresh with its collaborators stubbed: stubs maps module
-- names to what require gives for them; the other modules it requires are
-- the userland's own.
function machine.require(name, stubs)
  forget_modules()
  package.searchers[2] = function(wanted)
    return function() return run_module(wanted) end
  end
  for stub_name, stub in pairs(stubs or {}) do
    package.loaded[stub_name] = stub
  end
  local module = run_module(name)
  package.loaded[name] = module
  return module
end

-- The kernel's conversions: numbers and numeric strings as Lua reads them,
-- anything else 0, then truncated toward zero.
local function to_integer(v)
  v = tonumber(v) or 0
  if v ~= v or v >= 2 ^ 63 or v <= -2 ^ 63 then
    return 0
  end
  return v < 0 and ceil(v) or floor(v)
end

-- The globals the kernel publishes, stubbed below.
machine.STUBS = {
  DISPLAY_WIDTH = true, DISPLAY_HEIGHT = true, clear_screen = true, putpixel = true,
  swap_buffers = true, outb = true, inb = true, setmaskhook = true, loader = true,
  get_timer_ticks = true, get_keyboard_interrupt = true, hlt = true,
}

local TWO_32 = 2 ^ 32
local STDOUT_BUFFER = 1024

local function fake_sqlite3()
  local methods = {}

  -- Understands only the demo's inserts and whether a transaction is
  -- open, which is all the tests give it.
  function methods:exec(sql)
    local lower = sql:lower()
    if lower:find("^%s*begin") then
      self.in_transaction = true
    elseif lower:find("^%s*rollback") or lower:find("^%s*commit") then
      local was_open = self.in_transaction
      self.in_transaction = nil
      return was_open and 0 or 1
    end
    for first, last in lower:gmatch(
        "insert%s+into%s+test%s*%(%s*data%s*%)%s*values%s*%(%s*'()[^']*()'%s*%)") do
      self.rows[#self.rows + 1] = { id = #self.rows + 1,
                                    data = sql:sub(first, last - 1) }
    end
    return 0
  end

  function methods:nrows(sql)
    local i = 0
    return function()
      i = i + 1
      return self.rows[i]
    end
  end

  local meta = {
    __index = methods,
    __tostring = function() return "sqlite database (0x1f2e40)" end,
  }
  return {
    OK = 0,
    open_memory = function()
      return setmetatable({ rows = {} }, meta)
    end,
  }
end

-- What the kernel does in C, which the count hook never interrupts (musl's
-- stdio, the serial line's calls), runs here with the running coroutine's
-- hook off, and it is put back after; so does what the bridge calls on the
-- main thread, which has no hook. The results pass through as arguments,
-- so that a call allocates nothing.
local function hook_back(count, ok, ...)
  native_setmaskhook(LUA_COROUTINE.running(), count)
  if not ok then
    error((...), 0)
  end
  return ...
end

local function as_c(f)
  return function(...)
    local _, _, count = gethook()
    if not (native_setmaskhook and count and count > 0) then
      return f(...)
    end
    sethook()
    return hook_back(count, pcall(f, ...))
  end
end

-- musl's line-buffered standard output in front of the write(1, ...) that
-- the chunk handed to the kernel: each system call is a writev of the
-- waiting bytes and the new ones, which the bridge turns into one write per
-- element, empty elements included. Before the chunk hands its calls over,
-- and when a Lua error is raised in write, the bytes are lost: the error
-- never reaches the program.
local function install_stdout(m)
  local waiting = ""

  local function writev(...)
    local calls = m.file_calls
    for i = 1, select("#", ...) do
      m.writes[#m.writes + 1] = (select(i, ...))
      if calls then
        pcall(calls.write, 1, (select(i, ...)))
      end
    end
  end

  local function fwrite(data)
    if #data > STDOUT_BUFFER - #waiting then
      local old = waiting
      waiting = ""
      writev(old, data)
      return
    end
    local last_newline = find(data, "\n[^\n]*$")
    if last_newline then
      local old = waiting
      waiting = ""
      writev(old, sub(data, 1, last_newline))
      data = sub(data, last_newline + 1)
    end
    waiting = waiting .. data
  end

  local function fflush()
    if waiting ~= "" then
      local old = waiting
      waiting = ""
      writev(old, "")
    end
  end

  print = as_c(function(...)
    for i = 1, select("#", ...) do
      if i > 1 then
        fwrite("\t")
      end
      -- As Lua's print, it looks up the global tostring at each call.
      fwrite(_ENV.tostring((select(i, ...))))
    end
    fwrite("\n")
    fflush()
  end)

  -- The standard output file, whose methods the chunk keeps.
  local stdout = {}
  stdout.write = as_c(function(self, ...)
    for i = 1, select("#", ...) do
      local v = select(i, ...)
      if type(v) == "number" then
        v = format("%.14g", v)
      end
      fwrite(assert(type(v) == "string" and v, "write: not a string"))
    end
    return self
  end)

  stdout.flush = as_c(function(self)
    fflush()
    return self
  end)

  io.stdout = stdout
  function io.write(...)
    return stdout:write(...)
  end

  function io.flush()
    stdout:flush()
  end
end

-- Ticks past which an idle machine is taken to halt for good.
local IDLE_TICKS_LIMIT = 100000

-- A machine with nothing running yet: the kernel's globals stubbed and its
-- routines in m.kernel. Options: width, height (default 1024 by 768),
-- clock_note, the kernel's line when it found no battery clock, store_note,
-- its line when the disk holds no store (opening the store then answers nil
-- and that line), and counts_per_tick: when given, the clock moves a tick
-- at every that many counts of the count hook, as time is work on the
-- kernel, and the hook preempts only from the tick the scheduler
-- published. Without it the clock moves only while the machine halts, and
-- every count preempts.
function machine.new(options)
  options = options or {}
  local work_clock = options.counts_per_tick ~= nil and native_work_clock ~= nil
  if native_work_clock then
    native_work_clock(work_clock and options.counts_per_tick or 0)
    native_ticks(0)
    native_set_next_switch(0)
  end
  local m = setmetatable({
    width = options.width or 1024,
    height = options.height or 768,
    ticks = 0,
    passes = {},
    breaks = 0,
    frames = 0,
    writes = {},
    queue = {},
    hooks = setmetatable({}, { __mode = "k" }),
    back = {},
    screen = {},
    loaded = {},
    passes_left = 0,
    clock_note = options.clock_note,
    store_note = options.store_note,
  }, { __index = machine })
  local pitch = 4 * m.width
  local size = pitch * m.height

  DISPLAY_WIDTH = m.width
  DISPLAY_HEIGHT = m.height

  function clear_screen()
    m.back = {}
  end

  function swap_buffers()
    m.screen, m.back = m.back, {}
    m.frames = m.frames + 1
  end

  -- Where a pixel goes in the buffer, in words, and the word stored there;
  -- nil off the buffer.
  local function pixel_word(x, y, r, g, b)
    x, y = to_integer(x) % TWO_32, to_integer(y) % TWO_32
    local offset = (4 * x + y * pitch) % TWO_32
    if offset + 4 > size then
      return nil
    end
    return offset / 4, (to_integer(r) % 256) * 65536
        + (to_integer(g) % 256) * 256 + to_integer(b) % 256
  end

  function putpixel(x, y, r, g, b)
    local at, word = pixel_word(x, y, r, g, b)
    if not at then
      m.breaks = m.breaks + 1
      return
    end
    m.back[at] = word
  end

  -- The kernel's drawing routines (the main chunk's argument), as plain
  -- walks over the stub putpixel; kernel_text_test holds the real ones to
  -- the Lua road.
  -- They store through m.put_pixel; an image is made through a pixel
  -- function of its own, so that a task that preempts the making draws as
  -- ever.
  m.put_pixel = putpixel
  m.glyphs_walked = 0
  local function glyph(put, x, y, text, r, g, b)
    m.glyphs_walked = m.glyphs_walked + 1
    local column, row = 0, 0
    for i = 1, #text do
      local c = sub(text, i, i)
      if c == "\n" then
        column, row = 0, row + 1
      elseif c == "." then
        put(x + column, y + row, r, g, b)
        column = column + 1
      elseif c == " " then
        put(x + column, y + row, 0, 0, 0)
        column = column + 1
      end
    end
  end
  local function text_walk(put, x, y, text, font, cell_width, line_height, r, g, b)
    local offset = 0
    for i = 1, #text do
      local c = sub(text, i, i)
      if c == "\n" then
        offset, y = 0, y + line_height
      elseif type(font[c]) == "string" then
        glyph(put, x + offset, y, font[c], r, g, b)
        offset = offset + cell_width
      elseif font[c] then
        return i, offset, y
      else
        offset = offset + cell_width
      end
    end
    return #text + 1, offset, y
  end
  m.kernel = {
    FINALIZER_ERRORS = "finalizer errors",
    SQLITE_ENDING_ERRORS = "lsqlite3 ending errors",
    draw_glyph = function(...)
      glyph(m.put_pixel, ...)
    end,
    draw_text = function(...)
      return text_walk(m.put_pixel, ...)
    end,
    -- A kept image: the words the walk stores, in order, as pairs of where
    -- and what, and the words they span; none where one misses the buffer.
    text_image = function(...)
      local stores = { low = huge, high = -huge }
      local missed = false
      local function keep(...)
        local at, word = pixel_word(...)
        if not at then
          missed = true
          return
        end
        local count = #stores
        stores.low, stores.high = min(stores.low, at), max(stores.high, at)
        stores[count + 1] = at
        stores[count + 2] = word
      end
      local stopped = text_walk(keep, ...)
      return stopped > #select(3, ...) and not missed and stores or nil
    end,
    -- dy rows lower, or nothing where a word would leave the buffer.
    draw_image = function(stores, dy)
      dy = dy or 0
      local shift = dy * m.width
      if dy % 1 ~= 0 or stores.low + shift < 0 or (stores.high + shift + 1) * 4 > size then
        return false
      end
      local back = m.back
      for i = 1, #stores, 2 do
        back[stores[i] + shift] = stores[i + 1]
      end
      return true
    end,
    draw_hline = function(x1, y, x2, r, g, b)
      for i = 0, x2 - x1 do m.put_pixel(x1 + i, y, r, g, b) end
    end,
    draw_vline = function(x, y1, y2, r, g, b)
      for i = 0, y2 - y1 do m.put_pixel(x, y1 + i, r, g, b) end
    end,
    draw_rectangle = function(...)
      local x, y, width, height, r, g, b, longest = ...
      for i = 1, 7 do
        if type((select(i, ...))) ~= "number" then
          return false
        end
      end
      local right, bottom = x + width, y + height
      if (right > x and not (right - x <= longest)) or (bottom > y and not (bottom - y <= longest)) then
        return false
      end
      local kernel = m.kernel
      if right > x then
        kernel.draw_hline(x, y, right, r, g, b)
        kernel.draw_hline(x, bottom, right, r, g, b)
      end
      if bottom > y then
        kernel.draw_vline(x, y, bottom, r, g, b)
        kernel.draw_vline(right, y, bottom, r, g, b)
      end
      return true
    end,
    -- Every frame is drawn whole here; the boxes the display passed for
    -- the last frame are kept, four numbers each, false for a whole one.
    -- m.on_frame_begin, if set, runs once just after the next.
    frame_begin = function(...)
      m.boxes = select("#", ...) > 0 and { ... } or false
      local after = m.on_frame_begin
      m.on_frame_begin = nil
      if after then
        after()
      end
    end,
    draw_rows = function(images, texts, first, last, line_height)
      for y = first, last do
        local image = rawget(images, rawget(texts, y))
        if type(image) ~= "table" or not m.kernel.draw_image(image, y * line_height) then
          return y
        end
      end
      return last + 1
    end,
    same_entries = function(a, b)
      local count = 0
      for key, value in next, a do
        if not rawequal(rawget(b, key), value) then
          return false
        end
        count = count + 1
      end
      return count
    end,
  }

  -- Port output is recorded; input comes from a queue per port, else 0.
  m.port_writes, m.port_input = {}, {}
  function outb(port, value)
    m.port_writes[#m.port_writes + 1] = { port, value }
  end
  function inb(port)
    local queued = m.port_input[port]
    return queued and remove(queued, 1) or 0
  end

  -- The count is recorded. A count hook written in Lua cannot yield (the
  -- debug library calls it without a continuation), so the hook that
  -- preempts is the host interpreter's, when it has one.
  function setmaskhook(co, count)
    if type(co) == "thread" then
      m.hooks[co] = count
      if native_setmaskhook then
        native_setmaskhook(co, to_integer(count))
      end
    end
  end

  function loader(...)
    local name = select(select("#", ...), ...)
    m.loaded[#m.loaded + 1] = name
    return run_module(name)
  end

  -- The scheduler reads the clock once per pass: that is where a test
  -- stops the machine.
  function get_timer_ticks()
    if work_clock then
      m.ticks = native_ticks()
    end
    if LUA_COROUTINE.running() == m.co then
      if m.passes_left == 0 then
        LUA_COROUTINE.yield()
      end
      m.passes_left = m.passes_left - 1
      m.passes[#m.passes + 1] = { ticks = m.ticks, halted = false }
    end
    return m.ticks
  end

  -- A byte per scancode, as the kernel gives them.
  function get_keyboard_interrupt()
    local codes = m.queue
    m.queue = {}
    return char(unpack(codes))
  end

  -- The timer's next interrupt ends the halt.
  function hlt()
    m.passes[#m.passes].halted = true
    if work_clock then
      m.ticks = native_ticks()
    end
    m.ticks = m.ticks + 1
    if work_clock then
      native_ticks(m.ticks)
    end
  end

  -- The last machine's chunk replaced these in Lua's own tables.
  for name, f in pairs(LUA_COROUTINE) do
    coroutine[name] = f
  end
  os.exit = LUA_EXIT
  _G.xpcall = LUA_XPCALL
  forget_modules()
  package.preload.lsqlite3 = fake_sqlite3
  install_stdout(m)

  -- The serial line: what the machine sent, and bytes waiting to arrive.
  m.serial_sent, m.serial_waiting = {}, ""
  local kernel = m.kernel
  -- A task preempted between taking the bytes and clearing them would lose
  -- what the test sent meanwhile.
  kernel.serial_read = as_c(function()
    -- A fault the test plants, raised once.
    local fault = m.serial_error
    if fault then
      m.serial_error = nil
      error(fault, 0)
    end
    local bytes = m.serial_waiting
    m.serial_waiting = ""
    return bytes
  end)
  kernel.serial_write = as_c(function(bytes)
    m.serial_sent[#m.serial_sent + 1] = bytes
  end)
  -- The console's reserve: held unless a test says otherwise; each call
  -- is counted, since where the system tends it is what matters.
  m.reserve_tends = 0
  function kernel.tend_reserve()
    m.reserve_tends = m.reserve_tends + 1
    return true
  end
  function kernel.take_interrupt()
    local noted = m.interrupt_noted
    m.interrupt_noted = false
    return noted == true
  end
  -- As the kernel's: the loop starts again whatever it raises.
  function kernel.keep_running(f)
    while true do
      pcall(f)
      m.restarts = (m.restarts or 0) + 1
    end
  end
  -- The kernel keeps its own copy of the calls.
  function kernel.set_file_calls(calls)
    local copy = {}
    for name, f in pairs(calls) do
      copy[name] = f
    end
    m.file_calls = copy
  end
  function kernel.clock_note()
    return m.clock_note
  end
  function kernel.store_note()
    return m.store_note
  end
  function kernel.open_store(open)
    m.store_opener = open
    return nil, m.store_note
  end
  function kernel.set_next_switch(tick, slice)
    if work_clock then
      native_set_next_switch(tick, slice)
    end
  end
  function kernel.task_fields(task)
    if type(task) ~= "table" then
      return
    end
    local co, wait_until = rawget(task, "co"), rawget(task, "wait_until")
    if type(co) == "thread" and type(wait_until) == "number" then
      return co, wait_until, coroutine_status(co) == "suspended"
    end
  end
  kernel.stands_in_lua = native_stands_in_lua
  function kernel.sleep(task, base, ticks)
    if kernel.task_fields(task) == coroutine_running() then
      if type(ticks) ~= "number" then
        return false
      end
      rawset(task, "wait_until", base + ticks)
    end
    coroutine_yield()
    return true
  end
  function kernel.survey(list, now)
    local ready, earliest = 0, huge
    local i = 1
    while list[i] ~= nil do
      local co, wait_until, suspended = kernel.task_fields(list[i])
      if co and suspended then
        if wait_until <= now then
          ready = ready + 1
        elseif wait_until < earliest then
          earliest = wait_until
        end
      end
      i = i + 1
    end
    return ready, earliest
  end
  function kernel.resume_task(task, co, tick, slice)
    kernel.set_next_switch(tick, slice)
    local ok, err = coroutine_resume(co)
    if not ok then
      return false, err
    end
    local wait_until = type(task) == "table" and rawget(task, "wait_until")
    return true, coroutine_status(co) == "suspended", type(wait_until) == "number" and wait_until or nil
  end
  -- Input that the kernel would still hold for the command line.
  local function input_waits()
    return #m.queue > 0 or m.serial_waiting ~= "" or m.interrupt_noted == true
  end
  function kernel.input_waiting()
    return input_waits()
  end
  -- As the kernel's: at least one tick, then on until the tick or input.
  -- Each tick passed calls m:on_tick(ticks), if a test set it, which may
  -- bring input meanwhile; the pass, where one is kept, notes where its
  -- halt ended.
  function kernel.idle(wake)
    if work_clock then
      m.ticks = native_ticks()
    end
    local limit = m.ticks + IDLE_TICKS_LIMIT
    repeat
      m.ticks = m.ticks + 1
      assert(m.ticks < limit, "the machine halts for good")
      if m.on_tick then
        m:on_tick(m.ticks)
      end
    until m.ticks >= wake or input_waits()
    if work_clock then
      native_ticks(m.ticks)
    end
    local pass = m.passes[#m.passes]
    if pass then
      pass.halted, pass.woke = true, m.ticks
    end
  end
  function kernel.set_slice_overrun(f)
    if native_set_slice_overrun then
      native_set_slice_overrun(f)
    end
  end
  return m
end

-- Boots the chunk until the scheduler first reads the clock. Options as
-- machine.new's, and chunk (a path, default the shipped one).
function machine.boot(options)
  options = options or {}
  local m = machine.new(options)
  m.co = LUA_COROUTINE.create(assert(loadfile(options.chunk or USERLAND .. "quillbase.lua")))
  m:resume(m.kernel)
  return m
end

-- Boots and runs the first pass, after which the command line takes keys.
function machine.start(options)
  local m = machine.boot(options)
  m:run(1)
  return m
end

function machine:resume(...)
  local ok, err = LUA_COROUTINE.resume(self.co, ...)
  if not ok then
    error("the main chunk failed: " .. tostring(err), 0)
  end
  if LUA_COROUTINE.status(self.co) == "dead" then
    error("the main chunk returned", 0)
  end
end

-- Runs n whole scheduler passes.
function machine:run(n)
  self.passes_left = n
  self:resume()
end

-- Runs passes up to and including the first that begins ticks or more
-- after now (a pass that halts moves the clock by one); at most limit.
function machine:run_for(ticks, limit)
  local target = self.ticks + ticks
  self:run_until(function() return self.passes[#self.passes].ticks >= target end,
                 limit, "the clock does not advance")
end

-- Runs passes until done() holds after one; at most limit.
function machine:run_until(done, limit, why)
  limit = limit or 100000
  repeat
    limit = limit - 1
    assert(limit >= 0, why or "the machine never gets there")
    self:run(1)
  until done()
end

-- Runs passes until the display has shown n more frames (one by default).
-- A frame takes the display task many time slices.
function machine:run_frames(n)
  local target = self.frames + (n or 1)
  self:run_until(function() return self.frames >= target end)
end

-- The screen's pixels as they stand, to compare with a later frame's.
function machine:screen_copy()
  local copy = {}
  for k, v in pairs(self.screen) do
    copy[k] = v
  end
  return copy
end

-- Queues scancodes the way the interrupt handler does, as many as its
-- queue holds, and notes Ctrl+C as it does, however full the queue.
local CTRL, C_KEY, BREAK = 0x1D, 0x2E, 0x80
function machine:press(...)
  for i = 1, select("#", ...) do
    local code = (select(i, ...))
    if #self.queue < SCANCODE_QUEUE_SIZE then
      self.queue[#self.queue + 1] = code
    end
    if code == CTRL or code == CTRL + BREAK then
      self.ctrl_held = code == CTRL
    elseif code == C_KEY and self.ctrl_held then
      self.interrupt_noted = true
    end
  end
end

-- Characters to set-1 make codes; shifted characters need shift held.
local KEYS = {}
do
  local rows = {
    { 0x02, "1234567890-=" }, { 0x10, "qwertyuiop[]" },
    { 0x1E, "asdfghjkl;'`" }, { 0x2C, "zxcvbnm,./" },
  }
  for _, row in ipairs(rows) do
    for i = 1, #row[2] do
      KEYS[row[2]:sub(i, i)] = { row[1] + i - 1 }
    end
  end
  local shifted = { ["*"] = "8", ["("] = "9", [")"] = "0", ["_"] = "-",
                    ["+"] = "=", ["{"] = "[", ["}"] = "]", [":"] = ";",
                    ['"'] = "'", ["<"] = ",", [">"] = "." }
  for c, base in pairs(shifted) do
    KEYS[c] = { KEYS[base][1], true }
  end
  KEYS["\\"] = { 0x2B }
  KEYS[" "] = { 0x39 }
  KEYS["\n"] = { 0x1C }
  KEYS["\t"] = { 0x0F }
  KEYS["\b"] = { 0x0E }
end
machine.KEYS = KEYS

local SHIFT, RELEASE = 0x2A, 0x80

-- The scancodes, presses and releases, that type text.
function machine.scancodes(text)
  local codes = {}
  for i = 1, #text do
    local char = sub(text, i, i)
    local key = assert(KEYS[char], "no key types " .. char)
    if key[2] then
      codes[#codes + 1] = SHIFT
    end
    codes[#codes + 1] = key[1]
    codes[#codes + 1] = key[1] + RELEASE
    if key[2] then
      codes[#codes + 1] = SHIFT + RELEASE
    end
  end
  return codes
end

-- A global mark(key) for typed commands and tasks: the marks it returns
-- record, per key, the pass and the frame count when it was called.
function machine:marks()
  local marks = {}
  function mark(key)
    marks[key] = { pass = #self.passes, frames = self.frames }
  end
  return marks
end

-- Types text, handing the keyboard task at most eight codes at a time and
-- the next ones only once it has taken them, as a careful typist would.
function machine:type(text)
  local codes = machine.scancodes(text)
  for first = 1, #codes, 8 do
    self:press(unpack(codes, first, min(first + 7, #codes)))
    self:run_until(function() return #self.queue == 0 end)
  end
  self:run_for(10)
end

-- Sends bytes on the serial line and runs until the keyboard task has
-- taken them, and ten ticks more.
function machine:send(bytes)
  self.serial_waiting = self.serial_waiting .. bytes
  self:run_until(function() return self.serial_waiting == "" end)
  self:run_for(10)
end

-- Everything the machine sent on the serial line, taken: the next call
-- gives only what came after.
function machine:received()
  local bytes = concat(self.serial_sent)
  self.serial_sent = {}
  return bytes
end

-- A module of the booted system, as require gave it to the main chunk.
function machine:module(name)
  return assert(package.loaded[name], "the system has no module " .. name)
end

-- The task records, in the scheduler's order.
function machine:tasks()
  return self:module("tasks").list()
end

-- The console as text, one string per kept line (newlines included).
function machine:lines()
  local console = self:module("console")
  local lines = {}
  for i = 1, console.line_count() do
    lines[i] = console.line(i)
  end
  return lines
end

-- The console's text as the screen shows it: the stored lines joined.
function machine:text()
  return concat(self:lines())
end

-- Colour of a shown pixel (or of the back buffer's, with back set), as a
-- 24-bit number; unset pixels are black.
function machine:pixel(x, y, back)
  local buffer = back and self.back or self.screen
  return buffer[x + y * self.width] or 0
end

function machine:count_pixels(colour, back)
  local n = 0
  for _, c in pairs(back and self.back or self.screen) do
    if c == colour then
      n = n + 1
    end
  end
  return n
end

machine.WHITE = 0xFFFFFF
machine.MAGENTA = 0xFF00FF

return machine
