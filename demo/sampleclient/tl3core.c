/* Core library of the sample client: version, settings, a checksum the client prints. */
#include "tl3sample.h"

#include <stdio.h>
#include <string.h>

int tl3_core_version(void) { return TL3_VERSION; }

const char *tl3_core_channel(void)
{
#if TL3_VERSION >= 5100
    return "stable (sample client 5100)";
#else
    return "stable (sample client 5000)";
#endif
}

/* An empty string returns the offset basis 2166136261 in both versions, since the 5100 length term
   is then zero. */
unsigned tl3_core_checksum(const char *text)
{
    /* FNV-1a; 5100 folds the length in as well. */
    unsigned h = 2166136261u;
    for (const char *p = text; *p; ++p) {
        h ^= (unsigned char)*p;
        h *= 16777619u;
    }
#if TL3_VERSION >= 5100
    h ^= (unsigned)strlen(text) * 2654435761u;
#endif
    return h;
}

int tl3_core_read_setting(const char *path, const char *key, char *out, int outSize)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    size_t keyLen = strlen(key);
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        /* The key must start the line and be followed at once by '=', so "quality = high" does not
           match; the first match ends the loop. */
        if (strncmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
            snprintf(out, (size_t)outSize, "%s", line + keyLen + 1);
            /* Cutting at the first CR or LF keeps a line ending in \r\n from leaving a carriage
               return in the value. */
            out[strcspn(out, "\r\n")] = 0;
            found = 1;
        }
    }
    fclose(f);
    return found;
}
