-- A small test runner: named cases, a few assertions, one report line per
-- failure, and the exit status for ctest. It keeps its own output streams,
-- since booting a machine redirects print and io.write into the console.

local check = {}

local stderr = io.stderr
-- The chunk under test replaces os.exit with its own.
local exit = os.exit
local cases = {}

function check.case(name, body)
  cases[#cases + 1] = { name = name, body = body }
end

local function show(v)
  if type(v) == "string" then
    return string.format("%q", v)
  elseif type(v) == "table" then
    local parts = {}
    for i, item in ipairs(v) do
      parts[i] = show(item)
    end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return tostring(v)
end

local function same(a, b)
  if a == b then
    return true
  end
  if type(a) ~= "table" or type(b) ~= "table" then
    return a == b
  end
  for k, v in pairs(a) do
    if not same(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

-- Deep equality for tables, plain equality otherwise.
function check.eq(actual, expected, what)
  if not same(actual, expected) then
    error(string.format("%s: expected %s, got %s", what or "value",
                        show(expected), show(actual)), 2)
  end
end

function check.truthy(value, what)
  if not value then
    error((what or "condition") .. " does not hold", 2)
  end
end

function check.run()
  local failed = 0
  for _, c in ipairs(cases) do
    local ok, err = xpcall(c.body, debug.traceback)
    if ok then
      stderr:write("ok      ", c.name, "\n")
    else
      failed = failed + 1
      stderr:write("FAILED  ", c.name, "\n", tostring(err), "\n")
    end
  end
  exit(failed == 0 and 0 or 1)
end

return check
