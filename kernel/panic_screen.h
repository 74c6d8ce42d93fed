// The panic's text on the screen, in the console's font.
#pragma once

#include <stddef.h>

// Draws the text straight into the framebuffer, white on dark red, one
// line per '\n', with the font and the cell that the console last drew
// with. Draws nothing before the console has drawn, or where the Lua stack
// has no room left; allocates nothing.
void panic_screen_show(const char *text, size_t length);
