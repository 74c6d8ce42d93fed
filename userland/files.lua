-- Files: POSIX files in memory, reached by musl through the kernel's
-- system-call bridge, which hands the results on as they are: a negative
-- number is an error number. Positions are 0-based byte offsets. Contents
-- are kept in pages, so a read or a write costs its own length and a page
-- however large the file is; a page never written reads as zeros.

local type, pairs = type, pairs
local concat = table.concat
local rep, char, sub, gmatch, match = string.rep, string.char, string.sub, string.gmatch, string.match
local ceil, min, max = math.ceil, math.min, math.max
local band, bxor, lshift, rshift, extract =
  bit32.band, bit32.bxor, bit32.lshift, bit32.rshift, bit32.extract
local host = require("host")
local outb, inb, get_timer_ticks = host.outb, host.inb, host.get_timer_ticks

local files = {}

-- A page's string, with Lua's header and terminating zero, fits one 4 KB
-- block of the heap's buddy allocator; a 4096-byte page would take 8 KB.
local PAGE_SIZE = 4096 - 64
files.PAGE_SIZE = PAGE_SIZE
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
  return sub(concat(words), 1, count)
end

local fs = {
  ["/dev/null"] = device(function() return "" end),
  ["/dev/urandom"] = device(random_bytes),
}

-- The root is the only directory and the working one, so every name is a
-- whole path from it: empty and "." elements drop out, ".." climbs. A path
-- that names no file gives nil and why: ENOENT for the empty path, EISDIR
-- for one that ends on a directory (the root, a trailing slash), and true
-- as well when that is the root.
local function resolve(path)
  if path == "" then
    return nil, ENOENT
  end
  local names = {}
  for name in gmatch(path, "[^/]+") do
    if name == ".." then
      names[#names] = nil
    elseif name ~= "." then
      names[#names + 1] = name
    end
  end
  if #names == 0 then
    return nil, EISDIR, true
  end
  if match(path, "/%.?%.?$") then
    return nil, EISDIR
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
    parts[#parts + 1] = sub(page, offset + 1, offset + piece)
  end)
  return concat(parts)
end

-- Bytes past the end are zero in every page (truncate clears them), so a
-- write past the end leaves a hole that reads as zeros.
local function write_at(file, pos, data)
  each_piece(pos, #data, function(index, offset, piece, done)
    local page = file.pages[index] or ZERO_PAGE
    file.pages[index] = sub(page, 1, offset) .. sub(data, done + 1, done + piece)
        .. sub(page, offset + piece + 1)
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
    file.pages[kept - 1] = sub(last, 1, offset) .. sub(ZERO_PAGE, offset + 1)
  end
  file.size = length
end

local function has(flags, flag)
  return band(flags, flag) ~= 0
end

-- Every check comes before the file is made, so a failed open leaves
-- nothing behind. The mode is not kept: there is one user.
function files.open(path, flags, mode)
  local name, failure = resolve(path)
  if not name then
    return -failure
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

function files.read(fd, count)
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

function files.write(fd, data)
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
function files.lseek(fd, offset, whence)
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
function files.close(fd)
  if not fd.file then
    return -EBADF
  end
  fd.file = nil
  return 0
end

-- Descriptors hold the file itself, so they outlive its name.
function files.unlink(path)
  local name, failure = resolve(path)
  if not name then
    return -failure
  end
  if not fs[name] then
    return -ENOENT
  end
  fs[name] = nil
  return 0
end

function files.rename(old, new)
  local from, from_failure = resolve(old)
  local to, to_failure = resolve(new)
  if not from or not to then
    return -(from_failure or to_failure)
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
function files.stat(target)
  local file
  if type(target) == "string" then
    local name, failure, root = resolve(target)
    if root then
      return 0, ROOT_INODE, "directory"
    elseif not name then
      return -failure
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
function files.ftruncate(fd, length)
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
return files
