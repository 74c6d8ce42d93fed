-- The in-memory file system, driven the way the system-call bridge drives it.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local machine = dofile(here .. "machine.lua")

local O_WRONLY_CREAT_TRUNC = 577
local O_WRONLY_CREAT_APPEND = 1089
local SEEK_SET, SEEK_CUR, SEEK_END = 0, 1, 2

local function file(m, path)
  return m:get_local("fs")[path]
end

check.case("a missing file without O_CREAT is -1, silently", function()
  local m = machine.boot()
  check.eq(open("/nothing", 0, 0), -1, "open")
  check.eq(file(m, "/nothing"), nil, "file")
  check.eq(m:text(), "", "console")
end)

check.case("flags 577 create once and never truncate", function()
  local m = machine.boot()
  local fd = open("/f", O_WRONLY_CREAT_TRUNC, 420)
  check.eq(m:text(), "creat\n", "console after the first open")
  check.eq(write(fd, "abc"), 3, "write")
  local again = open("/f", O_WRONLY_CREAT_TRUNC, 420)
  check.eq(m:text(), "creat\n", "console after the second open")
  check.eq(again.pos, 1, "new descriptor's position")
  check.eq(file(m, "/f").buf, "abc", "contents")
  check.eq(file(m, "/f").fd, { fd, again }, "descriptors")
end)

check.case("flags 1089 create, append and start at the end", function()
  local m = machine.boot()
  local fd = open("/log", O_WRONLY_CREAT_APPEND, 420)
  check.eq(m:text(), "creat\nappend\n", "console")
  check.eq(fd.pos, 0, "position in the empty file")
  write(fd, "one")
  local fd2 = open("/log", O_WRONLY_CREAT_APPEND, 420)
  check.eq(fd2.pos, 3, "position after one")
  write(fd2, "two")
  -- O_APPEND only sets where a descriptor starts.
  write(fd, "!")
  check.eq(file(m, "/log").buf, "one!two", "contents")
end)

check.case("writes insert: abc, def, then X through a new descriptor", function()
  local m = machine.boot()
  local fd = open("/w", O_WRONLY_CREAT_TRUNC, 0)
  write(fd, "abc")
  write(fd, "def")
  check.eq(file(m, "/w").buf, "abcdef", "after abc and def")
  check.eq(write(open("/w", 0, 0), "X"), 1, "write X")
  check.eq(file(m, "/w").buf, "aXbcdef", "after X")
  check.eq(write(fd, ""), 0, "an empty write")
  check.eq(file(m, "/w").buf, "aXbcdef", "after an empty write")
end)

check.case("reads echo what they take and move by the count", function()
  local m = machine.boot()
  write(open("/r", 64, 0), "abcdef")
  local fd = open("/r", 0, 0)
  check.eq(read(fd, 2), "ab", "first read")
  check.eq(fd.pos, 3, "position after it")
  check.eq(read(fd, 10), "cdef", "second read")
  check.eq(fd.pos, 13, "position after it")
  check.eq(read(fd, 4), "", "read past the end")
  check.eq(m:lines(), { "creat\n", "ab\n", "cdef\n", "\n", "" }, "console")
end)

check.case("seeks: SEEK_SET is 1-based, SEEK_CUR relative, others and before-start refused", function()
  local m = machine.boot()
  write(open("/s", 64, 0), "hello")
  local fd = open("/s", 0, 0)
  local cases = {
    { 0, SEEK_SET, 1 }, { 3, SEEK_SET, 4 }, { 0, SEEK_CUR, 4 },
    { -2, SEEK_CUR, 2 }, { 0, SEEK_END, -1 }, { 0, 7, -1 },
    { -1, SEEK_SET, -1 }, { -2, SEEK_CUR, -1 },
  }
  for _, c in ipairs(cases) do
    local before = fd.pos
    local result = lseek(fd, c[1], c[2])
    check.eq(result, c[3], string.format("lseek(%d, %d) from %d", c[1], c[2], before))
    check.eq(fd.pos, result == -1 and before or result, "position")
  end
  check.eq(read(fd, 3), "ell", "read after the seeks")
end)

check.case("the devices swallow writes and answer reads with the count", function()
  local m = machine.boot()
  for _, path in ipairs({ "/dev/null", "/dev/urandom" }) do
    local fd = open(path, 0, 0)
    check.truthy(fd ~= -1, path .. " opens")
    check.eq(write(fd, "data"), 4, path .. " write")
    check.eq(file(m, path).buf, "", path .. " contents")
    check.eq(read(fd, 256), 256, path .. " read")
    check.eq(fd.pos, 1, path .. " position")
  end
  check.eq(m:text(), "", "console")
end)

check.run()
