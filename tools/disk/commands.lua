-- The commands of quillbase-disk, over the system's tree of files in the
-- store of a disk image. The tool calls this chunk with its name, its door
-- to the image's store, the description of an error number, and its
-- command line; the chunk gives the exit status.

local ipairs, select, type, unpack = ipairs, select, type, table.unpack
local tool, open_store, describe, image, command = ...
local arguments = { select(6, ...) }

local sqlite3 = require("lsqlite3")
local stored_files = require("stored_files")
local concat = table.concat
local format = string.format
local stdout, stderr, open = io.stdout, io.stderr, io.open

local FAILED, MISUSED = 1, 2

-- ls lists a directory's entries (kind, size, name) in name order; get
-- writes a file's bytes to standard output or LOCALFILE; put makes or
-- replaces PATH with a local file's bytes; rm removes a file, or a
-- directory with nothing in it; mkdir makes a directory in one that
-- exists; check exits 0 when the store and its tree are whole. A PATH is
-- from the disk's root.
local USAGE = "usage: " .. tool .. " IMAGE ls [PATH] | get PATH [LOCALFILE] | put LOCALFILE PATH"
  .. " | rm PATH | mkdir PATH | check"

-- The system keeps these in memory, over whatever the store would hold.
local IN_MEMORY = { tmp = true, dev = true }

-- PATH from the root of the store's tree, or nil: a path through . or
-- .., or into what the system keeps in memory, names nothing on the disk.
local function store_path(path)
  local names = {}
  for name in path:gmatch("[^/]+") do
    if name == "." or name == ".." then
      return nil
    end
    names[#names + 1] = name
  end
  if IN_MEMORY[names[1]] then
    return nil
  end
  return "/" .. concat(names, "/")
end

-- Each command: how many arguments it takes, which of them are paths on
-- the disk, and what it does with the volume; it gives true, or nil and
-- what went wrong, or the error number.
local commands = {}

commands.ls = { least = 0, most = 1, paths = { 1 }, run = function(volume, path)
  local entries, failure = volume.list(path or "/")
  if not entries then
    return nil, failure
  end
  for _, entry in ipairs(entries) do
    stdout:write(format("%s\t%d\t%s\n", entry.kind, entry.size, entry.name))
  end
  return true
end }

commands.get = { least = 1, most = 2, paths = { 1 }, run = function(volume, path, local_file)
  local data, failure = volume.read_file(path)
  if not data then
    return nil, failure
  end
  local into = stdout
  if local_file then
    local message
    into, message = open(local_file, "wb")
    if not into then
      return nil, message
    end
  end
  local written, message = into:write(data)
  if into ~= stdout then
    local closed, unclosed = into:close()
    if written then
      written, message = closed, unclosed
    end
  end
  if not written then
    return nil, (local_file or "standard output") .. ": " .. message
  end
  return true
end }

commands.put = { least = 2, most = 2, paths = { 2 }, run = function(volume, local_file, path)
  local from, message = open(local_file, "rb")
  if not from then
    return nil, message
  end
  local data
  data, message = from:read("*a")
  from:close()
  if not data then
    return nil, local_file .. ": " .. message
  end
  return volume.write_file(path, data)
end }

commands.rm = { least = 1, most = 1, paths = { 1 }, run = function(volume, path)
  return volume.remove(path)
end }

commands.mkdir = { least = 1, most = 1, paths = { 1 }, run = function(volume, path)
  return volume.make_directory(path)
end }

commands.check = { least = 0, most = 0, paths = {}, run = function(volume)
  local whole, fault = volume.check()
  if not whole then
    return nil, "the store is not whole: " .. fault:gsub("\n", "; ")
  end
  return true
end }

local function fail(...)
  stderr:write(tool, ": ", concat({ ... }, ": "), "\n")
  return FAILED
end

local chosen = commands[command or ""]
if not image or not chosen or #arguments < chosen.least or #arguments > chosen.most then
  fail(USAGE)
  return MISUSED
end
for _, position in ipairs(chosen.paths) do
  local given = arguments[position]
  if given then
    arguments[position] = store_path(given)
    if not arguments[position] then
      return fail(given, "names nothing on the disk (no . or .., nothing under /tmp or /dev)")
    end
  end
end

local db, failure = open_store(image, sqlite3.open)
if not db then
  return fail(failure)
end
local volume, code = stored_files.new(db)
if not volume then
  local message = db:errmsg()
  db:close()
  return fail(image, "the store's tree cannot be opened: " .. message .. " (" .. describe(code) .. ")")
end
local done, why = chosen.run(volume, unpack(arguments, 1, chosen.most))
db:close()
if not done then
  local path = arguments[chosen.paths[1] or 0]
  if type(why) == "number" then
    return fail(path or image, describe(why))
  end
  return fail(why)
end
return 0
