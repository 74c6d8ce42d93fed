// Lua numbers to machine integers, the same way for every host function and
// the bridge: truncation toward zero, with NaN and values the integer type
// cannot hold reading as 0 (a plain cast of those is undefined).
#pragma once

#include <stdint.h>

#include "lua.hpp"

constexpr lua_Number TWO_POW_63 = 9223372036854775808.0;
constexpr lua_Number TWO_POW_31 = 2147483648.0;

static inline int64_t number_to_int64(lua_Number x)
{
    if (!(x > -TWO_POW_63 && x < TWO_POW_63))
        return 0;
    return (int64_t)x;
}

static inline int32_t number_to_int32(lua_Number x)
{
    if (!(x > -TWO_POW_31 && x < TWO_POW_31))
        return 0;
    return (int32_t)x;
}

// A missing argument, or one that is neither a number nor a numeric string,
// reads as 0.
static inline lua_Number number_arg(lua_State *L, int index)
{
    return lua_tonumber(L, index);
}

