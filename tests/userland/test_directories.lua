-- Directories, the working directory and the files' tree in the store,
-- driven the way the system-call bridge drives them. Each case runs twice:
-- on the files in memory, and on a store in an SQLite database of its own,
-- which must answer alike. Run by lsqlite3_run, the host Lua with lsqlite3.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")
local sqlite3 = require("lsqlite3")

-- musl's values on x86-64.
local O_RDONLY, O_WRONLY, O_RDWR = 0, 1, 2
local O_CREAT, O_EXCL, O_TRUNC, O_DIRECTORY = 64, 128, 512, 65536
local SEEK_SET, SEEK_CUR = 0, 1
local ENOENT, EIO, EBADF, EBUSY, EEXIST, EXDEV, ENOTDIR, EISDIR, EINVAL, ENOSPC, ENOTEMPTY =
  2, 5, 9, 16, 17, 18, 20, 21, 22, 28, 39
local FOPEN_W = O_WRONLY + O_CREAT + O_TRUNC
local WHOLE = 2 ^ 31

local HOST = {
  get_timer_ticks = function() return 0 end,
  outb = function() end,
  inb = function() return 0 end,
}

-- A database file of the case's own, gone when the case ends.
local scratch
local function scratch_database()
  if scratch then
    os.remove(scratch)
  end
  scratch = os.tmpname()
  return scratch
end

-- The files afresh; with a database name, their tree in the store there,
-- as the system starts with a disk, its connection first given setup's
-- SQL. The tree and its connection come back too.
local function boot(database, setup)
  local files = machine.require("files", { host = HOST })
  local tree, db
  if database then
    db = assert(sqlite3.open(database))
    if setup then
      assert(db:exec(setup) == sqlite3.OK)
    end
    tree = assert(require("stored_files").new(db))
    files.attach_store(tree)
  end
  return files, tree, db
end

local function helpers(files)
  local h = {}
  function h.make(path, data)
    local fd = files.open(path, FOPEN_W, 420)
    assert(type(fd) == "table", "open " .. path .. ": " .. tostring(fd))
    check.eq(files.write(fd, data), #data, "writing " .. path)
    return files.close(fd)
  end
  function h.contents(path)
    local fd = files.open(path, O_RDONLY, 0)
    if type(fd) == "number" then
      return fd
    end
    local data = files.read(fd, WHOLE)
    files.close(fd)
    return data
  end
  -- The names a directory lists, after "." and "..".
  function h.names(path)
    local fd = files.open(path, O_RDONLY + O_DIRECTORY, 0)
    if type(fd) == "number" then
      return fd
    end
    local entries = files.readdir(fd)
    files.close(fd)
    check.eq({ entries[1][1], entries[2][1] }, { ".", ".." }, "the first two of " .. path)
    local names = {}
    for i = 3, #entries do
      names[#names + 1] = entries[i][1]
    end
    return names
  end
  return h
end

-- Runs body(files, h, holder) on both holders; holder is "memory" or
-- "store", for the few answers that differ.
local function case(name, body)
  for _, holder in ipairs({ "memory", "store" }) do
    check.case(name .. " (" .. holder .. ")", function()
      local files, tree = boot(holder == "store" and scratch_database() or nil)
      body(files, helpers(files), holder, tree)
      if tree then
        check.eq({ tree.check() }, { true }, "the store's check")
      end
    end)
  end
end

case("mkdir and rmdir answer as on Linux", function(files, h)
  h.make("/file", "x")
  -- Call, path, result.
  local cases = {
    { "mkdir", "/a", 0 }, { "mkdir", "/a", -EEXIST }, { "mkdir", "/a/b/", 0 },
    { "mkdir", "/missing/b", -ENOENT }, { "mkdir", "/file/x", -ENOTDIR },
    { "mkdir", "/file", -EEXIST }, { "mkdir", "/", -EEXIST },
    { "rmdir", "/a", -ENOTEMPTY }, { "rmdir", "/file", -ENOTDIR },
    { "rmdir", "/missing", -ENOENT }, { "rmdir", "/", -EBUSY }, { "rmdir", "/dev", -EBUSY },
    { "rmdir", "/a/b/.", -EINVAL }, { "rmdir", "/a/b", 0 }, { "rmdir", "/a/b", -ENOENT },
    { "unlink", "/a", -EISDIR }, { "rmdir", "a", 0 }, { "unlink", "/file", 0 },
  }
  for _, c in ipairs(cases) do
    check.eq(files[c[1]](c[2], 493), c[3], c[1] .. " " .. c[2])
  end
  check.eq(h.names("/"), { "dev", "tmp" }, "what is left at the root")
end)

case("a directory opens for reading only and reads as EISDIR", function(files, h)
  files.mkdir("/d", 493)
  h.make("/f", "x")
  for _, flags in ipairs({ O_WRONLY, O_RDWR, O_RDONLY + O_CREAT, FOPEN_W }) do
    check.eq(files.open("/d", flags, 0), -EISDIR, "open of a directory with " .. flags)
  end
  check.eq(files.open("/f", O_RDONLY + O_DIRECTORY, 0), -ENOTDIR, "O_DIRECTORY on a file")
  check.eq(files.open("/f/", O_RDONLY, 0), -ENOTDIR, "a file named as a directory")
  check.eq(files.open("/f/x", O_RDWR + O_CREAT, 0), -ENOTDIR, "a file as a parent")
  check.eq(files.open("/none/x", O_RDWR + O_CREAT, 0), -ENOENT, "a missing parent")
  local fd = files.open("/d", O_RDONLY + O_DIRECTORY, 0)
  check.eq(files.read(fd, 10), -EISDIR, "read")
  check.eq(files.write(fd, "x"), -EBADF, "write")
  check.eq(files.fsync(fd), 0, "fsync")
  check.eq({ files.stat(fd) }, { files.stat("/d") }, "fstat and stat")
  check.eq(files.close(fd), 0, "close")
  check.eq(files.readdir(fd), -EBADF, "readdir after close")
  check.eq(files.readdir(files.open("/f", O_RDONLY, 0)), -ENOTDIR, "readdir of a file")
end)

case("a listing gives . and .., then the names in order, and rewinds", function(files, h)
  files.mkdir("/d", 493)
  for _, name in ipairs({ "b", "a", "c.txt", "A" }) do
    h.make("/d/" .. name, name)
  end
  files.mkdir("/d/sub", 493)
  local fd = files.open("/d", O_RDONLY + O_DIRECTORY, 0)
  local entries = files.readdir(fd)
  local listed = {}
  for i, entry in ipairs(entries) do
    listed[i] = entry[1] .. " " .. entry[3]
  end
  check.eq(listed, { ". directory", ".. directory", "A file", "a file", "b file",
                     "c.txt file", "sub directory" }, "the listing")
  check.eq(entries[1][2], select(2, files.stat("/d")), ".'s inode")
  check.eq(entries[2][2], select(2, files.stat("/")), "..'s inode")
  check.eq(entries[4][2], select(2, files.stat("/d/a")), "a's inode")
  check.eq(files.lseek(fd, 5, SEEK_CUR), 5, "past five entries")
  check.eq(#files.readdir(fd), 2, "what is left")
  check.eq(files.lseek(fd, 0, SEEK_SET), 0, "rewind")
  check.eq(#files.readdir(fd), 7, "all again")
  check.eq(h.names("/"), { "d", "dev", "tmp" }, "the root")
  check.eq(h.names("/dev"), { "null", "urandom" }, "/dev")
  local root = files.open("/", O_RDONLY, 0)
  local kinds = {}
  for _, entry in ipairs(files.readdir(root)) do
    kinds[entry[1]] = entry[3]
  end
  check.eq(kinds, { ["."] = "directory", [".."] = "directory", d = "directory",
                    dev = "directory", tmp = "directory" }, "the root's kinds")
end)

case("rename moves directories with what they hold, as Linux allows", function(files, h, holder)
  files.mkdir("/a", 493)
  files.mkdir("/a/in", 493)
  h.make("/a/in/f", "deep")
  files.mkdir("/empty", 493)
  files.mkdir("/full", 493)
  h.make("/full/x", "x")
  h.make("/file", "file")
  -- Old, new, result.
  local cases = {
    { "/a", "/a/in/a", -EINVAL }, { "/a", "/a/b", -EINVAL }, { "/a", "/full", -ENOTEMPTY },
    { "/a", "/file", -ENOTDIR }, { "/file", "/empty", -EISDIR }, { "/file", "/nowhere/f", -ENOENT },
    { "/file", "/f2/", -ENOTDIR }, { "/dev", "/d2", -EBUSY }, { "/a", "/", -EBUSY },
    { "/missing", "/m2", -ENOENT }, { "/a", "/a", 0 },
    { "/a", "/empty", 0 }, { "/empty/in", "/moved", 0 }, { "/file", "/full/x", 0 },
  }
  for _, c in ipairs(cases) do
    check.eq(files.rename(c[1], c[2]), c[3], "rename " .. c[1] .. " " .. c[2])
  end
  check.eq(h.contents("/moved/f"), "deep", "a file in the moved directory")
  check.eq(h.names("/empty"), {}, "the directory that took /a's place")
  check.eq(h.contents("/full/x"), "file", "the replaced file")
  check.eq(files.stat("/a"), -ENOENT, "the old name")
  check.eq(files.rename("/tmp", "/t2"), holder == "store" and -EBUSY or 0, "renaming /tmp")
end)

case("renames between /tmp and the rest cross file systems only with a disk", function(files, h, holder)
  local expected = holder == "store" and -EXDEV or 0
  h.make("/tmp/t", "temporary")
  check.eq(files.rename("/tmp/t", "/kept"), expected, "out of /tmp")
  h.make("/tmp/u", "u")
  files.mkdir("/d", 493)
  check.eq(files.rename("/d", "/tmp/d"), expected, "a directory into /tmp")
  check.eq(h.contents(holder == "store" and "/tmp/t" or "/kept"), "temporary", "the file")
end)

case("the working directory: relative paths start there", function(files, h)
  files.mkdir("/a", 493)
  files.mkdir("/a/b", 493)
  h.make("/a/f", "f")
  check.eq(files.getcwd(), "/", "at start")
  check.eq(files.chdir("/a/b"), 0, "chdir")
  check.eq(files.getcwd(), "/a/b", "getcwd")
  h.make("here", "here")
  check.eq(h.contents("/a/b/here"), "here", "a relative name made there")
  check.eq(h.contents("../f"), "f", "..")
  check.eq(files.chdir(".."), 0, "chdir ..")
  check.eq(files.getcwd(), "/a", "getcwd after it")
  check.eq(files.chdir("f"), -ENOTDIR, "chdir to a file")
  check.eq(files.chdir("none"), -ENOENT, "chdir to nothing")
  check.eq(files.getcwd(), "/a", "unchanged by the failures")
  check.eq(files.chdir("/dev"), 0, "chdir into /dev")
  check.eq(select(3, files.stat("null")), "device", "a device by a relative name")
end)

case("stat gives the kind, the size and a time; utime sets the time", function(files, h)
  h.make("/f", "12345")
  files.mkdir("/d", 493)
  check.eq(select(3, files.stat("/f")), "file", "a file")
  check.eq({ (files.stat("/d")) }, { 0 }, "a directory's size")
  check.eq(select(3, files.stat("/d")), "directory", "a directory")
  check.eq(select(3, files.stat("/tmp")), "directory", "/tmp")
  check.eq(files.utime("/f", 1700000000), 0, "utime")
  check.eq(select(4, files.stat("/f")), 1700000000, "the time set")
  check.eq(files.utime("/d", 1600000000), 0, "utime of a directory")
  check.eq(select(4, files.stat("/d")), 1600000000, "its time")
  check.eq(files.utime("/none", 1), -ENOENT, "utime of nothing")
  local fd = files.open("/f", O_RDONLY, 0)
  check.eq(files.utime(fd, 1500000000), 0, "utime of a descriptor")
  check.eq(select(4, files.stat(fd)), 1500000000, "its time")
end)

case("inode numbers stay unique, an unlinked open file works until closed", function(files, h)
  h.make("/one", "one")
  local fd = files.open("/one", O_RDWR, 0)
  local _, inode = files.stat("/one")
  check.eq(files.unlink("/one"), 0, "unlink")
  check.eq(files.write(fd, "ONE!"), 4, "a write after it")
  check.eq(files.lseek(fd, 0, SEEK_SET), 0, "seek")
  check.eq(files.read(fd, 10), "ONE!", "read after it")
  check.eq(select(2, files.stat(fd)), inode, "its inode stays")
  local seen = { [inode] = "/one" }
  for _, path in ipairs({ "/one", "/two", "/tmp/three", "/dev/null", "/", "/tmp" }) do
    if path ~= "/" and path ~= "/tmp" and path ~= "/dev/null" then
      h.make(path, path)
    end
    local _, number = files.stat(path)
    check.eq(seen[number], nil, path .. "'s inode is new")
    seen[number] = path
  end
  check.eq(files.fsync(fd), 0, "fsync of the unlinked file")
  check.eq(files.close(fd), 0, "close")
  check.eq(h.contents("/one"), "/one", "the new file under the name")
end)

-- Store only: what is kept, and when.

local function store_case(name, body)
  check.case(name, function()
    local database = scratch_database()
    local files, tree = boot(database)
    body(files, helpers(files), tree, database)
    check.eq({ tree.check() }, { true }, "the store's check")
  end)
end

store_case("the store keeps a file's new contents at fsync and close, not before", function(files, h, tree, database)
  h.make("/f", "old")
  local fd = files.open("/f", O_RDWR, 0)
  files.write(fd, "new contents")
  check.eq(tree.read_file("/f"), "old", "before fsync")
  check.eq(select(1, files.stat("/f")), 12, "the size the program sees")
  check.eq(files.fsync(fd), 0, "fsync")
  check.eq(tree.read_file("/f"), "new contents", "after fsync")
  files.ftruncate(fd, 3)
  files.write(fd, "!")
  check.eq(files.close(fd), 0, "close")
  check.eq(tree.read_file("/f"), "new\0\0\0\0\0\0\0\0\0!", "after close")
end)

store_case("files, directories and holes survive a new start on the same database", function(files, h, tree, database)
  local page = files.PAGE_SIZE
  files.mkdir("/lib", 493)
  files.mkdir("/lib/deep", 493)
  h.make("/lib/deep/module.lua", "return 42")
  local big = {}
  for i = 1, 3 * page + 17 do
    big[i] = string.char(i % 251)
  end
  big = table.concat(big)
  h.make("/big", big)
  -- Shrink, grow and write past the old end: no old byte may come back.
  local fd = files.open("/big", O_RDWR, 0)
  files.ftruncate(fd, page + 5)
  files.ftruncate(fd, 2 * page)
  files.lseek(fd, 3 * page, SEEK_SET)
  files.write(fd, "end")
  files.close(fd)
  local expected = big:sub(1, page + 5) .. ("\0"):rep(2 * page - page - 5 + page) .. "end"
  h.make("/tmp/gone", "memory only")
  files.chdir("/lib")
  files, tree = boot(database)
  h = helpers(files)
  check.eq(h.contents("/lib/deep/module.lua"), "return 42", "the module")
  check.truthy(h.contents("/big") == expected, "the file with its holes")
  check.eq(tree.read_file("/big") == expected, true, "read whole from the store")
  check.eq(files.stat("/tmp/gone"), -ENOENT, "/tmp starts empty")
  check.eq(files.getcwd(), "/", "the working directory starts at the root")
  check.eq(h.names("/lib"), { "deep" }, "a listing")
end)

store_case("the whole-path operations of the store agree with the files", function(files, h, tree)
  files.mkdir("/docs", 493)
  h.make("/docs/a.txt", "from the files")
  check.eq(tree.make_directory("/docs/new"), true, "make_directory")
  check.eq({ tree.make_directory("/docs/new") }, { nil, EEXIST }, "again")
  check.eq({ tree.make_directory("/none/x") }, { nil, ENOENT }, "under nothing")
  check.eq(tree.write_file("/docs/new/b.bin", ("\0\1"):rep(5000)), true, "write_file")
  check.eq(tree.write_file("/docs/a.txt", "short"), true, "write_file over a file")
  check.eq({ tree.write_file("/docs", "x") }, { nil, EISDIR }, "write_file over a directory")
  check.eq(h.contents("/docs/new/b.bin"), ("\0\1"):rep(5000), "read by the files")
  check.eq(h.contents("/docs/a.txt"), "short", "the overwritten file")
  check.eq(tree.list("/docs"), { { name = "a.txt", kind = "file", size = 5 },
                                 { name = "new", kind = "directory", size = 0 } }, "list")
  check.eq({ tree.list("/docs/a.txt") }, { nil, ENOTDIR }, "list of a file")
  check.eq({ tree.read_file("/docs/none") }, { nil, ENOENT }, "read_file of nothing")
  check.eq({ tree.remove("/docs/new") }, { nil, ENOTEMPTY }, "remove of a full directory")
  check.eq(tree.remove("/docs/new/b.bin"), true, "remove of a file")
  check.eq(tree.remove("/docs/new"), true, "remove of the emptied directory")
  check.eq(h.names("/docs"), { "a.txt" }, "what the files see")
end)

store_case("a full store is ENOSPC at close, keeps earlier files, and has room after a remove", function(files, h, tree, database)
  -- The store's database may not grow past 64 pages of 4 KB: 256 KB.
  files, tree = boot(database, "PRAGMA max_page_count = 64")
  h = helpers(files)
  check.eq(h.make("/early", "kept"), 0, "a small file")
  local chunk = ("z"):rep(100000)
  check.eq(h.make("/one", chunk), 0, "100 KB")
  local fd = files.open("/two", FOPEN_W, 0)
  files.write(fd, chunk:rep(3))
  check.eq(files.fsync(fd), -ENOSPC, "300 KB more at fsync")
  check.eq(files.close(fd), -ENOSPC, "and at close")
  check.eq(h.contents("/early"), "kept", "the earlier file")
  check.eq(h.contents("/one"), chunk, "the earlier big file")
  check.eq(tree.read_file("/two"), "", "the full file kept its old contents")
  check.eq(files.unlink("/one"), 0, "a remove")
  check.eq(h.make("/three", chunk), 0, "room again")
end)

store_case("a store that refuses to write is EIO for every change, and keeps what it had", function(files, h, tree, database)
  local db
  files, tree, db = boot(database)
  h = helpers(files)
  check.eq(h.make("/kept", "kept"), 0, "a file before")
  files.mkdir("/dir", 493)
  local fd = files.open("/kept", O_RDWR, 0)
  files.write(fd, "changed")
  check.eq(db:exec("PRAGMA query_only = 1"), sqlite3.OK, "the store turns read-only")
  check.eq(files.fsync(fd), -EIO, "fsync")
  check.eq(files.close(fd), -EIO, "close")
  local calls = {
    { "make", function() return files.open("/new", FOPEN_W, 0) end },
    { "mkdir", function() return files.mkdir("/d2", 493) end },
    { "unlink", function() return files.unlink("/kept") end },
    { "rmdir", function() return files.rmdir("/dir") end },
    { "rename", function() return files.rename("/kept", "/moved") end },
    { "utime", function() return files.utime("/kept", 5) end },
  }
  for _, call in ipairs(calls) do
    check.eq(call[2](), -EIO, call[1])
  end
  check.eq(h.contents("/kept"), "kept", "the file as it was kept")
  check.eq(h.names("/"), { "dev", "dir", "kept", "tmp" }, "the tree as it was")
  check.eq(db:exec("PRAGMA query_only = 0"), sqlite3.OK, "writable again")
  check.eq(h.make("/new", "new"), 0, "a file after")
end)

store_case("an error raised inside a change rolls it back and leaves the store usable", function(files, h, tree, database)
  local db
  files, tree, db = boot(database)
  h = helpers(files)
  h.make("/a", "a")
  -- Memory running out in the middle of a change, as a raised error.
  local fd = files.open("/a", O_RDWR, 0)
  files.write(fd, "changed")
  debug.sethook(function()
    if debug.getinfo(2, "n").name == "bind_blob" then
      error("not enough memory", 0)
    end
  end, "c")
  local ok, message = pcall(files.fsync, fd)
  debug.sethook()
  check.eq({ ok, message }, { false, "not enough memory" }, "the error goes on up")
  check.eq(files.close(fd), 0, "the next sync")
  check.eq(h.contents("/a"), "changed", "what it wrote")
  check.eq(h.make("/b", "b"), 0, "a new file after it")
end)

check.case("the store's check finds a broken tree", function()
  local database = scratch_database()
  local files, tree = boot(database)
  helpers(files).make("/f", "data")
  files.mkdir("/d", 493)
  local faults = {
    "INSERT INTO nodes(parent, name, kind) VALUES (999, 'orphan', 'file')",
    "INSERT INTO nodes(parent, name, kind) VALUES ((SELECT id FROM nodes WHERE name = 'f'), 'x', 'file')",
    "INSERT INTO chunks VALUES (999, 0, x'00')",
    "UPDATE nodes SET size = 2 WHERE name = 'f'",
    "INSERT INTO chunks VALUES ((SELECT id FROM nodes WHERE name = 'f'), 5, x'00')",
    "UPDATE nodes SET size = 4 WHERE name = 'd'",
  }
  for _, fault in ipairs(faults) do
    local db = sqlite3.open(database)
    check.eq(db:exec("BEGIN; " .. fault), sqlite3.OK, fault)
    local ok, message = require("stored_files").new(db).check()
    check.eq(ok, nil, fault .. " is found")
    check.eq(type(message), "string", "and told")
    db:exec("ROLLBACK")
    db:close()
  end
  check.eq({ tree.check() }, { true }, "the whole tree")
end)

check.case("the last scratch database goes", function()
  check.truthy(os.remove(scratch), "removed")
end)

check.run()
