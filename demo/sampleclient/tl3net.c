/* Networking of the sample client from 5100 on. */
#include "tl3sample.h"

#include <stdio.h>

const char *tl3_net_server(void) { return "lobby.example.invalid:7100"; }

int tl3_net_connect(int retries)
{
    for (int i = 0; i < retries; ++i)
        printf("connecting to %s (attempt %d): offline\n", tl3_net_server(), i + 1);
    return 0;
}
