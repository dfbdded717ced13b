/* The sample client's libraries; TL3_VERSION is set by build.sh. */
#ifndef TL3SAMPLE_H
#define TL3SAMPLE_H

int tl3_core_version(void);
const char *tl3_core_channel(void);
unsigned tl3_core_checksum(const char *text);
/* Returns 1 when the key is found and 0 otherwise, with out unchanged then. */
int tl3_core_read_setting(const char *path, const char *key, char *out, int outSize);

void tl3_render_banner(const char *title);
int tl3_render_frames(int seconds);

#if TL3_VERSION >= 5100
/* Only one transport pair is declared, so callers must guard with the same TL3_VERSION test. */
const char *tl3_net_server(void);
int tl3_net_connect(int retries);
#else
const char *tl3_legacy_server(void);
int tl3_legacy_connect(void);
#endif

#endif
