// Host functions for the machine's simple doors: I/O ports, the tick count,
// the scancode queue, halting and preemption of task coroutines; and the
// routines handed to the main chunk alone.
#include "boot_info.h"
#include "clock.h"
#include "convert.h"
#include "disk.h"
#include "framebuffer.h"
#include "heap.h"
#include "host.h"
#include "loader.h"
#include "lsqlite3.h"
#include "machine.h"
#include "serial.h"
#include "slice_overrun.h"
#include "stands_in_lua.h"
#include "store_routines.h"
#include "syscall_dispatch.h"
#include "text.h"

// Lua's own thread record, for the one field the API does not offer.
#include "lstate.h"

static int outb(lua_State *L)
{
    uint16_t port = (uint16_t)number_to_int64(number_arg(L, 1));
    uint8_t value = (uint8_t)number_to_int32(number_arg(L, 2));
    port_outb(port, value);
    return 0;
}

static int inb(lua_State *L)
{
    uint16_t port = (uint16_t)number_to_int64(number_arg(L, 1));
    lua_pushnumber(L, port_inb(port));
    return 1;
}

// Lua keeps no public record of whether a thread may yield: a coroutine
// can, unless it runs Lua code that C called without a continuation (a sort
// comparator, a gsub replacement, an SQLite callback, a chunk run by loader).
// The main thread never can.
static bool can_yield(lua_State *L)
{
    return L->nny == 0 && L != G(L)->mainthread;
}

// Whether co is suspended, as coroutine.status would say it, from L: it
// yielded, or it has its function and has not started.
static bool is_suspended(lua_State *L, lua_State *co)
{
    if (co == L)
        return false;
    if (lua_status(co) == LUA_YIELD)
        return true;
    lua_Debug frame;
    return lua_status(co) == LUA_OK && lua_getstack(co, 0, &frame) == 0 && lua_gettop(co) != 0;
}

// A task record's raw co and wait_until, pushed, when the value at index (a
// positive index) is a table, else nothing pushed; gives co when it is a
// coroutine and wait_until a number, else nullptr. The two keys are the
// upvalues of the routines that read records, so that no call makes a
// string.
static lua_State *task_record(lua_State *L, int index)
{
    if (!lua_istable(L, index))
        return nullptr;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_rawget(L, index);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_rawget(L, index);
    lua_State *co = lua_tothread(L, -2);
    return co != nullptr && lua_type(L, -1) == LUA_TNUMBER ? co : nullptr;
}

// task_fields(task): the record's raw co and wait_until, and whether co is
// suspended, when task is a table, co a coroutine and wait_until a number;
// nothing otherwise. One call where type, rawget and coroutine.status were
// seven.
static int task_fields(lua_State *L)
{
    lua_settop(L, 1);
    lua_State *co = task_record(L, 1);
    if (co == nullptr)
        return 0;
    lua_pushboolean(L, is_suspended(L, co));
    return 3;
}

// What sleep gives once its thread is resumed.
static int slept(lua_State *L)
{
    lua_pushboolean(L, true);
    return 1;
}

// sleep(task, base, ticks): the running task sleeps until the tick base +
// ticks, yielding as coroutine.yield() does, and gives true once resumed.
// The tick goes into the record only where task_fields finds it whole and
// its co is the calling thread: in a command's own coroutine, sleep only
// yields. There, with ticks not a number, it gives false at once, for Lua
// to add them, as it adds, or fails to. One call where there were five.
static int task_sleep(lua_State *L)
{
    lua_settop(L, 3);
    if (task_record(L, 1) == L) {
        if (lua_type(L, 3) != LUA_TNUMBER) {
            lua_pushboolean(L, false);
            return 1;
        }
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_pushnumber(L, lua_tonumber(L, 2) + lua_tonumber(L, 3));
        lua_rawset(L, 1);
    }
    return lua_yieldk(L, 0, 0, slept);
}

// survey(list, now): of the records in list that task_fields finds whole
// and suspended, how many are ready (their wake-up tick is now or past),
// and the earliest wake-up tick of the others, math.huge when none. The
// list is indexed as Lua indexes it, from 1 up to its first nil. The
// scheduler surveys every task at every pass, and this is one call where
// there was one a task.
static int survey(lua_State *L)
{
    lua_Number now = number_arg(L, 2);
    lua_settop(L, 1);
    lua_Number ready = 0, earliest = __builtin_huge_val();
    for (lua_Number i = 1;; i++) {
        lua_pushnumber(L, i);
        lua_gettable(L, 1);
        if (lua_isnil(L, 2))
            break;
        lua_State *co = task_record(L, 2);
        if (co != nullptr && is_suspended(L, co)) {
            lua_Number wait_until = lua_tonumber(L, 4);
            if (wait_until <= now)
                ready++;
            else if (wait_until < earliest)
                earliest = wait_until;
        }
        lua_settop(L, 1);
    }
    lua_pushnumber(L, ready);
    lua_pushnumber(L, earliest);
    return 2;
}

// The tick from which the running task gives up the processor; the
// scheduler publishes it before it resumes a task. Until it does, every
// count of a hooked thread preempts it.
static uint64_t next_switch;

// Keys, serial bytes or a noted Ctrl+C that the command line has not taken.
static bool input_waiting(void)
{
    return scancode_count != 0 || interrupt_noted != 0 || serial_waiting() != 0;
}

// Whether the hooked thread gives up the processor at this count: another
// task's tick has come, or input waits that the command line must act on.
// Plain loads and no Lua call, so that a count at which nothing is due
// costs a program next to nothing.
bool switch_due(void)
{
    return tick_count >= next_switch || input_waiting();
}

// The tick and the slice that set_next_switch takes, from tick_index on.
static void next_switch_set(lua_State *L, int tick_index)
{
    uint64_t tick = number_to_tick(number_arg(L, tick_index));
    if (!lua_isnoneornil(L, tick_index + 1)) {
        uint64_t now = tick_count, slice = number_to_tick(number_arg(L, tick_index + 1));
        uint64_t slice_end = slice > UINT64_MAX - now ? UINT64_MAX : now + slice;
        if (slice_end < tick)
            tick = slice_end;
    }
    next_switch = tick;
}

// set_next_switch(tick[, slice]): the running task is preempted at its
// first count at or after tick, or slice ticks from now if that comes
// first, or sooner when input comes. The kernel adds the slice to its own
// clock, so the scheduler need not read it again.
static int set_next_switch(lua_State *L)
{
    next_switch_set(L, 1);
    return 0;
}

// resume_task(task, co, tick[, slice]): the time slice that set_next_switch
// publishes, then co resumed with no values as coroutine.resume resumes
// it, its results dropped. Gives true, whether co is suspended again and
// the record's raw wait_until where it is a number (else nil), whatever
// its co has become; or false and the error value. One call for the
// slice, the resume and what the scheduler then reads of the task, where
// there were five.
static int resume_task(lua_State *L)
{
    lua_State *co = lua_tothread(L, 2);
    luaL_argcheck(L, co != nullptr, 2, "coroutine expected");
    next_switch_set(L, 3);
    lua_settop(L, 2);
    lua_pushboolean(L, false);
    if (lua_status(co) == LUA_OK && lua_gettop(co) == 0) {
        lua_pushliteral(L, "cannot resume dead coroutine");
        return 2;
    }
    int status = lua_resume(co, L, 0);
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_xmove(co, L, 1);
        return 2;
    }
    int results = lua_gettop(co);
    bool room = lua_checkstack(L, results + 1);
    lua_pop(co, results);
    if (!room) {
        lua_pushliteral(L, "too many results to resume");
        return 2;
    }
    lua_settop(L, 2);
    lua_pushboolean(L, true);
    lua_pushboolean(L, is_suspended(L, co));
    lua_pushnil(L);
    if (lua_istable(L, 1)) {
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_rawget(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER)
            lua_replace(L, -2);
        else
            lua_pop(L, 1);
    }
    return 3;
}

// The hooked thread's time slice is up, if a switch is due. Yielding hands
// control back to the resume that ran the task. Where the thread cannot
// yield, the code runs on and the hook also listens for returns; the first
// return that leaves the thread able to yield arms line events as well, and
// the next new line yields. The count stays the thread's slice throughout, so nothing else
// needs to remember it.
static void yield_hook(lua_State *L, lua_Debug *ar)
{
    if (ar->event == LUA_HOOKCOUNT && !switch_due())
        return;
    int slice = lua_gethookcount(L);
    if (!can_yield(L)) {
        if (ar->event != LUA_HOOKRET && L != G(L)->mainthread) {
            lua_sethook(L, yield_hook, LUA_MASKCOUNT | LUA_MASKRET, slice);
            if (ar->event == LUA_HOOKCOUNT)
                slice_overrun(L);
        }
        return;
    }
    if (ar->event == LUA_HOOKRET) {
        lua_sethook(L, yield_hook, LUA_MASKCOUNT | LUA_MASKLINE, slice);
        return;
    }
    lua_sethook(L, yield_hook, LUA_MASKCOUNT, slice);
    lua_yield(L, 0);
}

static int setmaskhook(lua_State *L)
{
    lua_State *thread = lua_tothread(L, 1);
    int count = (int32_t)(uint32_t)number_to_int64(number_arg(L, 2));
    if (thread != nullptr)
        lua_sethook(thread, yield_hook, LUA_MASKCOUNT, count);
    return 0;
}

// One aligned 64-bit load, which no interrupt can split.
static int get_timer_ticks(lua_State *L)
{
    lua_pushnumber(L, (lua_Number)tick_count);
    return 1;
}

// The kernel's one critical section, in two halves that only copy: nothing
// that can allocate, collect garbage or raise an error runs with
// interrupts off.
static uint32_t scancodes_peek(char peeked[SCANCODE_QUEUE_SIZE])
{
    interrupts_disable();
    uint32_t count = scancode_count;
    for (uint32_t i = 0; i < count; i++)
        peeked[i] = (char)scancode_queue[i];
    interrupts_enable();
    return count;
}

// Scancodes that came after the taken ones move to the front.
static void scancodes_drop(uint32_t taken)
{
    interrupts_disable();
    uint32_t left = scancode_count - taken;
    for (uint32_t i = 0; i < left; i++)
        scancode_queue[i] = scancode_queue[taken + i];
    scancode_count = left;
    interrupts_enable();
}

// The waiting scancodes as a string, a byte each. With none it is the
// empty string, which Lua holds interned, so an idle call allocates
// nothing. They leave the queue only once the string holds them, so a
// memory error leaves them waiting.
static int get_keyboard_interrupt(lua_State *L)
{
    char peeked[SCANCODE_QUEUE_SIZE];
    uint32_t count = scancodes_peek(peeked);
    lua_pushlstring(L, peeked, count);
    scancodes_drop(count);
    return 1;
}

static int hlt(lua_State *)
{
    cpu_halt();
    return 0;
}

// idle(tick): the scheduler has nothing to run before tick. Halts at
// least once, as a pass that ran nothing always did, so that input no task
// takes cannot keep the processor busy; then on until tick or new input.
// An interrupt between the test and the halt is seen at the next one, a
// tick at most later.
static int idle(lua_State *L)
{
    uint64_t wake = number_to_tick(number_arg(L, 1));
    do
        cpu_halt();
    while (tick_count < wake && !input_waiting());
    return 0;
}

// Whether keys, serial bytes or a noted Ctrl+C wait for the command line.
static int input_waits(lua_State *L)
{
    lua_pushboolean(L, input_waiting());
    return 1;
}

static const luaL_Reg host_functions[] = {
    {"clear_screen", clear_screen},
    {"putpixel", putpixel},
    {"swap_buffers", swap_buffers},
    {"outb", outb},
    {"inb", inb},
    {"setmaskhook", setmaskhook},
    {"loader", loader},
    {"get_timer_ticks", get_timer_ticks},
    {"get_keyboard_interrupt", get_keyboard_interrupt},
    {"hlt", hlt},
    {nullptr, nullptr},
};

// The bytes that COM1 received since the last call, "" when none. They are
// taken from the ring only once the string holds them, so a memory error
// leaves them waiting.
static int serial_read(lua_State *L)
{
    uint32_t waiting = serial_waiting();
    luaL_Buffer received;
    char *space = luaL_buffinitsize(L, &received, waiting);
    uint32_t count = serial_peek(space, waiting);
    luaL_pushresultsize(&received, count);
    serial_drop(count);
    return 1;
}

static int serial_write(lua_State *L)
{
    size_t length;
    const char *bytes = luaL_checklstring(L, 1, &length);
    serial_send(bytes, length);
    return 0;
}

// Whether the keyboard interrupt saw Ctrl+C since the last call; the
// exchange takes it, so a Ctrl+C that comes meanwhile waits for the next.
static int take_interrupt(lua_State *L)
{
    lua_pushboolean(L, __atomic_exchange_n(&interrupt_noted, 0, __ATOMIC_RELAXED) != 0);
    return 1;
}

// Lets the console's reserve go after a failed allocation, or takes it
// again once memory is back; true while it is held.
static int tend_reserve(lua_State *L)
{
    lua_pushboolean(L, heap_tend_reserve());
    return 1;
}

// Runs the function at index 1 for good: whatever it raises, the main
// thread's hook (which a program may have set, and which nothing on the
// main thread expects) is taken away and the function starts again, after
// a debug_break for a person watching.
static int keep_running(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 1);
    for (;;) {
        lua_sethook(L, nullptr, 0, 0);
        lua_pushvalue(L, 1);
        lua_pcall(L, 0, 0, 0);
        lua_settop(L, 1);
        debug_break();
    }
}

// Why the clock started at the epoch, or nil when the battery clock gave
// the time.
static int clock_start_note(lua_State *L)
{
    const char *note = clock_note();
    if (note != nullptr)
        lua_pushstring(L, note);
    else
        lua_pushnil(L);
    return 1;
}

// Routines for the main chunk alone, handed to it as its one argument, so
// that programs cannot reach or replace them through the globals.
static const luaL_Reg kernel_routines[] = {
    {"serial_read", serial_read},
    {"serial_write", serial_write},
    {"set_slice_overrun", set_slice_overrun},
    {"set_next_switch", set_next_switch},
    {"idle", idle},
    {"input_waiting", input_waits},
    {"stands_in_lua", stands_in_lua},
    {"take_interrupt", take_interrupt},
    {"tend_reserve", tend_reserve},
    {"keep_running", keep_running},
    {"set_file_calls", set_file_calls},
    {"clock_note", clock_start_note},
    {"disk", disk_routine},
    {"open_store", open_store_routine},
    {"store_note", store_note_routine},
    {nullptr, nullptr},
};

// The routines that read task records, sharing the records' keys.
static const luaL_Reg record_routines[] = {
    {"task_fields", task_fields},
    {"survey", survey},
    {"sleep", task_sleep},
    {"resume_task", resume_task},
    {nullptr, nullptr},
};

void host_push_routines(lua_State *L)
{
    luaL_newlib(L, kernel_routines);
    lua_pushliteral(L, "co");
    lua_pushliteral(L, "wait_until");
    luaL_setfuncs(L, record_routines, 2);
    // The registry fields that C reads and the userland fills.
    lua_pushstring(L, LUA_FINALIZER_ERRORS);
    lua_setfield(L, -2, "FINALIZER_ERRORS");
    lua_pushstring(L, LSQLITE3_ENDING_ERRORS);
    lua_setfield(L, -2, "SQLITE_ENDING_ERRORS");
    text_add_routines(L);
}

void host_register(lua_State *L)
{
    next_switch = 0;
    lua_pushnumber(L, display_width);
    lua_setglobal(L, "DISPLAY_WIDTH");
    lua_pushnumber(L, display_height);
    lua_setglobal(L, "DISPLAY_HEIGHT");
    for (const luaL_Reg *f = host_functions; f->name != nullptr; f++) {
        lua_pushcfunction(L, f->func);
        lua_setglobal(L, f->name);
    }
}
