-- Error values and the one line that shows each, as lua.c shows them.
return {
  { "error(setmetatable({}, { __tostring = function() error('x') end }))",
    "(error object is a table value)" },
  { "error(setmetatable({}, { __tostring = function() return {} end }))",
    "(error object is a table value)" },
  { "error(setmetatable({}, { __tostring = function() return 42 end }))",
    "(error object is a table value)" },
  { "error(setmetatable({}, { __tostring = function() return 'told' end }))", "told" },
  { "error()", "(error object is a nil value)" },
  { "error({})", "(error object is a table value)" },
  { "error(true)", "(error object is a boolean value)" },
  { "error(42, 0)", "42" },
}
