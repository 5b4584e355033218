// Deterministic generator of realistic IPTV playlists for the benchmarks.
#ifndef OVIPTV_BENCH_GEN_H
#define OVIPTV_BENCH_GEN_H

#include <stddef.h>
#include <stdint.h>

// Returns a malloc'd NUL-terminated playlist of just under `target` bytes (about 240 bytes an
// entry, 40 groups with non-ASCII names, tvg-* and group-title attributes, about 5% of entries
// with #EXTVLCOPT user-agent and referrer lines, about 1% duplicates). The same seed gives the
// same text. *len receives the length, *entries the number of entries written.
char *bench_playlist(size_t target, uint32_t seed, size_t *len, size_t *entries);

#endif

// A collision flood of 2^m entries as malloc'd text: `groups` 0 puts every entry in a flat list
// with locations whose FNV-1a hashes share their low 24 bits; 1 gives each entry a group title
// with such a hash. `ordinary` 1 writes random strings of the same lengths instead.
char *bench_flood(int groups, int m, int ordinary, size_t *len);
