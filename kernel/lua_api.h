// Lua's headers carry no C++ linkage guards; lua.hpp supplies them.
#pragma once

#include "lua.hpp"
