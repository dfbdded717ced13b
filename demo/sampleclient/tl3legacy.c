/* Legacy networking of the sample client 5000; replaced by tl3net in 5100. */
#include "tl3sample.h"

#include <stdio.h>

const char *tl3_legacy_server(void) { return "legacy.example.invalid:7000"; }

int tl3_legacy_connect(void)
{
    printf("legacy transport to %s: offline\n", tl3_legacy_server());
    return 0;
}
