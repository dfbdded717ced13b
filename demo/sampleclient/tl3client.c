/* The sample client: prints what it is, from its libraries and data files. */
#include "tl3sample.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    (void)argc;
    char dir[1024];
    /* The directory part of argv[0] locates the data files: "./bin/tl3client" gives "./bin", and a
       name with no slash falls back to "." so they are looked up in the working directory. */
    snprintf(dir, sizeof dir, "%s", argv[0]);
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = 0;
    else
        snprintf(dir, sizeof dir, ".");

    char title[128];
    snprintf(title, sizeof title, "Talvenor 3 sample client %d", tl3_core_version());
    tl3_render_banner(title);
    printf("channel: %s\n", tl3_core_channel());

    /* value starts as "?" because the setting reader leaves it untouched when the file or the key
       is missing. */
    char path[1200], value[128] = "?";
    snprintf(path, sizeof path, "%s/data/config/defaults.ini", dir);
    tl3_core_read_setting(path, "quality", value, sizeof value);
    printf("quality: %s, %d frames in 10 s\n", value, tl3_render_frames(10));
    printf("checksum of the title: %08x\n", tl3_core_checksum(title));
#if TL3_VERSION >= 5100
    tl3_net_connect(1);
#else
    tl3_legacy_connect();
#endif
    return 0;
}
