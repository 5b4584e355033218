/* oviptv_internal.h: every private header of the handler at once, for the tests, fuzzers and
 * harnesses that reach across its parts. The library's own files include only what they use. */
#ifndef OVIPTV_INTERNAL_H
#define OVIPTV_INTERNAL_H

#include "oviptv_base.h"
#include "oviptv_cache.h"
#include "oviptv_fetch.h"
#include "oviptv_ops.h"
#include "oviptv_playlist.h"
#include "oviptv_redact.h"

#endif /* OVIPTV_INTERNAL_H */
