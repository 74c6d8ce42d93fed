-- The in-memory file system, driven the way the system-call bridge drives it:
-- musl's flag values in, results or negative error numbers out. The module
-- runs on its own, its machine stubbed.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

-- musl's values on x86-64.
local O_RDONLY, O_WRONLY, O_RDWR = 0, 1, 2
local O_CREAT, O_EXCL, O_TRUNC, O_APPEND = 64, 128, 512, 1024
local SEEK_SET, SEEK_CUR, SEEK_END = 0, 1, 2
local ENOENT, EIO, EBADF, EBUSY, EEXIST, EXDEV, ENOTDIR, EISDIR, EINVAL, ENOSPC, ENOTEMPTY =
  2, 5, 9, 16, 17, 18, 20, 21, 22, 28, 39
-- fopen's "w".
local FOPEN_W = O_WRONLY + O_CREAT + O_TRUNC

local WHOLE = 2 ^ 31

-- The file calls, as the module under test gives them (load_files below).
local open, read, write, lseek, close, unlink, rename, stat, ftruncate

local function make(path, data)
  local fd = open(path, FOPEN_W, 420)
  check.eq(write(fd, data), #data, "writing " .. path)
  close(fd)
end

local function contents(path)
  local fd = open(path, O_RDONLY, 0)
  if type(fd) == "number" then
    return fd
  end
  local data = read(fd, WHOLE)
  close(fd)
  return data
end

local function position(fd)
  return lseek(fd, 0, SEEK_CUR)
end

-- The files module, loaded afresh, on a stub of the machine: a clock at
-- ticks, port output recorded, port input from a queue per port.
local function load_files(ticks)
  local ports = { writes = {}, input = {} }
  local host = {
    get_timer_ticks = function() return ticks or 0 end,
    outb = function(port, value) ports.writes[#ports.writes + 1] = { port, value } end,
    inb = function(port)
      local queued = ports.input[port]
      return queued and table.remove(queued, 1) or 0
    end,
  }
  local files = machine.require("files", { host = host })
  open, read, write, lseek = files.open, files.read, files.write, files.lseek
  close, unlink, rename, stat, ftruncate =
    files.close, files.unlink, files.rename, files.stat, files.ftruncate
  return files, ports
end

-- Runs body(files) on a fresh module and checks that nothing reached the
-- console.
local function case(name, body)
  check.case(name, function()
    local printed = {}
    local real_print, real_write = print, io.write
    print = function(...) printed[#printed + 1] = table.concat({ ... }, "\t") end
    io.write = function(...) printed[#printed + 1] = table.concat({ ... }) end
    local ok, err = pcall(body, (load_files()))
    print, io.write = real_print, real_write
    assert(ok, err)
    check.eq(table.concat(printed), "", "console")
  end)
end

case("open answers each flag combination, and a failed open makes nothing", function()
  -- Contents before (nil: no file), flags, result (true: a descriptor),
  -- contents after.
  local cases = {
    { nil, O_RDONLY, -ENOENT, -ENOENT },
    { nil, O_WRONLY + O_TRUNC, -ENOENT, -ENOENT },
    { nil, O_WRONLY + O_EXCL, -ENOENT, -ENOENT },
    { nil, O_RDONLY + O_CREAT, true, "" },
    { nil, O_RDWR + O_CREAT + O_EXCL, true, "" },
    { "abc", O_RDONLY, true, "abc" },
    { "abc", O_RDWR + O_CREAT, true, "abc" },
    { "abc", O_WRONLY + O_CREAT + O_EXCL, -EEXIST, "abc" },
    { "abc", O_WRONLY + O_TRUNC, true, "" },
    { "abc", O_RDWR + O_TRUNC + O_APPEND, true, "" },
    { "abc", FOPEN_W, true, "" },
    { "abc", O_RDONLY + O_TRUNC, true, "abc" },
  }
  for i, c in ipairs(cases) do
    local before, flags, result, after = c[1], c[2], c[3], c[4]
    local path = "/open" .. i
    if before then
      make(path, before)
    end
    local fd = open(path, flags, 420)
    local what = string.format("open(%s, %d)", tostring(before), flags)
    if result == true then
      check.eq(type(fd), "table", what)
      check.eq(position(fd), 0, what .. ": position")
    else
      check.eq(fd, result, what)
    end
    check.eq(contents(path), after, what .. ": contents after")
  end
end)

case("a relative path, repeated slashes and dot elements name one file", function()
  make("/data.db", "x")
  local _, inode = stat("/data.db")
  for _, path in ipairs({ "data.db", "./data.db", "//data.db", "/./data.db",
                          "/sub/../data.db", "/../data.db" }) do
    check.eq(select(2, stat(path)), inode, path)
    check.eq(contents(path), "x", path .. ": contents")
  end
  for _, path in ipairs({ "/", ".", "//", "/data.db/", "/sub/.." }) do
    check.eq(open(path, O_RDWR + O_CREAT, 0), -EISDIR, path .. " is a directory")
  end
  check.eq(stat("/sub"), -ENOENT, "nothing was made under another name")
end)

case("the empty path names nothing, as on Linux", function()
  make("/there", "x")
  local calls = {
    { "open", function() return open("", O_RDWR + O_CREAT, 0) end },
    { "stat", function() return stat("") end },
    { "unlink", function() return unlink("") end },
    { "rename from it", function() return rename("", "/there") end },
    { "rename to it", function() return rename("/there", "") end },
  }
  for _, call in ipairs(calls) do
    check.eq(call[2](), -ENOENT, call[1])
  end
  check.eq(contents("/there"), "x", "the file stays")
end)

case("the access mode decides what reads and writes may do", function()
  -- Flags, read result, write result.
  local cases = {
    { O_RDONLY, "abc", -EBADF },
    { O_WRONLY, -EBADF, 2 },
    { O_RDWR, "abc", 2 },
    { O_RDWR + O_APPEND, "abc", 2 },
  }
  for _, c in ipairs(cases) do
    make("/mode", "abc")
    local fd = open("/mode", c[1], 0)
    check.eq(read(fd, 3), c[2], "read with flags " .. c[1])
    lseek(fd, 0, SEEK_SET)
    check.eq(write(fd, "XY"), c[3], "write with flags " .. c[1])
  end
end)

case("a closed descriptor refuses everything", function()
  make("/closed", "abc")
  local fd = open("/closed", O_RDWR, 0)
  check.eq(close(fd), 0, "close")
  check.eq(close(fd), -EBADF, "a second close")
  check.eq(read(fd, 1), -EBADF, "read")
  check.eq(write(fd, "x"), -EBADF, "write")
  check.eq(lseek(fd, 0, SEEK_SET), -EBADF, "lseek")
  check.eq(stat(fd), -EBADF, "fstat")
  check.eq(ftruncate(fd, 0), -EBADF, "ftruncate")
  check.eq(contents("/closed"), "abc", "contents")
end)

case("a write overwrites from the position and extends past the end", function()
  -- Position, data, contents after, position after.
  local cases = {
    { 0, "XY", "XYcdef", 2 },
    { 2, "XY", "abXYef", 4 },
    { 4, "XYZ", "abcdXYZ", 7 },
    { 6, "gh", "abcdefgh", 8 },
    { 8, "Z", "abcdef\0\0Z", 9 },
    { 3, "", "abcdef", 3 },
    { 9, "", "abcdef", 9 },
  }
  for _, c in ipairs(cases) do
    make("/w", "abcdef")
    local fd = open("/w", O_WRONLY, 0)
    lseek(fd, c[1], SEEK_SET)
    local what = string.format("%q at %d", c[2], c[1])
    check.eq(write(fd, c[2]), #c[2], what)
    check.eq(contents("/w"), c[3], what .. ": contents")
    check.eq(position(fd), c[4], what .. ": position")
  end
end)

case("hello world reopened with w and given XY reads XY", function()
  make("/hello", "hello world")
  make("/hello", "XY")
  check.eq(contents("/hello"), "XY", "contents")
  check.eq(stat("/hello"), 2, "size")
end)

case("O_APPEND writes at the end wherever the position was", function()
  make("/log", "one")
  local fd = open("/log", O_RDWR + O_APPEND, 0)
  local other = open("/log", O_WRONLY + O_APPEND, 0)
  check.eq(lseek(fd, 0, SEEK_SET), 0, "seek to the start")
  check.eq(read(fd, 2), "on", "a read still goes from the position")
  write(fd, "two")
  check.eq(position(fd), 6, "position after the append")
  write(other, "three")
  check.eq(position(other), 11, "the other descriptor's position")
  lseek(fd, 1, SEEK_SET)
  write(fd, "!")
  check.eq(contents("/log"), "onetwothree!", "contents")
end)

case("holes read as zero bytes, within a page and across pages", function(files)
  -- Offset of a one-byte write into an empty file.
  local page = files.PAGE_SIZE
  for _, at in ipairs({ 1, page - 1, page, page + 1, 10000, 3 * page + 5 }) do
    local fd = open("/hole", FOPEN_W, 0)
    lseek(fd, at, SEEK_SET)
    write(fd, "Z")
    check.eq(contents("/hole"), ("\0"):rep(at) .. "Z", "a write at " .. at)
  end
  local fd = open("/hole", FOPEN_W, 0)
  write(fd, ("a"):rep(5000))
  lseek(fd, 3, SEEK_END)
  write(fd, "b")
  check.eq(contents("/hole"), ("a"):rep(5000) .. "\0\0\0b", "a hole after contents")
end)

case("lseek: SET, CUR and END; a negative result or another whence is EINVAL", function()
  make("/s", "hello")
  local fd = open("/s", O_RDONLY, 0)
  -- Offset, whence, result (and the new position unless negative).
  local cases = {
    { 0, SEEK_SET, 0 }, { 3, SEEK_SET, 3 }, { 1, SEEK_CUR, 4 },
    { -2, SEEK_CUR, 2 }, { 0, SEEK_CUR, 2 }, { 0, SEEK_END, 5 },
    { -1, SEEK_END, 4 }, { 10, SEEK_END, 15 }, { 1, SEEK_SET, 1 },
    { -1, SEEK_SET, -EINVAL }, { -2, SEEK_CUR, -EINVAL },
    { -6, SEEK_END, -EINVAL }, { 0, 3, -EINVAL }, { 0, -1, -EINVAL },
  }
  for _, c in ipairs(cases) do
    local before = position(fd)
    local result = lseek(fd, c[1], c[2])
    local what = string.format("lseek(%d, %d) from %d", c[1], c[2], before)
    check.eq(result, c[3], what)
    check.eq(position(fd), result < 0 and before or result, what .. ": position")
  end
  check.eq(read(fd, 3), "ell", "a read after the seeks")
end)

case("a read takes what exists from the position and moves by that much", function()
  make("/r", "abcdef")
  -- Position, count, data, position after.
  local cases = {
    { 0, 2, "ab", 2 }, { 2, 10, "cdef", 6 }, { 6, 4, "", 6 },
    { 9, 4, "", 9 }, { 1, 0, "", 1 }, { 5, 1, "f", 6 },
  }
  local fd = open("/r", O_RDONLY, 0)
  for _, c in ipairs(cases) do
    lseek(fd, c[1], SEEK_SET)
    local what = string.format("read(%d) at %d", c[2], c[1])
    check.eq(read(fd, c[2]), c[3], what)
    check.eq(position(fd), c[4], what .. ": position")
  end
end)

case("two descriptors on one file keep their own positions and share contents", function()
  local a = open("/two", O_RDWR + O_CREAT, 0)
  local b = open("/two", O_RDWR, 0)
  write(a, "hello")
  check.eq(read(b, 2), "he", "b reads what a wrote")
  write(b, "LL")
  check.eq(read(a, 10), "", "a stands at the end")
  lseek(a, 0, SEEK_SET)
  check.eq(read(a, 10), "heLLo", "a reads what b wrote")
  close(open("/two", FOPEN_W, 0))
  check.eq(read(b, 10), "", "b after a truncating open")
  check.eq(stat(a), 0, "size after it")
end)

case("every byte value, NUL included, comes back as written", function()
  local bytes = {}
  for i = 0, 255 do
    bytes[#bytes + 1] = string.char(i)
  end
  -- Twenty rounds cross a page boundary at an odd offset.
  local data = table.concat(bytes):rep(20)
  make("/bin", "\0" .. data)
  local fd = open("/bin", O_RDONLY, 0)
  check.eq(read(fd, 1), "\0", "the leading NUL")
  check.eq(read(fd, WHOLE), data, "all byte values")
end)

-- Page-sized writes as SQLite makes them, then scattered small overwrites and
-- reads checked against a copy kept as one byte per entry.
case("a 1 MB file takes 10,000 small writes and reads at scattered offsets", function()
  local SIZE = 2 ^ 20
  local model = {}
  local fd = open("/big", O_RDWR + O_CREAT, 0)
  for page = 0, SIZE / 4096 - 1 do
    local data = string.char(page % 256):rep(4096)
    check.eq(write(fd, data), 4096, "page " .. page)
    for i = 1, 4096 do
      model[page * 4096 + i] = data:sub(i, i)
    end
  end
  check.eq(stat(fd), SIZE, "size after the pages")
  local seed = 12345
  local function next_offset()
    seed = (seed * 1103515245 + 12345) % 2 ^ 31
    return seed % (SIZE - 100)
  end
  for i = 1, 10000 do
    local at = next_offset()
    local data = string.format("%05d", i):rep(20)
    lseek(fd, at, SEEK_SET)
    write(fd, data)
    for j = 1, 100 do
      model[at + j] = data:sub(j, j)
    end
    at = next_offset()
    lseek(fd, at, SEEK_SET)
    local got = read(fd, 100)
    if got ~= table.concat(model, "", at + 1, at + 100) then
      check.eq(got, table.concat(model, "", at + 1, at + 100), "read " .. i .. " at " .. at)
    end
  end
  check.eq(stat(fd), SIZE, "size after the overwrites")
  check.truthy(contents("/big") == table.concat(model), "the whole file matches")
end)

case("unlink removes the name; open descriptors keep the contents", function()
  make("/gone", "kept")
  local fd = open("/gone", O_RDWR, 0)
  local _, inode = stat("/gone")
  check.eq(unlink("/gone"), 0, "unlink")
  check.eq(stat("/gone"), -ENOENT, "stat after it")
  check.eq(open("/gone", O_RDONLY, 0), -ENOENT, "open after it")
  check.eq(unlink("/gone"), -ENOENT, "a second unlink")
  check.eq(read(fd, 10), "kept", "read through the descriptor")
  check.eq(write(fd, "!"), 1, "write through it")
  check.eq(stat(fd), 5, "fstat size")
  make("/gone", "new")
  local size, new_inode = stat("/gone")
  check.eq(size, 3, "the new file's size")
  check.truthy(new_inode ~= inode, "the new file has its own inode")
  check.eq(unlink("/"), -EISDIR, "unlink of the root")
end)

case("rename replaces the target; the old name goes", function()
  make("/a", "from a")
  make("/b", "from b")
  local old_b = open("/b", O_RDONLY, 0)
  local _, inode_a = stat("/a")
  check.eq(rename("/a", "b"), 0, "rename")
  check.eq(stat("/a"), -ENOENT, "the old name")
  check.eq(contents("/b"), "from a", "the target's contents")
  check.eq(select(2, stat("/b")), inode_a, "the target's inode")
  check.eq(read(old_b, 10), "from b", "a descriptor on the replaced file")
  check.eq(rename("/b", "/b"), 0, "rename onto itself")
  check.eq(contents("/b"), "from a", "contents after it")
  check.eq(rename("/missing", "/c"), -ENOENT, "rename of a missing file")
  check.eq(stat("/c"), -ENOENT, "made nothing")
  check.eq(rename("/b", "/"), -EBUSY, "rename onto the root")
end)

case("stat answers size, inode and kind; ENOENT alone for a missing path", function()
  make("/one", "12345")
  make("/two", "")
  local fd = open("/one", O_RDONLY, 0)
  -- Target, size, kind.
  local cases = {
    { "/one", 5, "file" }, { "one", 5, "file" }, { fd, 5, "file" },
    { "/two", 0, "file" }, { "/dev/null", 0, "device" },
    { "/dev/urandom", 0, "device" }, { "/", 0, "directory" },
    { "/dev/..", 0, "directory" },
  }
  for _, c in ipairs(cases) do
    local size, inode, kind = stat(c[1])
    check.eq({ size, kind }, { c[2], c[3] }, "stat of " .. tostring(c[1]))
    check.eq(type(inode), "number", "inode of " .. tostring(c[1]))
  end
  local inodes = {}
  for _, path in ipairs({ "/one", "/two", "/dev/null", "/dev/urandom", "/" }) do
    local _, inode = stat(path)
    check.eq(inodes[inode], nil, path .. " shares an inode")
    inodes[inode] = path
  end
  check.eq(select(2, stat(fd)), select(2, stat("/one")), "fstat and stat agree")
  check.eq(select("#", stat("/missing")), 1, "results for a missing path")
  check.eq(stat("/missing"), -ENOENT, "a missing path")
  check.eq(stat("/one/"), -ENOTDIR, "a file named as a directory")
end)

case("ftruncate shrinks and extends with zero bytes", function()
  make("/t", "abcdefgh")
  local fd = open("/t", O_RDWR, 0)
  lseek(fd, 5, SEEK_SET)
  -- Length, contents after.
  local cases = {
    { 3, "abc" }, { 6, "abc\0\0\0" }, { 6, "abc\0\0\0" }, { 0, "" },
    { 2, "\0\0" },
  }
  for _, c in ipairs(cases) do
    check.eq(ftruncate(fd, c[1]), 0, "ftruncate to " .. c[1])
    check.eq(contents("/t"), c[2], "contents at " .. c[1])
    check.eq(position(fd), 5, "the position stays")
  end
  local reader = open("/t", O_RDONLY, 0)
  check.eq(ftruncate(reader, 0), -EINVAL, "through a read-only descriptor")
  check.eq(ftruncate(fd, -1), -EINVAL, "to a negative length")
  check.eq(ftruncate(open("/dev/null", O_WRONLY, 0), 0), -EINVAL, "of a device")
  check.eq(contents("/t"), "\0\0", "contents after the refusals")
end)

case("bytes cut off by a shrink do not come back when the file grows", function()
  make("/grow", ("x"):rep(10000))
  local fd = open("/grow", O_RDWR, 0)
  ftruncate(fd, 5000)
  ftruncate(fd, 9000)
  check.eq(contents("/grow"), ("x"):rep(5000) .. ("\0"):rep(4000), "after the extension")
  ftruncate(fd, 4000)
  lseek(fd, 8999, SEEK_SET)
  write(fd, "y")
  check.eq(contents("/grow"), ("x"):rep(4000) .. ("\0"):rep(4999) .. "y", "after a write")
end)

case("/dev/null reads as end of file and swallows writes", function()
  local fd = open("/dev/null", O_RDWR + O_TRUNC, 0)
  check.eq(write(fd, "data"), 4, "write")
  check.eq(read(fd, 256), "", "read")
  check.eq(stat("/dev/null"), 0, "size")
end)

case("/dev/urandom gives exactly the bytes asked for, not all zero", function()
  local fd = open("/dev/urandom", O_RDONLY, 0)
  for _, count in ipairs({ 0, 1, 3, 4, 5, 255, 256, 4097 }) do
    check.eq(#read(fd, count), count, "a read of " .. count)
  end
  local first, second = read(fd, 256), read(fd, 256)
  check.truthy(first:find("[^\0]"), "some byte is not zero")
  check.truthy(first ~= second, "two reads differ")
  check.eq(write(fd, "x"), -EBADF, "write through a read-only descriptor")
  check.eq(write(open("/dev/urandom", O_WRONLY, 0), "x"), 1, "a write is swallowed")
end)

-- The seed comes from the tick count and the PIT's latched channel-0 count.
local function urandom_with(ticks, pit_low, pit_high)
  local _, ports = load_files(ticks)
  ports.input[0x40] = { pit_low, pit_high }
  local data = read(open("/dev/urandom", O_RDONLY, 0), 64)
  check.eq(ports.writes, { { 0x43, 0 } }, "the latch command")
  check.eq(ports.input[0x40], {}, "both PIT bytes read")
  return data
end

check.case("/dev/urandom is seeded from the tick count and the PIT", function()
  local base = urandom_with(7, 0x12, 0x34)
  check.eq(urandom_with(7, 0x12, 0x34), base, "the same seed")
  check.truthy(urandom_with(8, 0x12, 0x34) ~= base, "another tick count")
  check.truthy(urandom_with(7, 0x13, 0x34) ~= base, "another low PIT byte")
  check.truthy(urandom_with(7, 0x12, 0x35) ~= base, "another high PIT byte")
  check.truthy(urandom_with(0, 0, 0):find("[^\0]"), "a zero seed")
end)

check.run()
