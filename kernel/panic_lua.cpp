// Reads Lua's own records directly: the API would allocate and may raise,
// and neither is safe in a state that a fault interrupted.
#include "panic_lua.h"

#include "boot_info.h"
#include "main.h"
#include "machine.h"

#include "ldebug.h"
#include "lobject.h"
#include "lstate.h"

// Deeper than any chain of coroutines resuming one another in the system.
constexpr int THREAD_DEPTH = 16;
constexpr int CALL_DEPTH = 256;

template <typename T>
static bool in_heap(const T *p)
{
    uint64_t address = (uint64_t)p;
    return address >= (uint64_t)heap_start && address + sizeof(T) <= ram_end;
}

// The coroutine that the call at `ci` runs, if it is a resume: a C
// function whose first argument is a thread (coroutine.resume), or a C
// closure over one (a function that coroutine.wrap made).
static lua_State *resumed_by(lua_State *L, CallInfo *ci)
{
    StkId func = ci->func;
    if (!in_heap(func) || isLua(ci))
        return nullptr;
    const TValue *thread = nullptr;
    if (func + 1 < L->top && in_heap(func + 1) && ttisthread(func + 1))
        thread = func + 1;
    else if (ttisCclosure(func) && in_heap(clCvalue(func)) && clCvalue(func)->nupvalues >= 1
             && ttisthread(&clCvalue(func)->upvalue[0]))
        thread = &clCvalue(func)->upvalue[0];
    if (thread == nullptr)
        return nullptr;
    lua_State *co = thvalue(thread);
    if (co == L || !in_heap(co) || !in_heap(co->ci) || co->ci == &co->base_ci)
        return nullptr;
    return co;
}

static bool lua_line(lua_State *L, panic_lua_position &position)
{
    CallInfo *ci = L->ci;
    for (int depth = 0; depth < CALL_DEPTH && in_heap(ci) && ci != &L->base_ci;
         depth++, ci = ci->previous) {
        if (!isLua(ci))
            continue;
        if (!in_heap(ci->func) || !ttisLclosure(ci->func) || !in_heap(clLvalue(ci->func)))
            return false;
        const Proto *p = clLvalue(ci->func)->p;
        if (!in_heap(p) || !in_heap(p->source))
            return false;
        int pc = pcRel(ci->u.l.savedpc, p);
        position.source = getstr(p->source);
        position.source_length = (uint32_t)p->source->tsv.len;
        position.line = pc >= 0 && pc < p->sizelineinfo && in_heap(p->lineinfo + pc)
                            ? p->lineinfo[pc]
                            : -1;
        return true;
    }
    return false;
}

bool panic_lua_locate(panic_lua_position &position)
{
    lua_State *threads[THREAD_DEPTH];
    int count = 0;
    lua_State *L = main_state;
    while (count < THREAD_DEPTH && L != nullptr && in_heap(L) && in_heap(L->ci)) {
        threads[count++] = L;
        L = resumed_by(L, L->ci);
    }
    while (count > 0) {
        if (lua_line(threads[--count], position))
            return true;
    }
    return false;
}
