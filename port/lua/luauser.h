/* Lua's build options beyond luaconf.h, included at the end of lua.h. The
 * build defines LUA_USE_POSIX and the C99 options, as a Linux distribution
 * builds Lua; there are no processes here, so io.popen reports itself as
 * not supported instead of calling popen. */
#undef LUA_USE_POPEN

/* A finalizer's error ends nothing: the collector calls finalizers through
 * port/lua/finalizers.c, which hands the error to the function that the
 * registry holds under this name; the system puts it there. */
#define LUA_FINALIZER_ERRORS "finalizer errors"
#ifdef lgc_c
#define luaD_pcall finalizer_pcall
#endif
