-- Frames of an idle system: the console's unchanged text comes from its kept
-- images, the screen stays what drawing it whole shows, and nothing is
-- allocated frame after frame.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- Fills the console with lines long enough not to be interned strings.
local function fill(m)
  for i = 1, 4 do
    m:type(("print(('%d'):rep(60))\n"):format(i % 10))
  end
end

-- The squares stopped and the readout fixed, two frames differ only in how
-- the console was drawn.
check.case("an unchanged console is drawn from its images, as drawing it whole draws it", function()
  local real_collectgarbage = collectgarbage
  collectgarbage = function() return 299.01 end
  local m = machine.start({ width = 640, height = 480 })
  collectgarbage = real_collectgarbage
  fill(m)
  for i = 3, 5 do
    m:tasks()[i].wait_until = math.huge
  end
  m:run_frames(2)
  local kept = m:screen_copy()
  local saved = putpixel
  putpixel = function(...) return saved(...) end
  m:run_frames(2)
  local whole = m:screen_copy()
  putpixel = saved
  check.eq(kept, whole, "the screen from the kept images against the whole walk")
  check.truthy(m:count_pixels(machine.WHITE) > 2000, "the console's text is on the screen")
  -- No glyph of the console is walked again while it does not change.
  m:run_frames(2)
  local walked = m.glyphs_walked
  m:run_frames(3)
  check.eq(m.glyphs_walked - walked, 3 * #"memory usage: 300 kilobytes     ",
           "glyphs walked: the readout's alone")
end)

-- Lines that each differ from the line above, as many as a 640x480 screen
-- shows, and the current one a character short of a whole line.
local function fill_screen(m)
  local text = {}
  for i = 1, 29 do
    text[i] = ("%02d"):format(i) .. ("abcdefghij"):sub(i % 10 + 1):rep(3) .. "\n"
  end
  io.write(table.concat(text), ("z"):rep(71))
  io.flush()
end

local function stop_squares(m)
  for i = 3, 5 do
    m:tasks()[i].wait_until = math.huge
  end
end

local function with_lua_putpixel(f)
  local saved = putpixel
  putpixel = function(...) return saved(...) end
  f()
  putpixel = saved
end

check.case("a console that scrolls draws from its lines' images moved up a row", function()
  local real_collectgarbage = collectgarbage
  collectgarbage = function() return 299.01 end
  local m = machine.start({ width = 640, height = 480 })
  collectgarbage = real_collectgarbage
  stop_squares(m)
  fill_screen(m)
  m:run_frames(2)
  local walked = m.glyphs_walked
  io.write("z1")
  io.flush()
  m:run_frames(1)
  -- The readout, the line that closed and the new one; none of the rest.
  check.eq(m.glyphs_walked - walked, #"memory usage: 300 kilobytes     " + 72 + 1,
           "glyphs walked in the frame after the scroll")
  check.eq(m:module("console").view()[1], "02cdefghijcdefghijcdefghij\n", "scrolled a line")
  m:run_frames(1)
  local kept = m:screen_copy()
  with_lua_putpixel(function() m:run_frames(2) end)
  check.eq(kept, m:screen_copy(), "the scrolled screen from the images against the whole walk")
  -- Paged back, the cursor's bar is not drawn, and the text is the same.
  local console = m:module("console")
  console.page_up()
  m:run_frames(2)
  local paged = m:screen_copy()
  with_lua_putpixel(function() m:run_frames(2) end)
  check.eq(paged, m:screen_copy(), "the paged screen from the images against the whole walk")
  console.to_bottom()
  m:run_frames(2)
  check.eq(m:screen_copy(), kept, "back at the bottom")
end)

local FRAMES, PASSES = 20, 5000

-- The machine's own stubs keep pixels and passes in new tables, and replay
-- kept images in Lua; here they keep nothing, so that what the heap gains is
-- the system's own.
local function boot_quiet()
  local create, running, yield = coroutine.create, coroutine.running, coroutine.yield
  local m = machine.new({ width = 640, height = 480 })
  function putpixel() end
  m.put_pixel = putpixel
  function clear_screen() end
  function swap_buffers()
    m.frames = m.frames + 1
  end
  function get_keyboard_interrupt()
    return ""
  end
  function get_timer_ticks()
    if running() == m.co then
      if m.passes_left == 0 then
        yield()
      end
      m.passes_left = m.passes_left - 1
    end
    return m.ticks
  end
  function hlt()
    m.ticks = m.ticks + 1
  end
  function m.kernel.draw_image()
    return true
  end
  function m.kernel.frame_begin() end
  m.co = create(assert(loadfile(here .. "../../userland/quillbase.lua")))
  m:resume(m.kernel)
  return m
end

check.case("with the collector stopped, the heap of an idle system does not grow", function()
  local m = boot_quiet()
  -- Lines too long for Lua to keep one copy of each text.
  for i = 1, 4 do
    io.write(("%d"):format(i):rep(60), "\n")
  end
  io.flush()
  collectgarbage("collect")
  collectgarbage("stop")
  -- The collection shrank stacks and tables, which the first frames regrow,
  -- and the readout's text changes with them.
  m:run_frames(FRAMES)
  -- Passes, not frames: waiting for a frame makes a closure.
  local frames = m.frames
  local before = collectgarbage("count")
  m:run(PASSES)
  local grown = collectgarbage("count") - before
  collectgarbage("restart")
  check.truthy(m.frames - frames >= FRAMES, (m.frames - frames) .. " frames in " .. PASSES .. " passes")
  check.eq(grown, 0, "KB the heap grew by")
end)

check.run()
