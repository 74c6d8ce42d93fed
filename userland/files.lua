-- Files: POSIX files and directories, reached by musl through the
-- kernel's system-call bridge, which hands the results on as they are: a
-- negative number is an error number. Positions are 0-based byte offsets.
-- Contents are kept in pages, so a read or a write costs its own length and
-- a page however large the file is; a page never written reads as zeros.
-- The files live in memory, or with a disk in the store (stored_files),
-- whose open files keep their changed pages here until they are synced.

local type, pairs, ipairs, next = type, pairs, ipairs, next
local concat, sort = table.concat, table.sort
local now = os.time
local rep, char, sub, gmatch, match = string.rep, string.char, string.sub, string.gmatch, string.match
local ceil, min, max = math.ceil, math.min, math.max
local band, bxor, lshift, rshift, extract =
  bit32.band, bit32.bxor, bit32.lshift, bit32.rshift, bit32.extract
local host = require("host")
local outb, inb, get_timer_ticks = host.outb, host.inb, host.get_timer_ticks

local files = {}

-- A page is a chunk of the store, so that a stored file's pages can be
-- read from there one by one.
local PAGE_SIZE = require("stored_files").CHUNK_SIZE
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
local O_DIRECTORY = 65536
local SEEK_SET = 0
local SEEK_CUR = 1
local SEEK_END = 2
local ENOENT = 2
local EIO = 5
local EBADF = 9
local EBUSY = 16
local EEXIST = 17
local EXDEV = 18
local ENOTDIR = 20
local EISDIR = 21
local EINVAL = 22
local ENOTEMPTY = 39

-- Inode numbers are never reused: SQLite tells files apart by inode.
local last_inode = -1

local function new_node(kind)
  last_inode = last_inode + 2
  local node = { kind = kind, inode = last_inode, mtime = now() }
  if kind == "directory" then
    node.children = {}
  else
    node.size, node.pages = 0, {}
  end
  return node
end

-- A device has no contents: it swallows writes and answers reads itself.
local function device(read)
  local file = new_node("device")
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

-- The memory's directories and files. A node is a table: its kind, inode
-- number, modification time and, for a file, size and pages; a directory
-- maps names to nodes. Memory inode numbers are odd and the store's even,
-- so that no two files share one.
local memory = {}

function memory.lookup(dir, name)
  return dir.children[name]
end

function memory.kind(node)
  return node.kind
end

function memory.inode(node)
  return node.inode
end

function memory.attributes(node)
  return node.size or 0, node.mtime
end

function memory.entries(dir)
  local all = {}
  for name, node in pairs(dir.children) do
    all[#all + 1] = { name, node }
  end
  sort(all, function(a, b) return a[1] < b[1] end)
  return all
end

function memory.has_children(dir)
  return next(dir.children) ~= nil
end

function memory.create(dir, name, kind)
  local node = new_node(kind)
  dir.children[name] = node
  return node
end

function memory.remove_node(dir, name)
  dir.children[name] = nil
  return true
end

-- A replaced file lives on in the descriptors that hold it.
function memory.rename(from_dir, from_name, node, to_dir, to_name)
  from_dir.children[from_name] = nil
  to_dir.children[to_name] = node
  return true
end

function memory.set_mtime(node, mtime)
  node.mtime = mtime
  return true
end

function memory.open(node)
  return node
end

function memory.sync()
  return true
end

memory.release = memory.sync

local function memory_mount(root)
  return { volume = memory, root = root }
end

local devices = new_node("directory")
devices.children.null = device(function() return "" end)
devices.children.urandom = device(random_bytes)

-- Without a disk the root is the memory's, and /tmp a directory in it.
-- With one, the root is the store's, and /tmp (and always /dev) a tree
-- of its own in memory, named at the root.
local memory_root = new_node("directory")
memory_root.children.tmp = new_node("directory")
local root_mount = memory_mount(memory_root)
local mounts = { dev = memory_mount(devices) }

-- Every path outside /tmp and /dev lives in the store from now on. Paths
-- that cross from one to the other are EXDEV, as between file systems.
function files.attach_store(store)
  root_mount = { volume = store, root = store.root }
  mounts.tmp = memory_mount(new_node("directory"))
end

local function inode_of(mount, node)
  local volume = mount.volume
  if volume == memory then
    return node.inode
  end
  return 2 * volume.inode(node)
end

-- The working directory, as the names from the root to it.
local working = {}

-- A path's names from the root: empty and "." elements drop out, ".."
-- climbs (by name, as no links exist), and a relative path starts from
-- the working directory. The second result is whether the path names a
-- directory by its form: a trailing slash, or "." or ".." at the end.
local function names_of(path)
  if path == "" then
    return nil, ENOENT
  end
  local names = {}
  if sub(path, 1, 1) ~= "/" then
    for i, name in ipairs(working) do
      names[i] = name
    end
  end
  for name in gmatch(path, "[^/]+") do
    if name == ".." then
      names[#names] = nil
    elseif name ~= "." then
      names[#names + 1] = name
    end
  end
  local directory = match(path, "/$") or match(path, "^%.%.?$") or match(path, "/%.%.?$")
  return names, directory ~= nil
end

-- Where a path leads: a place with its names, the mount, the directory
-- that holds its last name and that name, and the node if there is one.
-- The root and the mounts' roots are fixed: they cannot be removed or
-- renamed. A missing directory on the way is ENOENT, a file there ENOTDIR.
local function locate(path)
  local names, directory = names_of(path)
  if not names then
    return nil, directory
  end
  local place = { names = names, directory = directory, mount = root_mount,
                  node = root_mount.root, fixed = true }
  for i, name in ipairs(names) do
    local mount = i == 1 and mounts[name]
    if mount then
      place.mount, place.node = mount, mount.root
    else
      local volume, node = place.mount.volume, place.node
      if not node then
        return nil, ENOENT
      elseif volume.kind(node) ~= "directory" then
        return nil, ENOTDIR
      end
      local found, failure = volume.lookup(node, name)
      if failure then
        return nil, failure
      end
      place.dir, place.name, place.node, place.fixed = node, name, found, false
    end
  end
  if place.directory and place.node and place.mount.volume.kind(place.node) ~= "directory" then
    return nil, ENOTDIR
  end
  return place
end

local function kind_at(place)
  return place.mount.volume.kind(place.node)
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

-- A file of the store reads the pages it has not changed from there, as
-- far as its stored size, which a shrink lowers for good.
local function truncate(file, length)
  local kept = ceil(length / PAGE_SIZE)
  if file.stored_size and length < file.stored_size then
    file.stored_size = length
  end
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

-- locate for a path that must name a node: ENOENT where it names none.
local function locate_node(path)
  local place, failure = locate(path)
  if place and not place.node then
    return nil, ENOENT
  end
  return place, failure
end

local function failed(failure)
  return -(failure or EIO)
end

-- Every check comes before the file is made, so a failed open leaves
-- nothing behind. The mode is not kept: there is one user. A directory
-- opens for reading only, to be listed or synced; as on Linux, O_CREAT
-- on a path in a directory's form is EISDIR before anything is looked up.
function files.open(path, flags, mode)
  local names, directory = names_of(path)
  if names and directory and has(flags, O_CREAT) then
    return -EISDIR
  end
  local place, failure = locate(path)
  if not place then
    return -failure
  end
  local volume, node = place.mount.volume, place.node
  if node and has(flags, O_CREAT) and has(flags, O_EXCL) then
    return -EEXIST
  end
  local access = band(flags, O_ACCMODE)
  local writable = access == O_WRONLY or access == O_RDWR
  if not node then
    if not has(flags, O_CREAT) then
      return -ENOENT
    end
    node, failure = volume.create(place.dir, place.name, "file")
    if not node then
      return failed(failure)
    end
  end
  local kind = volume.kind(node)
  if kind == "directory" and (writable or has(flags, O_CREAT)) then
    return -EISDIR
  elseif kind ~= "directory" and has(flags, O_DIRECTORY) then
    return -ENOTDIR
  end
  local fd = {
    mount = place.mount,
    node = node,
    inode = inode_of(place.mount, node),
    kind = kind,
    pos = 0,
    readable = access == O_RDONLY or access == O_RDWR,
    writable = writable,
    append = has(flags, O_APPEND),
  }
  if kind == "directory" then
    fd.file = node
    fd.names = place.names
    return fd
  end
  fd.file = volume.open(node)
  if writable and has(flags, O_TRUNC) and kind == "file" then
    truncate(fd.file, 0)
  end
  return fd
end

function files.read(fd, count)
  local file = fd.file
  if not file or not fd.readable then
    return -EBADF
  elseif fd.kind == "directory" then
    return -EISDIR
  elseif fd.kind == "device" then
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
  elseif fd.kind == "file" then
    if fd.append then
      fd.pos = file.size
    end
    write_at(file, fd.pos, data)
    fd.pos = fd.pos + #data
  end
  return #data
end

-- Seeking past the end is allowed; the hole appears only if a write
-- follows. A directory's position counts its entries.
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
    base = file.size or 0
  end
  if not base or base + offset < 0 then
    return -EINVAL
  end
  fd.pos = base + offset
  return fd.pos
end

-- Once a file's contents are written, its new contents are kept whole:
-- every change to the tree itself is already kept when its call returns.
function files.fsync(fd)
  if not fd.file then
    return -EBADF
  elseif fd.kind ~= "file" then
    return 0
  end
  local done, failure = fd.mount.volume.sync(fd.file)
  return done and 0 or failed(failure)
end

-- Letting go of the file lets an unlinked file's contents go with its last
-- descriptor. The descriptor is closed even when the file's contents
-- could not be kept.
function files.close(fd)
  local file = fd.file
  if not file then
    return -EBADF
  end
  fd.file = nil
  if fd.kind ~= "file" then
    return 0
  end
  local done, failure = fd.mount.volume.release(file)
  return done and 0 or failed(failure)
end

-- Descriptors hold the file itself, so they outlive its name.
function files.unlink(path)
  local place, failure = locate_node(path)
  if not place then
    return -failure
  elseif kind_at(place) == "directory" then
    return -EISDIR
  end
  local done, failure = place.mount.volume.remove_node(place.dir, place.name, place.node)
  return done and 0 or failed(failure)
end

function files.mkdir(path, mode)
  local place, failure = locate(path)
  if not place then
    return -failure
  elseif place.node then
    return -EEXIST
  end
  local made, failure = place.mount.volume.create(place.dir, place.name, "directory")
  return made and 0 or failed(failure)
end

-- As on Linux, "." is EINVAL, and the root and /tmp and /dev are busy.
function files.rmdir(path)
  local place, failure = locate_node(path)
  if not place then
    return -failure
  elseif kind_at(place) ~= "directory" then
    return -ENOTDIR
  elseif match(path, "^%.$") or match(path, "/%.$") then
    return -EINVAL
  elseif place.fixed then
    return -EBUSY
  end
  local volume = place.mount.volume
  if volume.has_children(place.node) then
    return -ENOTEMPTY
  end
  local done, failure = volume.remove_node(place.dir, place.name, place.node)
  return done and 0 or failed(failure)
end

local function is_inside(names, outer)
  if #names <= #outer then
    return false
  end
  for i, name in ipairs(outer) do
    if names[i] ~= name then
      return false
    end
  end
  return true
end

-- As on Linux: a directory may replace an empty directory only, a file a
-- file only, and no directory moves into itself.
function files.rename(old, new)
  local from, from_failure = locate(old)
  local to, to_failure = locate(new)
  if not from or not to then
    return -(from_failure or to_failure)
  elseif not from.node then
    return -ENOENT
  end
  local from_kind = kind_at(from)
  if to.node and inode_of(to.mount, to.node) == inode_of(from.mount, from.node) then
    return 0
  elseif from.fixed or to.fixed then
    return -EBUSY
  elseif from.mount ~= to.mount then
    return -EXDEV
  end
  local volume = from.mount.volume
  if from_kind == "directory" then
    if is_inside(to.names, from.names) then
      return -EINVAL
    elseif to.node and kind_at(to) ~= "directory" then
      return -ENOTDIR
    elseif to.node and volume.has_children(to.node) then
      return -ENOTEMPTY
    end
  elseif to.node and kind_at(to) == "directory" then
    return -EISDIR
  elseif to.directory then
    return -ENOTDIR
  end
  local done, failure = volume.rename(from.dir, from.name, from.node, to.dir, to.name, to.node)
  return done and 0 or failed(failure)
end

function files.chdir(path)
  local place, failure = locate_node(path)
  if not place then
    return -failure
  elseif kind_at(place) ~= "directory" then
    return -ENOTDIR
  end
  working = place.names
  return 0
end

function files.getcwd()
  return "/" .. concat(working, "/")
end

-- The entries of a directory descriptor from its position on, each its
-- name, inode number and kind: "." and ".." first, then the names in
-- order, the root's with /tmp and /dev among them.
function files.readdir(fd)
  if not fd.file then
    return -EBADF
  elseif fd.kind ~= "directory" then
    return -ENOTDIR
  end
  local mount, names = fd.mount, fd.names
  local parent = locate("/" .. concat(names, "/", 1, #names - 1))
  local entries = {
    { ".", fd.inode, "directory" },
    { "..", parent and inode_of(parent.mount, parent.node) or fd.inode, "directory" },
  }
  local listed, failure = mount.volume.entries(fd.node)
  if not listed then
    return failed(failure)
  end
  if #names == 0 then
    for name, mounted in pairs(mounts) do
      listed[#listed + 1] = { name, mounted.root, mounted }
    end
    sort(listed, function(a, b) return a[1] < b[1] end)
  end
  for _, entry in ipairs(listed) do
    local name, node, entry_mount = entry[1], entry[2], entry[3] or mount
    entries[#entries + 1] = { name, inode_of(entry_mount, node), entry_mount.volume.kind(node) }
  end
  local rest = {}
  for i = fd.pos + 1, #entries do
    rest[#rest + 1] = entries[i]
  end
  return rest
end

-- The root can be looked at (SQLite looks at each element of a path). A
-- path for stat, lstat and access; a descriptor for fstat. The size,
-- inode number, kind and modification time in seconds.
function files.stat(target)
  if type(target) == "string" then
    local place, failure = locate_node(target)
    if not place then
      return -failure
    end
    local volume, node = place.mount.volume, place.node
    local size, mtime = volume.attributes(node)
    return size, inode_of(place.mount, node), volume.kind(node), mtime
  end
  local file = target.file
  if not file then
    return -EBADF
  end
  local _, mtime = target.mount.volume.attributes(target.node)
  return file.size or 0, target.inode, target.kind, mtime
end

-- The modification time of a path or a descriptor's file: mtime seconds,
-- or now.
function files.utime(target, mtime)
  local mount, node
  if type(target) == "string" then
    local place, failure = locate_node(target)
    if not place then
      return -failure
    end
    mount, node = place.mount, place.node
  elseif not target.file then
    return -EBADF
  else
    mount, node = target.mount, target.node
  end
  local done, failure = mount.volume.set_mtime(node, mtime or now())
  return done and 0 or failed(failure)
end

-- As on Linux, a descriptor without write access or on a device, and a
-- negative length, are EINVAL.
function files.ftruncate(fd, length)
  local file = fd.file
  if not file then
    return -EBADF
  end
  if not fd.writable or fd.kind ~= "file" or length < 0 then
    return -EINVAL
  end
  truncate(file, length)
  return 0
end

return files
