-- Startup: what the system takes from its files as it starts. require finds
-- a module in /lib or the working directory once the embedded modules have
-- no such name, and /init.lua, when there is one, runs as the task "init".

local error = error

local startup = {}

local MODULE_PATH = "/lib/?.lua;/lib/?/init.lua;./?.lua"
local INIT_FILE = "/init.lua"

-- The embedded searcher (second, after package.preload) now claims only
-- the names in embedded, so that Lua's own file searcher, third, finds the
-- rest on the files. There are no C modules to find.
function startup.search_files(package, embedded, loader)
  package.path = MODULE_PATH
  package.cpath = ""
  package.searchers[2] = function(name)
    if embedded[name] then
      return loader, name
    end
  end
end

-- The body of the task "init", or nil when there is no /init.lua. A file
-- that does not compile fails the task with the compiler's one line.
function startup.init_body(open, load_file)
  local file = open(INIT_FILE, "rb")
  if not file then
    return nil
  end
  file:close()
  return function()
    local chunk, message = load_file(INIT_FILE)
    if not chunk then
      error(message, 0)
    end
    return chunk()
  end
end

-- The task of /init.lua, once added.
local init_task

-- The tasks added before the scheduler starts are the system's own, which
-- Ctrl+C never stops: init is added by a task of the system's once the
-- scheduler runs, so that it is a program's.
function startup.start_init(add_task, body)
  add_task(function()
    init_task = add_task(body, "init")
  end, "start_init")
end

-- Ctrl+C with no command running stops init while it runs.
function startup.stop_init(stop_task)
  if init_task then
    stop_task(init_task)
  end
end

return startup
