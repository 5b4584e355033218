#include "velmora-http-exports.h"

/* No platform transport is built into this library; hosts install their own. */
extern "C" const velmora_http *velmora_http_winhttp(void) { return NULL; }
