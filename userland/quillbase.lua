-- Quillbase userland: the main chunk. The kernel runs it once on the main
-- thread; it builds the file system, the console, drawing, the keyboard and
-- the tasks, opens the demo database and ends in the scheduler, which never
-- returns. Only what typed commands and the kernel call is global.

-- The kernel's routines that only the system itself may call.
local kernel = ...

-- main has already loaded the binding, so no searcher is asked for it.
local sqlite3 = require("lsqlite3")

-- Every other module is embedded in the image: the kernel's loader finds it
-- by name, so this searcher never fails.
package.searchers[2] = function(name)
  return loader, name
end

-- What the system itself calls, taken while the chunk loads: a program may
-- reassign or clear any global, and that must break only the program.
-- Drawing still looks up putpixel, drawchar, drawtext and rectangle, which
-- programs may replace on purpose.
local type, pairs, ipairs, tostring, tonumber, pcall, error, load, rawget, rawset =
  type, pairs, ipairs, tostring, tonumber, pcall, error, load, rawget, rawset
local collectgarbage = collectgarbage
local format, sub, byte, char, rep, find, gsub =
  string.format, string.sub, string.byte, string.char, string.rep, string.find, string.gsub
local concat, pack, unpack, remove = table.concat, table.pack, table.unpack, table.remove
local ceil, floor, min, max = math.ceil, math.floor, math.min, math.max
local band, bxor, lshift, rshift, extract =
  bit32.band, bit32.bxor, bit32.lshift, bit32.rshift, bit32.extract
local getinfo, sethook, metatable_of = debug.getinfo, debug.sethook, debug.getmetatable
local get_timer_ticks, get_keyboard_interrupt, hlt, setmaskhook, swap_buffers =
  get_timer_ticks, get_keyboard_interrupt, hlt, setmaskhook, swap_buffers
local outb, inb = outb, inb
local DISPLAY_WIDTH, DISPLAY_HEIGHT = DISPLAY_WIDTH, DISPLAY_HEIGHT

-- Lua's own coroutine functions: programs get their own resume and wrap.
local lua_coroutine = {}
for name, f in pairs(coroutine) do
  lua_coroutine[name] = f
end
local lua_resume = lua_coroutine.resume

-- Standard output itself rather than io.write's default file, which a
-- program may point elsewhere.
local output = io.stdout
local output_write, output_flush = output.write, output.flush

-- The system's own text reaches the console at once.
local function put(text)
  output_write(output, text)
  output_flush(output)
end

-- An error value's text as lua.c finds it, without the program's tostring:
-- a __tostring that fails or gives no string still leaves a message.
local function error_text(value)
  local kind = type(value)
  if kind == "string" or kind == "number" then
    return value
  end
  local meta = metatable_of(value)
  local show = meta and rawget(meta, "__tostring")
  if show then
    local ok, text = pcall(show, value)
    if ok and type(text) == "string" then
      return text
    end
  end
  return "(error object is a " .. kind .. " value)"
end

local function show_error(value)
  put(error_text(value) .. "\n")
end

-- Reporting never raises: with memory exhausted, the line is lost instead
-- of the task or the scheduler that reports it.
local function report(value)
  pcall(show_error, value)
end

-- Programs read timer_ticks; the system keeps its own copy of the clock.
timer_ticks = 0
local pass_ticks = 0

-- Tasks: coroutines preempted by a count hook, each with a wake-up tick.
local tasks = {}

function taskadd(func, name, maskcount)
  local co = lua_coroutine.create(func)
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

-- Programs: a typed command or a task's body, and the coroutines it makes.
-- Those inherit their task's count hook, so the hook may suspend one inside
-- the program's own resume. That resume passes the preemption up to the
-- scheduler and resumes the coroutine again when the task runs next, so a
-- program sees only the yields it makes. A coroutine suspended by the hook
-- stands in a Lua function, one that yielded in the C function yield; a
-- thread that passed a preemption up is marked in preempted with the
-- coroutine it came from, so that where a program stands can be found.
local preempted = setmetatable({}, { __mode = "k" })

-- The running thread gives up the processor as the hook would have it. Where
-- it cannot yield (in a sort comparator, on the main thread) it just goes on.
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

local function came_back_preempted(co)
  if preempted[co] then
    return true
  end
  local top = getinfo(co, 0, "S")
  return top ~= nil and top.what ~= "C"
end

-- os.exit ends the running program, not the system: the innermost typed
-- command, or else the task it runs in. The request stands until the
-- command line or the scheduler takes it; every resume on the way gives up
-- its coroutine for good. Where yielding is impossible, the request travels
-- up as an error instead.
local exit_request

local function end_program()
  local request = exit_request
  request.thread = lua_coroutine.running()
  pcall(lua_coroutine.yield)
  error(request, 0)
end

-- Whether co came back to its resumer because its program is ending. The
-- resumer itself may be preempted before it lets co go, so the request
-- names the thread it ends.
local function exiting(co)
  return exit_request ~= nil and exit_request.thread == co
end

-- Codes as Lua's: none or true is 0, false is 1, a number is truncated.
function os.exit(code)
  if code == nil or code == true then
    code = 0
  elseif code == false then
    code = 1
  else
    local number = tonumber(code)
    if not number then
      error("bad argument #1 to 'exit' (number expected, got " .. type(code) .. ")", 2)
    end
    code = number < 0 and ceil(number) or floor(number)
  end
  output_flush(output)
  exit_request = { code = code }
  end_program()
end

-- The command line or the scheduler has let the program's coroutine go:
-- the status the program asked to exit with.
local function take_exit()
  local code = exit_request.code
  exit_request = nil
  return code
end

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

local function program_resume(co, ...)
  if type(co) ~= "thread" then
    error("bad argument #1 to 'resume' (coroutine expected)", 2)
  end
  return settle(co, lua_resume(co, ...))
end

coroutine.resume = program_resume

-- As Lua's: a string or number error gets the position of the call.
function coroutine.wrap(f)
  if type(f) ~= "function" then
    error("bad argument #1 to 'wrap' (function expected, got " .. type(f) .. ")", 2)
  end
  local co = lua_coroutine.create(f)
  return function(...)
    local results = pack(program_resume(co, ...))
    if not results[1] then
      error(results[2], 2)
    end
    return unpack(results, 2, results.n)
  end
end

-- Files: POSIX files in memory, reached by musl through the kernel's
-- system-call bridge, which hands the results on as they are: a negative
-- number is an error number. Positions are 0-based byte offsets. Contents
-- are kept in pages, so a read or a write costs its own length and a page
-- however large the file is; a page never written reads as zeros.
-- Only file_write is needed outside: the rest stays in the block, which
-- keeps the chunk within Lua's limit of 200 locals.
local file_write
do
  -- A page's string, with Lua's header and terminating zero, fits one 4 KB
  -- block of the heap's buddy allocator; a 4096-byte page would take 8 KB.
  local PAGE_SIZE = 4096 - 64
  local ZERO_PAGE = rep("\0", PAGE_SIZE)

  local O_ACCMODE = 3
  local O_RDONLY = 0
  local O_WRONLY = 1
  local O_RDWR = 2
  local O_CREAT = 64
  local O_EXCL = 128
  local O_TRUNC = 512
  local O_APPEND = 1024
  local SEEK_SET = 0
  local SEEK_CUR = 1
  local SEEK_END = 2
  local ENOENT = 2
  local EBADF = 9
  local EEXIST = 17
  local EISDIR = 21
  local EINVAL = 22

  -- Inode numbers are never reused: SQLite tells files apart by inode.
  local last_inode = 0

  local function new_file(kind)
    last_inode = last_inode + 1
    return { kind = kind, inode = last_inode, size = 0, pages = {} }
  end

  -- A device has no contents: it swallows writes and answers reads itself.
  local function device(read)
    local file = new_file("device")
    file.read = read
    return file
  end

  -- Lua cannot reach the time-stamp counter, so the PIT's running count
  -- stands in for it in the seed.
  local PIT_CHANNEL0 = 0x40
  local PIT_COMMAND = 0x43
  local PIT_LATCH_CHANNEL0 = 0x00
  -- xorshift never leaves zero, so a zero seed is replaced.
  local NONZERO_SEED = 0x2545F491
  local random_state

  local function pit_count()
    outb(PIT_COMMAND, PIT_LATCH_CHANNEL0)
    local low = inb(PIT_CHANNEL0)
    return low + 256 * inb(PIT_CHANNEL0)
  end

  -- Seeded at the first read, when the clock has had time to move.
  local function next_random()
    local x = random_state
    if not x then
      x = bxor(get_timer_ticks(), lshift(pit_count(), 16))
      if x == 0 then
        x = NONZERO_SEED
      end
    end
    x = bxor(x, lshift(x, 13))
    x = bxor(x, rshift(x, 17))
    x = bxor(x, lshift(x, 5))
    random_state = x
    return x
  end

  local function random_bytes(count)
    local words = {}
    for i = 1, ceil(count / 4) do
      local x = next_random()
      words[i] = char(extract(x, 0, 8), extract(x, 8, 8),
                             extract(x, 16, 8), extract(x, 24, 8))
    end
    return concat(words):sub(1, count)
  end

  local fs = {
    ["/dev/null"] = device(function() return "" end),
    ["/dev/urandom"] = device(random_bytes),
  }

  -- The root is the only directory and the working one, so every name is a
  -- whole path from it: empty and "." elements drop out, ".." climbs. A path
  -- that ends on a directory (the root, a trailing slash) names no file: nil,
  -- and true as well when it is the root.
  local function resolve(path)
    local names = {}
    for name in path:gmatch("[^/]+") do
      if name == ".." then
        names[#names] = nil
      elseif name ~= "." then
        names[#names + 1] = name
      end
    end
    if #names == 0 then
      return nil, true
    end
    if path:match("/%.?%.?$") then
      return nil
    end
    return "/" .. concat(names, "/")
  end

  -- Calls visit(index, offset, piece, done) for each part of the bytes
  -- [pos, pos + length) that lies in one page: the page's index, the part's
  -- offset in it and length, and how many bytes of the range came before.
  local function each_piece(pos, length, visit)
    local done = 0
    while done < length do
      local offset = (pos + done) % PAGE_SIZE
      local piece = min(PAGE_SIZE - offset, length - done)
      visit((pos + done - offset) / PAGE_SIZE, offset, piece, done)
      done = done + piece
    end
  end

  local function read_at(file, pos, count)
    local parts = {}
    each_piece(pos, min(count, file.size - pos), function(index, offset, piece)
      local page = file.pages[index] or ZERO_PAGE
      parts[#parts + 1] = page:sub(offset + 1, offset + piece)
    end)
    return concat(parts)
  end

  -- Bytes past the end are zero in every page (truncate clears them), so a
  -- write past the end leaves a hole that reads as zeros.
  local function write_at(file, pos, data)
    each_piece(pos, #data, function(index, offset, piece, done)
      local page = file.pages[index] or ZERO_PAGE
      file.pages[index] = page:sub(1, offset) .. data:sub(done + 1, done + piece)
          .. page:sub(offset + piece + 1)
    end)
    if #data > 0 then
      file.size = max(file.size, pos + #data)
    end
  end

  local function truncate(file, length)
    local kept = ceil(length / PAGE_SIZE)
    for index in pairs(file.pages) do
      if index >= kept then
        file.pages[index] = nil
      end
    end
    local offset = length % PAGE_SIZE
    local last = file.pages[kept - 1]
    if offset > 0 and last then
      file.pages[kept - 1] = last:sub(1, offset) .. ZERO_PAGE:sub(offset + 1)
    end
    file.size = length
  end

  local function has(flags, flag)
    return band(flags, flag) ~= 0
  end

  -- Every check comes before the file is made, so a failed open leaves
  -- nothing behind. The mode is not kept: there is one user.
  function open(path, flags, mode)
    local name = resolve(path)
    if not name then
      return -EISDIR
    end
    local file = fs[name]
    if file and has(flags, O_CREAT) and has(flags, O_EXCL) then
      return -EEXIST
    end
    if not file and not has(flags, O_CREAT) then
      return -ENOENT
    end
    if not file then
      file = new_file("file")
      fs[name] = file
    end
    local access = band(flags, O_ACCMODE)
    local fd = {
      file = file,
      pos = 0,
      readable = access == O_RDONLY or access == O_RDWR,
      writable = access == O_WRONLY or access == O_RDWR,
      append = has(flags, O_APPEND),
    }
    if fd.writable and has(flags, O_TRUNC) and file.kind == "file" then
      truncate(file, 0)
    end
    return fd
  end

  function read(fd, count)
    local file = fd.file
    if not file or not fd.readable then
      return -EBADF
    elseif file.kind == "device" then
      return file.read(count)
    end
    local data = read_at(file, fd.pos, count)
    fd.pos = fd.pos + #data
    return data
  end

  function file_write(fd, data)
    local file = fd.file
    if not file or not fd.writable then
      return -EBADF
    elseif file.kind ~= "device" then
      if fd.append then
        fd.pos = file.size
      end
      write_at(file, fd.pos, data)
      fd.pos = fd.pos + #data
    end
    return #data
  end

  -- Seeking past the end is allowed; the hole appears only if a write follows.
  function lseek(fd, offset, whence)
    local file = fd.file
    if not file then
      return -EBADF
    end
    local base
    if whence == SEEK_SET then
      base = 0
    elseif whence == SEEK_CUR then
      base = fd.pos
    elseif whence == SEEK_END then
      base = file.size
    end
    if not base or base + offset < 0 then
      return -EINVAL
    end
    fd.pos = base + offset
    return fd.pos
  end

  -- Letting go of the file lets an unlinked file's contents go with its last
  -- descriptor.
  function close(fd)
    if not fd.file then
      return -EBADF
    end
    fd.file = nil
    return 0
  end

  -- Descriptors hold the file itself, so they outlive its name.
  function unlink(path)
    local name = resolve(path)
    if not name then
      return -EISDIR
    end
    if not fs[name] then
      return -ENOENT
    end
    fs[name] = nil
    return 0
  end

  function rename(old, new)
    local from, to = resolve(old), resolve(new)
    if not from or not to then
      return -EISDIR
    end
    local file = fs[from]
    if not file then
      return -ENOENT
    end
    fs[from] = nil
    fs[to] = file
    return 0
  end

  -- The root can be looked at (SQLite looks at each element of a path).
  local ROOT_INODE = 0

  -- A path for stat, lstat and access; a descriptor for fstat.
  function stat(target)
    local file
    if type(target) == "string" then
      local name, root = resolve(target)
      if root then
        return 0, ROOT_INODE, "directory"
      elseif not name then
        return -EISDIR
      end
      file = fs[name]
      if not file then
        return -ENOENT
      end
    else
      file = target.file
      if not file then
        return -EBADF
      end
    end
    return file.size, file.inode, file.kind
  end

  -- As on Linux, a descriptor without write access or on a device, and a
  -- negative length, are EINVAL.
  function ftruncate(fd, length)
    local file = fd.file
    if not file then
      return -EBADF
    end
    if not fd.writable or file.kind == "device" or length < 0 then
      return -EINVAL
    end
    truncate(file, length)
    return 0
  end
end

-- Console: lines of one-byte strings, the last one current. It wraps at
-- WRAP_X characters and is wiped, not scrolled, when CLEAR_Y lines are
-- reached, so a frame never draws more than one screenful.
local terminal_lines = { {} }
-- A character's cell and a console line, in pixels.
local CELL_WIDTH = 8
local LINE_HEIGHT = 15
local WRAP_X = DISPLAY_WIDTH / 9
local CLEAR_Y = DISPLAY_HEIGHT / LINE_HEIGHT - 1
local stdout = 1

local function console_write(buf)
  for i = 1, #buf do
    local c = sub(buf, i, i)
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

-- The serial line is a second console. In line mode it mirrors standard
-- output for a terminal, which wants "\r\n" at a line's end. In raw mode
-- only the output of the program a tool sent goes there, escaped, so that
-- the tool can tell it from the frame around it; the system's own lines
-- then stay on the screen.
local serial_read, serial_write = kernel.serial_read, kernel.serial_write

local function for_terminal(text)
  return (gsub(text, "\n", "\r\n"))
end

-- The bytes that frame raw mode (below); when they are data, they follow a
-- DLE.
local RAW_START, RAW_END, INTERRUPT, PROGRAM_END, DLE = 1, 2, 3, 4, 0x10
local LF, CR = byte("\n"), byte("\r")
local RAW_FRAMING = "[\1\2\3\4\16]"
local RAW_FRAMING_OR_NAME_END = "[\1\2\3\4\16\n]"

local function escape(text)
  return (gsub(text, RAW_FRAMING, "\16%0"))
end

local function for_tool(text)
  return for_terminal(escape(text))
end

local line_output = for_terminal

function write(fd, buf)
  if fd == stdout then
    if line_output and buf ~= "" then
      serial_write(line_output(buf))
    end
    return console_write(buf)
  end
  return file_write(fd, buf)
end

-- Drawing: one putpixel per pixel; the kernel drops what lies off screen.
-- While the global putpixel is the kernel's own, the kernel's drawing
-- routines make those very stores themselves, without a Lua call per
-- pixel; a program that replaces putpixel sees every call as before. They
-- are given plain numbers for the coordinates Lua adds to (anything else
-- takes the Lua road, conversions and errors included), and only work
-- short enough that the task is not held up for long in one call: longer
-- lines and texts are drawn in Lua, where the count hook preempts them.
local kernel_putpixel = putpixel
local draw_glyph, draw_text = kernel.draw_glyph, kernel.draw_text
local draw_hline, draw_vline = kernel.draw_hline, kernel.draw_vline
local LONGEST_KERNEL_LINE = 65536
local LONGEST_KERNEL_TEXT = 1024

local function kernel_line(first, last)
  return putpixel == kernel_putpixel and type(first) == "number"
    and last - first <= LONGEST_KERNEL_LINE
end

function hline(x1, y, x2, r, g, b)
  if x2 > x1 then
    if kernel_line(x1, x2) then
      draw_hline(x1, y, x2, r, g, b)
      return
    end
    for i = 0, x2 - x1 do
      putpixel(x1 + i, y, r, g, b)
    end
  end
end

function vline(x, y1, y2, r, g, b)
  if y2 > y1 then
    if kernel_line(y1, y2) then
      draw_vline(x, y1, y2, r, g, b)
      return
    end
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
  local co = lua_coroutine.running()
  for _, task in ipairs(tasks) do
    if task.co == co then
      task.wait_until = pass_ticks + ticks
      break
    end
  end
  lua_coroutine.yield()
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
local GLYPH_ROW_END = byte("\n")
local GLYPH_LIT = byte(".")
local GLYPH_UNLIT = byte(" ")

-- The console draws every glyph on every frame, so each glyph string is
-- walked once: into a compiled function that makes the very putpixel calls
-- of the walk, in its order. It reads the global putpixel at each call.
local function glyph_painter(glyph)
  local calls = {}
  local column, row = 0, 0
  for i = 1, #glyph do
    local c = byte(glyph, i)
    if c == GLYPH_ROW_END then
      row = row + 1
      column = 0
    elseif c == GLYPH_LIT then
      calls[#calls + 1] = format("putpixel(x + %d, y + %d, r, g, b)", column, row)
      column = column + 1
    elseif c == GLYPH_UNLIT then
      calls[#calls + 1] = format("putpixel(x + %d, y + %d, 0, 0, 0)", column, row)
      column = column + 1
    end
  end
  return load("return function(x, y, r, g, b) local putpixel = putpixel "
              .. concat(calls, " ") .. " end", "=glyph")()
end

-- Keyed by the glyph string itself, so a changed font entry gets its own.
local glyph_painters = {}

function drawchar(x, y, character, r, g, b)
  local glyph = font[character]
  if not glyph then
    return
  end
  if putpixel == kernel_putpixel and type(glyph) == "string"
      and type(x) == "number" and type(y) == "number" then
    draw_glyph(x, y, glyph, r, g, b)
    return
  end
  local paint = glyph_painters[glyph]
  if not paint then
    paint = glyph_painter(glyph)
    glyph_painters[glyph] = paint
  end
  paint(x, y, r, g, b)
end

local system_drawchar = drawchar

-- The kernel draws the text up to its end or up to a glyph that is not a
-- string, which the loop below hands to drawchar as before.
function drawtext(x, y, text)
  text = tostring(text)
  local first, offset = 1, 0
  if putpixel == kernel_putpixel and drawchar == system_drawchar
      and type(x) == "number" and type(y) == "number"
      and #text <= LONGEST_KERNEL_TEXT then
    first, offset, y = draw_text(x, y, text, font, CELL_WIDTH, LINE_HEIGHT, 255, 255, 255)
  end
  for i = first, #text do
    local c = sub(text, i, i)
    if c == "\n" then
      offset = 0
      y = y + LINE_HEIGHT
    else
      drawchar(x + offset, y, c, 255, 255, 255)
      offset = offset + CELL_WIDTH
    end
  end
end

-- Whether the display task draws the magenta inner border (toggled by `).
local tilda = false
-- 1 while a shift key is down, 0 after either goes up; one flag for both keys.
local shift_on = 0
local ctrl_on = 0

local SHIFT_LEFT = 0x2A
local SHIFT_RIGHT = 0x36
local CONTROL = 0x1D
local KEY_RELEASED = 0x80

-- The command line: what was typed since the last Enter. It is kept apart
-- from the console, so that neither the wrap nor output standing on the
-- console's line changes a command; the console shows the echo like any
-- output.
local typed = {}

-- Keys and serial bytes are taken from the kernel while a command runs too,
-- and wait here in order until the command line is free: at most
-- TYPE_AHEAD actions of keys, and SERIAL_AHEAD bytes of the serial line,
-- beyond which the kernel holds the line back.
local TYPE_AHEAD = 1024
local SERIAL_AHEAD = 16384
local keys_waiting = {}

-- Serial input not yet taken: the text and the position of its next byte.
-- The position moves past a byte before the byte acts, so that input that
-- arrives while it acts (a program that runs) goes in behind.
local serial_input, serial_pos = "", 1

-- The running command's coroutine, and once Ctrl+C has stopped it, true or
-- the line that says where it was.
local running, interrupted

-- Where a program stands: the first frame, from the top of its innermost
-- coroutine, that is not this chunk's own code.
local OWN_SOURCE = getinfo(1, "S").source

local function position(thread)
  local level = 0
  while true do
    local info = getinfo(thread, level, "Sl")
    if not info then
      return nil
    end
    if info.currentline > 0 and info.source ~= OWN_SOURCE then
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

-- Maps a scancode to what it asks of the command line, following the
-- modifier keys.
local function key_action(scancode_)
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
      return nil
    elseif c == "\b" then
      return "backspace"
    elseif c == "\n" then
      return "enter"
    elseif c == "l" and ctrl_on == 1 then
      return "wipe"
    elseif c == "c" and ctrl_on == 1 then
      return "interrupt"
    elseif c == "`" then
      return "border"
    end
    return c
  end
end

local function key_waits(action)
  if action and #keys_waiting < TYPE_AHEAD then
    keys_waiting[#keys_waiting + 1] = action
  end
end

-- Says whether the serial line brought anything.
local function take_input()
  for _, scancode_ in ipairs(get_keyboard_interrupt()) do
    key_waits(key_action(scancode_))
  end
  if #serial_input - serial_pos >= SERIAL_AHEAD then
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

-- Raw mode, for tools on the serial line: the host sends a name line, a
-- program and 0x04; the system answers "OK", runs it, and frames the
-- outcome between two 0x04 before its ready sign ">". While the name is
-- collected, raw.name is nil.
local RAW_READY = ">"
local raw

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

-- While a command runs, the first Ctrl+C waiting, from either side, stops
-- it; the keys before it still wait their turn.
local function take_interrupt()
  for i = 1, #keys_waiting do
    if keys_waiting[i] == "interrupt" then
      remove(keys_waiting, i)
      interrupted = interrupted or true
      return
    end
  end
  local at = serial_interrupt()
  if at then
    serial_input = sub(serial_input, 1, at - 1) .. sub(serial_input, at + 1)
    interrupted = interrupted or true
  end
end

local function stop_here()
  error(interrupt_line(lua_coroutine.running()), 0)
end

-- The kernel calls this at the end of each time slice in which a thread
-- could not yield (a loop in a sort comparator, say), so the keys are still
-- taken and Ctrl+C still stops the command: the line it gives is raised
-- there as an error. It stays raised at every such slice, and the command
-- is let go at its next yield, so a pcall cannot keep it alive.
local function slice_overrun()
  take_input()
  if not running then
    return nil
  end
  take_interrupt()
  local thread = lua_coroutine.running()
  if interrupted and (thread == running or lua_coroutine.status(running) == "normal") then
    return interrupt_line(thread)
  end
end

kernel.set_slice_overrun(slice_overrun)

-- Runs a compiled command as a program in a coroutine of its own, made
-- here so that it inherits the keyboard task's count hook. Whenever it
-- yields, preempted or by its own coroutine.yield, the keyboard task takes
-- the input that came, gives up the processor and resumes it in the next
-- pass, so a long command does not stop the others; after os.exit or
-- Ctrl+C it is let go. Gives how it ended, "done", "exit", "error" or
-- "interrupted", and the first result, the code, the error value or the
-- line.
--
-- The program's error is caught inside its own coroutine, which then ends
-- normally: a coroutine that dies of an error keeps the stack it failed in,
-- and with it what the program filled memory with, until the keyboard task
-- lets it go. Another task preempted in between could not have that memory.
local FAILED = {}

local function caught(ok, ...)
  if ok then
    return ...
  end
  return FAILED, (...)
end

local function run_program(command)
  local program = lua_coroutine.create(function() return caught(pcall(command)) end)
  running, interrupted = program, nil
  take_interrupt()
  local ok, result, failure = true, nil, nil
  while not interrupted do
    ok, result, failure = lua_resume(program)
    if not ok or lua_coroutine.status(program) ~= "suspended" or exiting(program) then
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
    sethook(innermost(program), stop_here, "", 1)
    lua_resume(program)
    -- Whatever the program asked for on its way out, it has ended.
    exit_request = nil
  end
  local stopped = interrupted
  running, interrupted = nil, nil
  -- A dead coroutine keeps its stack: let it go before reporting, so that
  -- what a command filled memory with can be collected first.
  program = nil
  if exited then
    return "exit", take_exit()
  elseif stopped then
    return "interrupted", stopped
  elseif not ok then
    return "error", result
  elseif result == FAILED then
    return "error", failure
  end
  return "done", result
end

-- An error value's text, found as a command: a __tostring that loops is
-- stopped by Ctrl+C like any command.
local function outcome_text(ending, value)
  if ending == "error" and type(value) ~= "string" and type(value) ~= "number" then
    local converted, text = run_program(function() return error_text(value) end)
    if converted == "done" or converted == "interrupted" then
      return text
    end
    return "(error object is a " .. type(value) .. " value)"
  end
  return value
end

-- The console's line for how a program ended; nil for nothing to say.
local function outcome_line(ending, value)
  if ending == "exit" then
    return value ~= 0 and "exit status " .. value or nil
  elseif ending == "error" or ending == "interrupted" then
    return outcome_text(ending, value)
  end
end

-- Enter: what was typed since the last one is the command.
local function run_command()
  put("\n")
  local text = concat(typed) .. "\n"
  typed = {}
  local command, message = load(text, text)
  if not command then
    report(message)
    return
  end
  local line = outcome_line(run_program(command))
  if line then
    report(line)
  end
end

local function raw_restart()
  raw = { parts = {}, escaped = false }
end

local function raw_enter()
  raw_restart()
  line_output = nil
  serial_write("raw\r\n" .. RAW_READY)
end

-- The screen gets a line of its own, which the serial line does not see.
local function screen_line(text)
  if #terminal_lines[#terminal_lines] > 0 then
    text = "\n" .. text
  end
  console_write(text .. "\n")
end

-- Back in line mode with an empty command line.
local function raw_leave()
  raw = nil
  typed = {}
  line_output = for_terminal
  serial_write("\r\n")
  if #terminal_lines[#terminal_lines] > 0 then
    console_write("\n")
  end
end

-- As lua.c reads a file: a first line starting with # is skipped, its
-- newline kept so that line numbers stay right.
local function run_raw_program(name, source)
  raw_restart()
  serial_write("OK")
  screen_line("running " .. name .. " from the serial line")
  local command, message = load((gsub(source, "^#[^\n]*", "")), "@" .. name)
  local ending, value = "error", message
  if command then
    line_output = for_tool
    ending, value = run_program(command)
    output_flush(output)
    line_output = nil
  end
  local line = outcome_line(ending, value)
  local outcome
  if ending == "done" or ending == "exit" then
    outcome = format("exit %d", ending == "exit" and value or 0)
  else
    outcome = "error " .. line
  end
  serial_write("\4" .. for_tool(outcome) .. "\4" .. RAW_READY)
  if line then
    report(line)
  end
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

-- What a key press or a byte from the serial line asks of the command line:
-- a one-character string types it, a longer one names an action. Ctrl+C
-- with no command running does nothing.
local function take(action)
  if action == "backspace" then
    if #typed > 0 then
      typed[#typed] = nil
      local current = terminal_lines[#terminal_lines]
      current[#current] = nil
      if line_output == for_terminal then
        serial_write("\b \b")
      end
    end
  elseif action == "enter" then
    run_command()
  elseif action == "wipe" then
    terminal_lines = { {} }
    typed = {}
  elseif action == "border" then
    tilda = not tilda
  elseif action == "raw" then
    raw_enter()
  elseif #action == 1 then
    typed[#typed + 1] = action
    -- Echo through standard output, flushed at once, like any output.
    put(action)
  end
end

-- The serial line's control bytes; printable ASCII types itself, other
-- bytes do nothing. CR LF is one Enter.
local SERIAL_ACTIONS = {
  [RAW_START] = "raw", [INTERRUPT] = "interrupt", [0x08] = "backspace", [LF] = "enter",
  [0x0C] = "wipe", [CR] = "enter", [0x7F] = "backspace",
}
local after_cr = false

local function serial_key(b)
  local second_of_crlf = b == LF and after_cr
  after_cr = b == CR
  if second_of_crlf then
    return
  end
  if b >= 0x20 and b <= 0x7E then
    take(char(b))
  elseif SERIAL_ACTIONS[b] then
    take(SERIAL_ACTIONS[b])
  end
end

-- The command line takes what waits, keys first, unless a command runs:
-- then it all waits for the command's end.
local function serve()
  while not running do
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

function key_pressed(scancode_)
  key_waits(key_action(scancode_))
  serve()
end

-- Task bodies. While the serial line brings bytes (a program sent in raw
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

local function keyboard_task()
  local last_failure
  while true do
    local _, err = pcall(keyboard_loop)
    running, interrupted, typed = nil, nil, {}
    local shown, failure = pcall(error_text, err)
    if not shown then
      failure = err
    end
    if failure ~= last_failure then
      if #terminal_lines[#terminal_lines] > 0 then
        pcall(put, "\n")
      end
      report(failure)
    end
    last_failure = failure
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

-- Line y has its top at y * LINE_HEIGHT, PAD_X from the left. The cursor
-- is a bar 2 pixels wide and CURSOR_HEIGHT high, from CURSOR_ABOVE above
-- the last line's top, just right of its last character, where the next
-- one will appear.
local PAD_X = 10
local CURSOR_HEIGHT = 15
local CURSOR_ABOVE = 2

local function draw_terminal()
  local cursor_x, cursor_y = 0, 1
  for y, line in ipairs(terminal_lines) do
    local text = concat(line)
    drawtext(PAD_X, y * LINE_HEIGHT, text)
    cursor_x, cursor_y = #text, y
  end
  rectangle(cursor_x * CELL_WIDTH + PAD_X, cursor_y * LINE_HEIGHT - CURSOR_ABOVE, 1,
            CURSOR_HEIGHT - 1, 255, 255, 255)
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
    local message = format("memory usage: %u kilobytes     ",
                           ceil(collectgarbage("count")))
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
-- next interrupt. A task that failed or called os.exit is given a finished
-- coroutine in place of its own: a dead or abandoned coroutine keeps its
-- stack, and with it whatever the task had filled memory with.
local ENDED = lua_coroutine.create(function() end)
lua_resume(ENDED)

local function scheduler_pass()
  pass_ticks = get_timer_ticks()
  -- Raw, past any metatable a program has put on the globals.
  rawset(_ENV, "timer_ticks", pass_ticks)
  local any_tasks_ready = false
  local i = 1
  while tasks[i] do
    local task = tasks[i]
    if lua_coroutine.status(task.co) == "suspended"
        and task.wait_until <= pass_ticks then
      any_tasks_ready = true
      local ok, err = lua_resume(task.co)
      local exited = exiting(task.co)
      if exited or not ok then
        task.co = ENDED
      end
      if exited then
        local line = outcome_line("exit", take_exit())
        if line then
          report(line)
        end
      elseif not ok then
        report(err)
      end
    end
    i = i + 1
  end
  if not any_tasks_ready then
    hlt()
  end
end

-- Task records are within a program's reach, so even a pass can fail; the
-- system says so and goes on.
while true do
  local ok, err = pcall(scheduler_pass)
  if not ok then
    report(err)
  end
end
