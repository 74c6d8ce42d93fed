-- The demo: three squares whose colours cycle, drawn with the global
-- rectangle, and the database that db_test shows.

local host = require("host")
local wait = require("tasks").wait
-- main has already loaded the binding, so no searcher is asked for it.
local sqlite3 = require("lsqlite3")

local DISPLAY_WIDTH = host.DISPLAY_WIDTH

local demo = {}

-- A demo square is redrawn every 5 ticks, twice per frame, so it is in
-- every frame; its colour component climbs by step every few draws and
-- starts again at 20 before it reaches 255.
local SQUARE_SIDE = 100

-- The bodies of the three square tasks, red, green and blue, drawing with
-- the globals of env.
function demo.square_tasks(_ENV)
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

  return red_rect_task, green_rect_task, blue_rect_task
end

-- In memory only, gone at power-off.
-- The demo database, which typed commands share as the global db; the
-- system keeps its own reference, since a program may replace the global.
local shared

-- A program that did not run to its end (an error, os.exit, Ctrl+C) may
-- have left a transaction open on the shared database: it is rolled back,
-- as closing a connection of the program's own would, so that a later
-- command's COMMIT cannot commit it. Says whether one was open. A program
-- that ends as it means to may leave one open for the next command.
function demo.roll_back_left_open()
  return shared ~= nil and shared:exec("ROLLBACK") == sqlite3.OK
end

function demo.open_database()
  local db = sqlite3.open_memory()
  shared = db
  db:exec([[
CREATE TABLE test (id INTEGER PRIMARY KEY, data TEXT);
INSERT INTO test (data) VALUES ('hello world');
INSERT INTO test (data) VALUES ('hello lua');
INSERT INTO test (data) VALUES ('hello sqlite3');
]])
  return db
end

return demo
