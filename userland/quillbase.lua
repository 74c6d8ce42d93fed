-- Quillbase userland: the main chunk. The kernel runs it once on the main
-- thread. It wires the modules, one job each, publishes what typed commands
-- and the kernel call as globals, makes the tasks, opens the demo database
-- and ends in the scheduler, which never returns.
--
--   shell      the command line, raw mode, Ctrl+C and type-ahead
--   keyboard   what a key press asks of the command line
--   serial_keys  what a terminal's bytes on the serial line ask of it
--   line_editor  the line being typed, its history and completion
--   programs   running a program, invisible preemption, os.exit
--   tasks      the tasks and the scheduler
--   files      the POSIX files and directories behind the system-call bridge
--   stored_files  the files' tree in the store, on the disk
--   console    the console's lines, wrap and wipe, and the serial mirror
--   display    the frame: the rings, the readout and the console
--   draw       lines, rectangles and text
--   demo       the squares and the database
--   report     the system's own lines and error texts
--   startup    modules from the files for require, and /init.lua
--   environment  the globals and libraries programs start from
--   font       the glyphs

-- The kernel's routines that only the system itself may call.
local kernel = ...

-- Every module of the system is embedded in the image: the kernel's loader
-- finds it by name, so while they load this searcher never fails. Lua's
-- own file searcher stays after it, for programs' modules (startup).
table.insert(package.searchers, 2, function(name)
  return loader, name
end)
local loaded_before = {}
for name in pairs(package.loaded) do
  loaded_before[name] = true
end

-- The modules reach the machine through two modules of this chunk's own:
-- the host functions, taken before any program could replace the globals,
-- and the kernel's routines. Both leave package.loaded once every module
-- has them, so that no program reaches the routines.
package.loaded.host = {
  DISPLAY_WIDTH = DISPLAY_WIDTH, DISPLAY_HEIGHT = DISPLAY_HEIGHT,
  putpixel = putpixel, clear_screen = clear_screen, swap_buffers = swap_buffers,
  outb = outb, inb = inb,
  setmaskhook = setmaskhook, get_timer_ticks = get_timer_ticks,
  get_keyboard_interrupt = get_keyboard_interrupt, hlt = hlt,
}
package.loaded.kernel = kernel

local programs = require("programs")
local tasks = require("tasks")
local files = require("files")
local console = require("console")
local draw = require("draw")
local shell = require("shell")
local display = require("display")
local demo = require("demo")
local startup = require("startup")

package.loaded.host, package.loaded.kernel = nil, nil

local rawset = rawset
local getinfo = debug.getinfo

-- Programs read timer_ticks; the system keeps its own copy of the clock.
timer_ticks = 0

taskadd = tasks.add

-- A program's coroutines see only the yields they make, a program's top
-- level is its main thread, and os.exit ends the program, not the system.
coroutine.resume, coroutine.wrap, os.exit = programs.resume, programs.wrap, programs.exit
coroutine.running, coroutine.yield = programs.running_thread, programs.yield
xpcall = programs.xpcall

-- The system-call bridge's file calls, handed to the kernel once: it calls
-- these, never the globals, which are a program's to redefine or clear.
-- Descriptors 1 and 2 are the console. open, read, write and lseek stay
-- globals for typed commands.
local STDOUT, STDERR = 1, 2
local console_write, console_write_error, file_write = console.write, console.write_error, files.write

local function write_descriptor(fd, buf)
  if fd == STDOUT then
    return console_write(buf)
  elseif fd == STDERR then
    return console_write_error(buf)
  end
  return file_write(fd, buf)
end

kernel.set_file_calls({
  open = files.open, read = files.read, write = write_descriptor, lseek = files.lseek,
  close = files.close, stat = files.stat, unlink = files.unlink, rename = files.rename,
  ftruncate = files.ftruncate, fsync = files.fsync, mkdir = files.mkdir, rmdir = files.rmdir,
  chdir = files.chdir, getcwd = files.getcwd, readdir = files.readdir, utime = files.utime,
})
open, read, write, lseek = files.open, files.read, write_descriptor, files.lseek

-- hline, vline, rectangle, drawchar and drawtext; the display keeps the
-- console's text drawn with them.
local kept_text = draw.install(_ENV)

key_pressed = shell.key_pressed
kernel.set_slice_overrun(shell.slice_overrun)

-- Deliberately naive, to give the processor something long to do.
function fib(n)
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
end

tasks.wake_on_input(taskadd(shell.task, "keyboard"))
taskadd(display.task(_ENV, kept_text), "display")
local red_rect_task, green_rect_task, blue_rect_task = demo.square_tasks(_ENV)
taskadd(red_rect_task, "red_rect")
taskadd(green_rect_task, "green_rect")
taskadd(blue_rect_task, "blue_rect")

db = demo.open_database()

-- A new connection to the store on the disk; without one, nil and why.
local sqlite_open, open_store = require("lsqlite3").open, kernel.open_store
function store_open()
  return open_store(sqlite_open)
end

-- With a disk, the files outside /tmp and /dev live in the store, over a
-- connection of their own that no program holds.
local files_connection = open_store(sqlite_open)
if files_connection then
  local stored_tree, stored_failure = require("stored_files").new(files_connection)
  if stored_tree then
    files.attach_store(stored_tree)
  else
    print("store: the files' tree cannot be opened (error " .. stored_failure .. "); files live in memory")
  end
end

function db_test()
  print(db)
  for row in db:nrows("SELECT * FROM test") do
    print(row.id, row.data)
  end
end

-- Where a program stands is the first frame that is not the system's own:
-- this chunk's or a module's, whose chunk name is its module name.
local own_code = { [getinfo(1, "S").source] = true }
for name in pairs(package.loaded) do
  own_code[name] = true
end
programs.own_code(own_code)

-- Without a battery clock the time starts at the epoch; the kernel says why.
local clock_note = kernel.clock_note()
if clock_note then
  print(clock_note)
end

-- Whether the files live on the disk, and why not; nothing when they do.
local store_note = kernel.store_note()
if store_note then
  print(store_note)
end

-- The embedded modules are those the system loaded; other names are
-- looked for on the files.
local embedded = {}
for name in pairs(package.loaded) do
  embedded[name] = not loaded_before[name] or nil
end
startup.search_files(package, embedded, loader)
local init_body = startup.init_body(io.open, loadfile)
if init_body then
  startup.start_init(tasks.add, init_body)
  local stop_init, stop_task = startup.stop_init, tasks.stop
  shell.on_interrupt(function()
    stop_init(stop_task)
  end)
end

-- What every program starts from: the environment as it stands now.
shell.keep_standard_environment()

-- Raw, past any metatable a program has put on the globals.
tasks.run(function(ticks)
  rawset(_ENV, "timer_ticks", ticks)
end)
