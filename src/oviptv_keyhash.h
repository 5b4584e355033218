/* oviptv_keyhash.h: the keyed hash that places keys in the index's tables (private to the
 * handler unit). Keys come from the playlist, so their slots must not be steerable: SipHash-2-4
 * under a key drawn once per process from the random device. Answers never depend on it. */
#ifndef OVIPTV_KEYHASH_H
#define OVIPTV_KEYHASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SipHash-2-4 of n bytes under the process key. Reentrant; the key is drawn on first use. */
uint64_t oviptv_keyhash(const void *p, size_t n);
/* The same over the sixteen bytes of two words, without a buffer. */
uint64_t oviptv_keyhash2(uint64_t a, uint64_t b);
/* SipHash-2-4 under a given key, for tests against published values. */
uint64_t oviptv_siphash24(const void *p, size_t n, uint64_t k0, uint64_t k1);

#ifdef __cplusplus
}

namespace oviptv {
/* Table probes of the index (group and de-duplication tables) since load, for tests that
 * compare the work of hostile and ordinary lists. Added once per build. */
extern uint64_t g_index_probes;
}  // namespace oviptv
#endif

#endif /* OVIPTV_KEYHASH_H */
