/* Render library of the sample client: draws a small text banner. */
#include "tl3sample.h"

#include <stdio.h>
#include <string.h>

static void rule(int width, char c)
{
    for (int i = 0; i < width; ++i)
        putchar(c);
    putchar('\n');
}

void tl3_render_banner(const char *title)
{
    int width = (int)strlen(title) + 4;
#if TL3_VERSION >= 5100
    rule(width, '=');
    printf("| %s |\n", title);
    rule(width, '=');
#else
    rule(width, '-');
    printf("  %s\n", title);
    rule(width, '-');
#endif
}

int tl3_render_frames(int seconds)
{
#if TL3_VERSION >= 5100
    return seconds * 144; /* 5100 raises the frame cap */
#else
    return seconds * 60;
#endif
}
