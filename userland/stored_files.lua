-- Stored files: the tree of directories and files that lives in the store's
-- database, over a connection it is given (the system's, or a host tool's
-- over the same image). Two tables hold it:
--
--   nodes(id, parent, name, kind, size, mtime)  one row a directory or file;
--       the root is id 1, with no parent; ids are never reused, since they
--       are the files' inode numbers
--   chunks(node, number, data)  a file's bytes, CHUNK_SIZE to a chunk; a
--       chunk never written is zeros, and the last one stops at the size
--
-- Each change is one transaction, so a crash leaves the tree as it was
-- before the change or after it. An open file keeps the chunks it changed
-- in memory; sync writes them and the size in one transaction. Failures
-- are error numbers: ENOSPC when the store is full, EIO for any other.

local type, setmetatable, pairs, ipairs, next, pcall, error =
  type, setmetatable, pairs, ipairs, next, pcall, error
local ceil, min = math.ceil, math.min
local sub, rep, gmatch = string.sub, string.rep, string.gmatch
local concat = table.concat
local format = string.format
local now = os.time

local stored_files = {}

-- A chunk's string, with Lua's header and terminating zero, fits one 4 KB
-- block of the heap's buddy allocator (a 4096-byte one would take 8 KB),
-- and a chunk's row fits one 4 KB page of the store.
local CHUNK_SIZE = 4096 - 64
stored_files.CHUNK_SIZE = CHUNK_SIZE
local ZERO_CHUNK = rep("\0", CHUNK_SIZE)
local ROOT = 1

local ENOENT, EIO, ENOMEM, EBUSY, EEXIST, ENOTDIR, EISDIR, ENOSPC, ENOTEMPTY =
  2, 5, 12, 16, 17, 20, 21, 28, 39
local SQLITE_OK, SQLITE_NOMEM, SQLITE_FULL, SQLITE_ROW, SQLITE_DONE = 0, 7, 13, 100, 101

-- A chunk is a row of a rowid table: a WITHOUT ROWID table keeps a row in
-- an index page, which sends a row over about a quarter of a page into
-- overflow pages.
local SCHEMA = [[
CREATE TABLE IF NOT EXISTS nodes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES nodes(id),
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('file', 'directory')),
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS chunks(
  node INTEGER NOT NULL,
  number INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(node, number));
INSERT OR IGNORE INTO nodes(id, parent, name, kind) VALUES (1, NULL, '', 'directory');
]]

local function errno_of(code)
  if code == SQLITE_FULL then
    return ENOSPC
  elseif code == SQLITE_NOMEM then
    return ENOMEM
  end
  return EIO
end

-- The volume over the connection db, or nil and why. Every method of the
-- connection and its statements is taken here, so that nothing a program
-- does to lsqlite3's shared metatables changes what the files run.
function stored_files.new(db)
  local exec, prepare = db.exec, db.prepare
  local code = exec(db, SCHEMA)
  if code ~= SQLITE_OK then
    return nil, errno_of(code)
  end
  local statements = {}
  local probe = prepare(db, "SELECT 1")
  local reset, step, bind_values, bind_blob, get_values, finalize =
    probe.reset, probe.step, probe.bind_values, probe.bind_blob, probe.get_values, probe.finalize
  local last_insert_rowid, errcode = db.last_insert_rowid, db.errcode
  finalize(probe)

  -- The statement for sql, prepared once; nil and the error number when it
  -- cannot be (the store cannot read its schema).
  local function statement(sql)
    local prepared = statements[sql]
    if not prepared then
      prepared = prepare(db, sql)
      if not prepared then
        return nil, errno_of(errcode(db))
      end
      statements[sql] = prepared
    end
    reset(prepared)
    return prepared
  end

  -- Runs sql with the values bound; all its rows' values, or nil and the
  -- error number.
  local function rows(sql, ...)
    local prepared, failure = statement(sql)
    if not prepared then
      return nil, failure
    end
    bind_values(prepared, ...)
    local all = {}
    local result = step(prepared)
    while result == SQLITE_ROW do
      all[#all + 1] = get_values(prepared)
      result = step(prepared)
    end
    local failure = reset(prepared)
    if result ~= SQLITE_DONE then
      return nil, errno_of(failure ~= SQLITE_OK and failure or result)
    end
    return all
  end

  -- The first row's values, true when it gave none, or nil and the error
  -- number.
  local function run(sql, ...)
    local all, failure = rows(sql, ...)
    if not all then
      return nil, failure
    end
    return all[1] or true
  end

  -- Runs body() in one transaction: it commits when body gives true, and
  -- rolls back when it gives nil and an error number, which it passes on.
  -- An error raised in body (memory ran out) rolls back too, and goes on
  -- up: a transaction left open would fail every later one.
  local function transaction(body)
    local begun = exec(db, "BEGIN IMMEDIATE")
    if begun ~= SQLITE_OK then
      return nil, errno_of(begun)
    end
    local ran, done, failure = pcall(body)
    if not ran then
      exec(db, "ROLLBACK")
      error(done, 0)
    end
    if done then
      local committed = exec(db, "COMMIT")
      if committed == SQLITE_OK then
        return true
      end
      failure = errno_of(committed)
    end
    exec(db, "ROLLBACK")
    return nil, failure
  end

  local volume = { root = { id = ROOT, kind = "directory" } }
  -- What is open, by node id: the contents changed since the last sync,
  -- shared by every descriptor on the file.
  local open_files = {}

  function volume.lookup(dir, name)
    local row, failure = run("SELECT id, kind FROM nodes WHERE parent = ? AND name = ?", dir.id, name)
    if not row then
      return nil, failure
    elseif row == true then
      return nil
    end
    return { id = row[1], kind = row[2] }
  end

  function volume.kind(node)
    return node.kind
  end

  function volume.inode(node)
    return node.id
  end

  function volume.attributes(node)
    local row = run("SELECT size, mtime FROM nodes WHERE id = ?", node.id)
    local open = open_files[node.id]
    if type(row) ~= "table" then
      return open and open.size or 0, 0
    end
    return open and open.size or row[1], row[2]
  end

  function volume.entries(dir)
    local all, failure = rows("SELECT name, id, kind FROM nodes WHERE parent = ? ORDER BY name", dir.id)
    if not all then
      return nil, failure
    end
    for i, row in ipairs(all) do
      all[i] = { row[1], { id = row[2], kind = row[3] } }
    end
    return all
  end

  function volume.has_children(dir)
    local row = run("SELECT EXISTS (SELECT 1 FROM nodes WHERE parent = ?)", dir.id)
    return type(row) ~= "table" or row[1] ~= 0
  end

  function volume.create(dir, name, kind)
    local done, failure = run("INSERT INTO nodes(parent, name, kind, mtime) VALUES (?, ?, ?, ?)",
                              dir.id, name, kind, now())
    if not done then
      return nil, failure
    end
    return { id = last_insert_rowid(db), kind = kind }
  end

  -- A file removed while open goes on in memory: its contents are read in
  -- whole, and it is no longer the store's to keep.
  local function detach(id)
    local open = open_files[id]
    if not open then
      return true
    end
    for number = 0, ceil(open.size / CHUNK_SIZE) - 1 do
      open.pages[number] = open.pages[number]
    end
    setmetatable(open.pages, nil)
    open.detached = true
    open_files[id] = nil
    return true
  end

  local function delete(id)
    local done, failure = run("DELETE FROM chunks WHERE node = ?", id)
    if done then
      done, failure = run("DELETE FROM nodes WHERE id = ?", id)
    end
    return done, failure
  end

  function volume.remove_node(dir, name, node)
    local done, failure = transaction(function() return delete(node.id) end)
    if done then
      detach(node.id)
    end
    return done, failure
  end

  -- replaced is the node that stood under the new name, if any.
  function volume.rename(from_dir, from_name, node, to_dir, to_name, replaced)
    local done, failure = transaction(function()
      if replaced then
        local deleted, failure = delete(replaced.id)
        if not deleted then
          return nil, failure
        end
      end
      return run("UPDATE nodes SET parent = ?, name = ? WHERE id = ?", to_dir.id, to_name, node.id)
    end)
    if done and replaced then
      detach(replaced.id)
    end
    return done, failure
  end

  function volume.set_mtime(node, mtime)
    return run("UPDATE nodes SET mtime = ? WHERE id = ?", mtime, node.id)
  end

  -- Chunks the store holds are read on demand: those below stored_size
  -- are still the file's; past it, a chunk is zeros, whatever the store
  -- holds until the next sync deletes it.
  local function chunk_reader(open)
    return function(pages, number)
      if number * CHUNK_SIZE >= open.stored_size then
        return nil
      end
      local row = run("SELECT data FROM chunks WHERE node = ? AND number = ?", open.id, number)
      if type(row) ~= "table" then
        return nil
      end
      return row[1] .. sub(ZERO_CHUNK, #row[1] + 1)
    end
  end

  -- The contents of the file node, shared by everyone who has it open: its
  -- size, and its changed chunks in pages (a chunk not there is read from
  -- the store). release once for each open.
  function volume.open(node)
    local open = open_files[node.id]
    if not open then
      local size = volume.attributes(node)
      open = { id = node.id, size = size, stored_size = size, users = 0 }
      open.pages = setmetatable({}, { __index = chunk_reader(open) })
      open_files[node.id] = open
    end
    open.users = open.users + 1
    return open
  end

  local function write_chunks(open)
    local size = open.size
    local done, failure =
      run("UPDATE nodes SET size = ?, mtime = ? WHERE id = ?", size, now(), open.id)
    if done then
      done, failure = run("DELETE FROM chunks WHERE node = ? AND number >= ?",
                          open.id, ceil(min(open.stored_size, size) / CHUNK_SIZE))
    end
    for number, data in pairs(open.pages) do
      if not done then
        break
      end
      local length = min(CHUNK_SIZE, size - number * CHUNK_SIZE)
      if length > 0 then
        local prepared
        prepared, failure = statement("INSERT OR REPLACE INTO chunks(node, number, data) VALUES (?, ?, ?)")
        if prepared then
          bind_values(prepared, open.id, number, "")
          bind_blob(prepared, 3, sub(data, 1, length))
          local result = step(prepared)
          reset(prepared)
          done = result == SQLITE_DONE
          failure = not done and errno_of(result) or nil
        else
          done = nil
        end
      end
    end
    return done, failure
  end

  -- The file's changes and size in one transaction; on a failure they stay
  -- in memory for the next sync.
  function volume.sync(open)
    if open.detached or (open.stored_size == open.size and next(open.pages) == nil) then
      return true
    end
    local done, failure = transaction(function() return write_chunks(open) end)
    if done then
      open.stored_size = open.size
      open.pages = setmetatable({}, { __index = chunk_reader(open) })
    end
    return done, failure
  end

  -- The last release syncs; what it cannot write is lost, and the file
  -- keeps the contents of its last sync.
  function volume.release(open)
    local done, failure = volume.sync(open)
    open.users = open.users - 1
    if open.users == 0 and open_files[open.id] == open then
      open_files[open.id] = nil
    end
    return done, failure
  end

  -- Whole paths from the root, for a tool on the host: what the store
  -- holds, not what an open file has yet to sync.

  local function walk(path)
    local node = volume.root
    for name in gmatch(path, "[^/]+") do
      if node.kind ~= "directory" then
        return nil, ENOTDIR
      end
      local failure
      node, failure = volume.lookup(node, name)
      if not node then
        return nil, failure or ENOENT
      end
    end
    return node
  end

  -- The directory a new name goes in, and the name.
  local function walk_parent(path)
    local parent, name = path:match("^(.*)/([^/]+)/*$")
    if not name then
      return nil, EEXIST
    end
    local dir, failure = walk(parent)
    if not dir then
      return nil, failure
    elseif dir.kind ~= "directory" then
      return nil, ENOTDIR
    end
    return dir, name
  end

  function volume.list(path)
    local dir, failure = walk(path)
    if not dir then
      return nil, failure
    elseif dir.kind ~= "directory" then
      return nil, ENOTDIR
    end
    local all, failure = rows("SELECT name, kind, size FROM nodes WHERE parent = ? ORDER BY name", dir.id)
    if not all then
      return nil, failure
    end
    for i, row in ipairs(all) do
      all[i] = { name = row[1], kind = row[2], size = row[3] }
    end
    return all
  end

  function volume.read_file(path)
    local node, failure = walk(path)
    if not node then
      return nil, failure
    elseif node.kind ~= "file" then
      return nil, EISDIR
    end
    local row, failure = run("SELECT size FROM nodes WHERE id = ?", node.id)
    if type(row) ~= "table" then
      return nil, failure or ENOENT
    end
    local size = row[1]
    local chunks, failure = rows("SELECT number, data FROM chunks WHERE node = ?", node.id)
    if not chunks then
      return nil, failure
    end
    local parts = {}
    for number = 0, ceil(size / CHUNK_SIZE) - 1 do
      parts[number + 1] = sub(ZERO_CHUNK, 1, min(CHUNK_SIZE, size - number * CHUNK_SIZE))
    end
    for _, row in ipairs(chunks) do
      parts[row[1] + 1] = row[2] .. sub(parts[row[1] + 1], #row[2] + 1)
    end
    return concat(parts)
  end

  function volume.write_file(path, data)
    local dir, name = walk_parent(path)
    if not dir then
      return nil, name
    end
    return transaction(function()
      local node, failure = volume.lookup(dir, name)
      if failure then
        return nil, failure
      elseif node and node.kind ~= "file" then
        return nil, EISDIR
      elseif not node then
        node, failure = volume.create(dir, name, "file")
        if not node then
          return nil, failure
        end
      end
      local open = { id = node.id, size = #data, stored_size = 0, pages = {} }
      for number = 0, ceil(#data / CHUNK_SIZE) - 1 do
        open.pages[number] = sub(data, number * CHUNK_SIZE + 1, (number + 1) * CHUNK_SIZE)
      end
      return write_chunks(open)
    end)
  end

  -- A file, or a directory with nothing in it.
  function volume.remove(path)
    local node, failure = walk(path)
    if not node then
      return nil, failure
    elseif node.id == ROOT then
      return nil, EBUSY
    elseif node.kind == "directory" and volume.has_children(node) then
      return nil, ENOTEMPTY
    end
    return volume.remove_node(nil, nil, node)
  end

  function volume.make_directory(path)
    local dir, name = walk_parent(path)
    if not dir then
      return nil, name
    end
    local found, failure = volume.lookup(dir, name)
    if found then
      return nil, EEXIST
    elseif failure then
      return nil, failure
    end
    local made, failure = volume.create(dir, name, "directory")
    return made and true, failure
  end

  -- The database's own check, then the tree's: one root, every other node
  -- under a directory, no chunk without its file, none past its size.
  local TREE_FAULTS = {
    { "a node whose parent is missing or no directory", [[
      SELECT count(*) FROM nodes AS child LEFT JOIN nodes AS parent ON parent.id = child.parent
      WHERE child.id <> 1 AND (parent.id IS NULL OR parent.kind <> 'directory')]] },
    { "a root that is missing or not alone", [[
      SELECT (SELECT count(*) FROM nodes WHERE parent IS NULL) <> 1
          OR NOT EXISTS (SELECT 1 FROM nodes WHERE id = 1 AND parent IS NULL AND kind = 'directory')]] },
    { "a chunk without its file", [[
      SELECT count(*) FROM chunks LEFT JOIN nodes ON nodes.id = chunks.node
      WHERE nodes.id IS NULL OR nodes.kind <> 'file']] },
    { "a chunk past its file's size", format([[
      SELECT count(*) FROM chunks JOIN nodes ON nodes.id = chunks.node
      WHERE chunks.number * %d + length(chunks.data) > nodes.size
         OR length(chunks.data) > %d OR chunks.number < 0]], CHUNK_SIZE, CHUNK_SIZE) },
    { "a directory with a size", "SELECT count(*) FROM nodes WHERE kind = 'directory' AND size <> 0" },
  }

  function volume.check()
    local all, failure = rows("PRAGMA integrity_check")
    if not all then
      return nil, "integrity_check failed: error " .. failure
    elseif #all ~= 1 or all[1][1] ~= "ok" then
      local lines = {}
      for i, row in ipairs(all) do
        lines[i] = row[1]
      end
      return nil, concat(lines, "\n")
    end
    for _, fault in ipairs(TREE_FAULTS) do
      local row, failure = run(fault[2])
      if not row then
        return nil, fault[1] .. ": error " .. failure
      elseif row ~= true and row[1] ~= 0 then
        return nil, fault[1]
      end
    end
    return true
  end

  return volume
end

return stored_files
