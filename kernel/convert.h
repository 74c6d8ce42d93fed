// Lua numbers to machine integers, the same way for every host function and
// the bridge: truncation toward zero, with NaN and values the integer type
// cannot hold reading as 0 (a plain cast of those is undefined).
#pragma once

#include <stdint.h>

#include "lua.hpp"

constexpr lua_Number TWO_POW_63 = 9223372036854775808.0;
constexpr lua_Number TWO_POW_31 = 2147483648.0;
constexpr lua_Number TWO_POW_64 = 18446744073709551616.0;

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

// A tick count: below 0 and NaN read as 0, beyond the 64 bits as the
// last tick, so that a far-off or endless time never wraps round to now.
static inline uint64_t number_to_tick(lua_Number x)
{
    if (!(x > 0))
        return 0;
    if (x >= TWO_POW_64)
        return UINT64_MAX;
    return (uint64_t)x;
}

// The low 32 bits of the truncation toward zero, for callers that use no
// more. cvttsd2si truncates whatever fits in 64 bits and gives
// 0x8000000000000000, whose low 32 bits are 0, for NaN and everything else,
// so this agrees with number_to_int64 without testing the range.
static inline uint32_t number_to_low32(lua_Number x)
{
    typedef double double_pair __attribute__((vector_size(16)));
    return (uint32_t)__builtin_ia32_cvttsd2si64((double_pair){x, 0});
}

// A missing argument, or one that is neither a number nor a numeric string,
// reads as 0.
static inline lua_Number number_arg(lua_State *L, int index)
{
    return lua_tonumber(L, index);
}

