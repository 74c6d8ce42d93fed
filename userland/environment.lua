-- The environment programs run in: the globals, the standard library
-- tables, the metatables of the types that share one, and the default
-- input and output files. A snapshot records it; restoring one puts back
-- every table as it stood, and every table where it stood, so nothing a
-- program did to them outlives it.
--
-- It walks with next and sets with rawset, so that no metamethod a program
-- has set runs in the system's code.

local ipairs, next, rawget, rawset, type = ipairs, next, rawget, rawset, type
local getmetatable, setmetatable, getregistry =
  debug.getmetatable, debug.setmetatable, debug.getregistry

local environment = {}

-- The standard library tables, reached from the globals; package's own
-- tables of what is loaded and how it is found, reached from package.
local LIBRARIES = { "string", "table", "io", "os", "math", "coroutine", "debug", "bit32", "package" }
local PACKAGE_TABLES = { "loaded", "preload", "searchers" }

-- One value of each type whose values share one metatable.
local SHARED_METATABLE_OWNERS = { n = 6, "", 0, false, nil, next, (coroutine.running()) }

-- Where Lua keeps the globals, the io library its default files and the
-- metatable of every file.
local REGISTRY_GLOBALS = 2
local REGISTRY_IO_KEYS = { "_IO_input", "_IO_output" }
local REGISTRY_FILE_METATABLE = "FILE*"

local registry = getregistry()

local function contents(t)
  local copy = {}
  for k, v in next, t do
    copy[k] = v
  end
  return copy
end

local function record(tables, t)
  if type(t) == "table" and not tables[t] then
    tables[t] = { contents = contents(t), metatable = getmetatable(t) }
  end
end

-- A table's field, or nil where there is no table.
local function field(t, key)
  return type(t) == "table" and rawget(t, key) or nil
end

function environment.snapshot()
  local globals = rawget(registry, REGISTRY_GLOBALS)
  local tables = {}
  record(tables, globals)
  for _, name in ipairs(LIBRARIES) do
    record(tables, field(globals, name))
  end
  local package = field(globals, "package")
  for _, name in ipairs(PACKAGE_TABLES) do
    record(tables, field(package, name))
  end
  local shared = {}
  for i = 1, SHARED_METATABLE_OWNERS.n do
    local meta = getmetatable(SHARED_METATABLE_OWNERS[i])
    shared[i] = meta
    record(tables, meta)
  end
  local file_metatable = rawget(registry, REGISTRY_FILE_METATABLE)
  record(tables, file_metatable)
  record(tables, field(file_metatable, "__index"))
  local io_files = {}
  for i, key in ipairs(REGISTRY_IO_KEYS) do
    io_files[i] = rawget(registry, key)
  end
  return { globals = globals, tables = tables, shared = shared, io_files = io_files }
end

local function put_back(t, saved)
  local extra = {}
  for k in next, t do
    if saved.contents[k] == nil then
      extra[#extra + 1] = k
    end
  end
  for _, k in ipairs(extra) do
    rawset(t, k, nil)
  end
  for k, v in next, saved.contents do
    rawset(t, k, v)
  end
  setmetatable(t, saved.metatable)
end

function environment.restore(snapshot)
  rawset(registry, REGISTRY_GLOBALS, snapshot.globals)
  for t, saved in next, snapshot.tables do
    put_back(t, saved)
  end
  for i = 1, SHARED_METATABLE_OWNERS.n do
    setmetatable(SHARED_METATABLE_OWNERS[i], snapshot.shared[i])
  end
  for i, key in ipairs(REGISTRY_IO_KEYS) do
    rawset(registry, key, snapshot.io_files[i])
  end
end

return environment
