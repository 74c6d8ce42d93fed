-- Quillbase userland: the main chunk. The kernel runs it once on the main
-- thread; it builds the file system, the console, drawing, the keyboard and
-- the tasks, opens the demo database and ends in the scheduler, which never
-- returns. Only what typed commands and the kernel call is global.

-- main has already loaded the binding, so no searcher is asked for it.
local sqlite3 = require("lsqlite3")

-- Every other module is embedded in the image: the kernel's loader finds it
-- by name, so this searcher never fails.
package.searchers[2] = function(name)
  return loader, name
end

timer_ticks = 0

-- Tasks: coroutines preempted by a count hook, each with a wake-up tick.
local tasks = {}

function taskadd(func, name, maskcount)
  local co = coroutine.create(func)
  setmaskhook(co, maskcount or 1000)
  local task = {
    name = name or "task_" .. #tasks,
    func = func,
    wait_until = 0,
    co = co,
  }
  tasks[#tasks + 1] = task
  return task
end

-- Files: whole contents held as strings, reached by musl through the
-- kernel's system-call bridge. A position p reads from the p-th byte and
-- writes after the first p bytes.
local O_CREAT = 64
local O_APPEND = 1024
local SEEK_SET = 0
local SEEK_CUR = 1

-- Devices drop what is written and answer a read with the count itself,
-- which the bridge hands over as its decimal digits: enough for SQLite's
-- seed. Those digits never outnumber a count of 1 or more; for a count of 0
-- the bridge keeps none of them.
local function device()
  return {
    buf = "",
    fd = {},
    write = function(fd, data) return #data end,
    read = function(fd, count) return count end,
  }
end

local fs = {
  ["/dev/null"] = device(),
  ["/dev/urandom"] = device(),
}

local function sinsert(str, val, pos)
  return str:sub(1, pos) .. val .. str:sub(pos + 1)
end

function open(pathname, flags, mode)
  local file = fs[pathname]
  if not file then
    if bit32.band(flags, O_CREAT) == 0 then
      return -1
    end
    print("creat")
    file = { buf = "", fd = {} }
    fs[pathname] = file
  end
  local fd = { top = file, pos = 1 }
  if bit32.band(flags, O_APPEND) ~= 0 then
    print("append")
    fd.pos = #file.buf
  end
  file.fd[#file.fd + 1] = fd
  return fd
end

-- A read never takes more than count bytes of a file, yet the position
-- moves by the whole count, as the caller asked for that many.
function read(fd, count)
  local file = fd.top
  if file.read then
    return file.read(fd, count)
  end
  local data = file.buf:sub(fd.pos, fd.pos + count - 1)
  print(data)
  fd.pos = fd.pos + count
  return data
end

local function file_write(fd, buf)
  local file = fd.top
  if file.write then
    return file.write(fd, buf)
  end
  file.buf = sinsert(file.buf, buf, fd.pos)
  fd.pos = fd.pos + #buf
  return #buf
end

-- Seeking from the end is not supported. A seek before the first byte
-- (position below 1, a negative file offset to musl) is refused like
-- one: string positions below 1 would count from the end of the contents.
function lseek(fd, offset, whence)
  local pos
  if whence == SEEK_SET then
    pos = offset + 1
  elseif whence == SEEK_CUR then
    pos = fd.pos + offset
  else
    return -1
  end
  if pos < 1 then
    return -1
  end
  fd.pos = pos
  return pos
end

-- Console: lines of one-byte strings, the last one current. It wraps at
-- WRAP_X characters and is wiped, not scrolled, when CLEAR_Y lines are
-- reached, so a frame never draws more than one screenful.
local terminal_lines = { {} }
local WRAP_X = DISPLAY_WIDTH / 9
local CLEAR_Y = DISPLAY_HEIGHT / 15 - 1
local stdout = 1

local function console_write(buf)
  for i = 1, #buf do
    local c = buf:sub(i, i)
    local line = terminal_lines[#terminal_lines]
    line[#line + 1] = c
    if c == "\n" or #line >= WRAP_X then
      terminal_lines[#terminal_lines + 1] = {}
    end
    if #terminal_lines >= CLEAR_Y then
      terminal_lines = { {} }
    end
  end
  return #buf
end

function write(fd, buf)
  if fd == stdout then
    return console_write(buf)
  end
  return file_write(fd, buf)
end

-- Drawing: one putpixel per pixel; the kernel drops what lies off screen.
function hline(x1, y, x2, r, g, b)
  if x2 > x1 then
    for i = 0, x2 - x1 do
      putpixel(x1 + i, y, r, g, b)
    end
  end
end

function vline(x, y1, y2, r, g, b)
  if y2 > y1 then
    for i = 0, y2 - y1 do
      putpixel(x, y1 + i, r, g, b)
    end
  end
end

function rectangle(x, y, width, height, r, g, b)
  hline(x, y, x + width, r, g, b)
  hline(x, y + height, x + width, r, g, b)
  vline(x, y, y + height, r, g, b)
  vline(x + width, y, y + height, r, g, b)
end

-- The running task sleeps until the pass that begins at least ticks after
-- the current pass began.
local function wait(ticks)
  local co = coroutine.running()
  for _, task in ipairs(tasks) do
    if task.co == co then
      task.wait_until = timer_ticks + ticks
      break
    end
  end
  coroutine.yield()
end

-- Keyboard: scan code set 1, indexed by make code. A pair is unshifted and
-- shifted; a number is a key that types nothing. There are no capitals.
local scancode2char = {
  27, "1", "2", "3", "4", "5", "6", "7",                      -- 0x01
  { "8", "*" }, { "9", "(" }, { "0", ")" },                   -- 0x09
  { "-", "_" }, { "=", "+" }, "\b", "\t",                     -- 0x0C
  "q", "w", "e", "r", "t", "y", "u", "i", "o", "p",           -- 0x10
  { "[", "{" }, { "]", "}" }, "\n", 0,                        -- 0x1A
  "a", "s", "d", "f", "g", "h", "j", "k", "l",                -- 0x1E
  { ";", ":" }, { "'", '"' }, "`", 0, "\\",                   -- 0x27
  "z", "x", "c", "v", "b", "n", "m",                          -- 0x2C
  { ",", "<" }, { ".", ">" }, "/", 0, "*", 0, " ",            -- 0x33
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,             -- 0x3A
  "-", 0, 0, 0, "+",                                          -- 0x4A
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                            -- 0x4F
}

local font = require("font")

-- Unlit pixels are painted black, so a glyph covers whatever lay beneath
-- its rows; nothing beyond a row's length is touched.
local GLYPH_ROW_END = ("\n"):byte()
local GLYPH_LIT = ("."):byte()
local GLYPH_UNLIT = (" "):byte()

-- The console draws every glyph on every frame, so each glyph string is
-- walked once: into a compiled function that makes the very putpixel calls
-- of the walk, in its order. It reads the global putpixel at each call.
local function glyph_painter(glyph)
  local calls = {}
  local column, row = 0, 0
  for i = 1, #glyph do
    local c = glyph:byte(i)
    if c == GLYPH_ROW_END then
      row = row + 1
      column = 0
    elseif c == GLYPH_LIT then
      calls[#calls + 1] = ("putpixel(x + %d, y + %d, r, g, b)"):format(column, row)
      column = column + 1
    elseif c == GLYPH_UNLIT then
      calls[#calls + 1] = ("putpixel(x + %d, y + %d, 0, 0, 0)"):format(column, row)
      column = column + 1
    end
  end
  return load("return function(x, y, r, g, b) local putpixel = putpixel "
              .. table.concat(calls, " ") .. " end", "=glyph")()
end

-- Keyed by the glyph string itself, so a changed font entry gets its own.
local glyph_painters = {}

function drawchar(x, y, character, r, g, b)
  local glyph = font[character]
  if not glyph then
    return
  end
  local paint = glyph_painters[glyph]
  if not paint then
    paint = glyph_painter(glyph)
    glyph_painters[glyph] = paint
  end
  paint(x, y, r, g, b)
end

local CELL_WIDTH = 8
local LINE_HEIGHT = 15

function drawtext(x, y, text)
  text = tostring(text)
  local offset = 0
  for i = 1, #text do
    local c = text:sub(i, i)
    if c == "\n" then
      offset = 0
      y = y + LINE_HEIGHT
    else
      drawchar(x + offset, y, c, 255, 255, 255)
      offset = offset + CELL_WIDTH
    end
  end
end

local tilda = false
local shift_on = 0
local ctrl_on = 0

local SHIFT_LEFT = 0x2A
local SHIFT_RIGHT = 0x36
local CONTROL = 0x1D
local KEY_RELEASED = 0x80

-- Enter: the whole current line, output that stood on it included, is the
-- command. It runs inside the keyboard task under a protected call that the
-- preemption hook can suspend, so a long command does not stop the others.
local function run_command()
  local line = terminal_lines[#terminal_lines]
  io.write("\n")
  local text = table.concat(line)
  local command, message = load(text, text)
  if not command then
    print(message)
    return
  end
  local ok, err = pcall(function() command() end)
  if not ok then
    print(err)
  end
end

function key_pressed(scancode_)
  if scancode_ == SHIFT_LEFT or scancode_ == SHIFT_RIGHT then
    shift_on = 1
  elseif scancode_ == SHIFT_LEFT + KEY_RELEASED
      or scancode_ == SHIFT_RIGHT + KEY_RELEASED then
    shift_on = 0
  elseif scancode_ == CONTROL then
    ctrl_on = 1
  elseif scancode_ == CONTROL + KEY_RELEASED then
    ctrl_on = 0
  else
    local c = scancode2char[scancode_]
    if type(c) == "table" then
      c = c[shift_on + 1]
    end
    if type(c) ~= "string" then
      return
    end
    if c == "\b" then
      table.remove(terminal_lines[#terminal_lines])
    elseif c == "\n" then
      run_command()
    elseif c == "l" and ctrl_on == 1 then
      terminal_lines = { {} }
    elseif c == "`" then
      tilda = not tilda
    else
      -- Echo through standard output, flushed at once, like any output.
      io.write(c)
      io.flush()
    end
  end
end

-- Task bodies.
local function keyboard_task()
  while true do
    for _, scancode_ in ipairs(get_keyboard_interrupt()) do
      key_pressed(scancode_)
    end
    wait(5)
  end
end

-- A demo square is redrawn every 5 ticks, twice per frame, so it is in
-- every frame; its colour component climbs by step every few draws and
-- starts again at 20 before it reaches 255.
local SQUARE_SIDE = 100

local function cycle_square(x, y, colour, draws_per_step, step)
  local component = 20
  while true do
    for _ = 1, draws_per_step do
      local r, g, b = colour(component)
      rectangle(x, y, SQUARE_SIDE, SQUARE_SIDE, r, g, b)
      wait(5)
    end
    component = component + step
    if component >= 255 then
      component = 20
    end
  end
end

local function red_rect_task()
  cycle_square(DISPLAY_WIDTH - 420, 100, function(c) return c, 0, 0 end, 4, 1)
end

local function green_rect_task()
  cycle_square(DISPLAY_WIDTH - 410, 110, function(c) return 0, c, 0 end, 6, 3)
end

local function blue_rect_task()
  cycle_square(DISPLAY_WIDTH - 400, 120, function(c) return 0, 0, c end, 8, 5)
end

local function draw_tilda()
  rectangle(4, 4, DISPLAY_WIDTH - 8, DISPLAY_HEIGHT - 8, 255, 0, 255)
end

-- Line y has its top at y * 15; the cursor is a 2 by 15 bar just right of
-- the last line's last character, where the next one will appear.
local function draw_terminal()
  local pad_x, pad_y = 10, LINE_HEIGHT
  local cursor_x, cursor_y = 0, 1
  for y, line in ipairs(terminal_lines) do
    local text = table.concat(line)
    drawtext(pad_x, y * pad_y, text)
    cursor_x, cursor_y = #text, y
  end
  rectangle(cursor_x * CELL_WIDTH + pad_x, cursor_y * pad_y - 2, 1, 14,
            255, 255, 255)
end

-- The swap clears the back buffer, so every frame is drawn whole. The
-- readout's trailing spaces paint black over what it leaves behind.
local READOUT_Y = 150

local function display_task()
  while true do
    rectangle(0, 0, DISPLAY_WIDTH - 1, DISPLAY_HEIGHT - 1, 255, 255, 255)
    if tilda then
      draw_tilda()
    end
    local message = string.format("memory usage: %u kilobytes     ",
                                  math.ceil(collectgarbage("count")))
    drawtext(DISPLAY_WIDTH - CELL_WIDTH * #message, READOUT_Y, message)
    draw_terminal()
    swap_buffers()
    wait(10)
  end
end

-- Deliberately naive, to give the processor something long to do.
function fib(n)
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
end

taskadd(keyboard_task, "keyboard")
taskadd(display_task, "display")
taskadd(red_rect_task, "red_rect")
taskadd(green_rect_task, "green_rect")
taskadd(blue_rect_task, "blue_rect")

-- Database: in memory only, gone at power-off.
local function database_open()
  db = sqlite3.open_memory()
  db:exec([[
CREATE TABLE test (id INTEGER PRIMARY KEY, data TEXT);
INSERT INTO test (data) VALUES ('hello world');
INSERT INTO test (data) VALUES ('hello lua');
INSERT INTO test (data) VALUES ('hello sqlite3');
]])
end

database_open()

function db_test()
  print(db)
  for row in db:nrows("SELECT * FROM test") do
    print(row.id, row.data)
  end
end

-- The scheduler: the clock is read once per pass and every task judged
-- against it. The list's end is looked up at each step, so a task added
-- during the pass runs in it. A pass that resumed nothing halts until the
-- next interrupt.
while true do
  timer_ticks = get_timer_ticks()
  local any_tasks_ready = false
  local i = 1
  while tasks[i] do
    local task = tasks[i]
    if coroutine.status(task.co) == "suspended"
        and task.wait_until <= timer_ticks then
      any_tasks_ready = true
      local ok, err = coroutine.resume(task.co)
      if not ok then
        print(err)
      end
    end
    i = i + 1
  end
  if not any_tasks_ready then
    hlt()
  end
end
