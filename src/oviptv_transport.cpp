// Backend factories over the transport adapter, and the scripting exports of the scripted
// transport.
#include <string.h>

#include "oviptv_ops.h"
#include "velmora-http-exports.h"

// Hands out a real or a scripted transport wrapped as velmora_io, and lets a caller script the
// answers and failures of GET requests and count the calls made. The factories and the call count
// run under g_tl.
oviptv_lock_t g_tl = PTHREAD_MUTEX_INITIALIZER;

extern "C" {

const velmora_io *oviptv_io_curl(void) {
  oviptv_guard g(&g_tl);
  const velmora_http *h = velmora_http_curl();
  // The second backend is tried only when the first gives NULL; with neither, the caller gets
  // NULL.
  if (h == NULL) h = velmora_http_winhttp();
  if (h == NULL) return NULL;
  return velmora_io_over_http(h, NULL);
}

const velmora_io *oviptv_io_fake(void) {
  oviptv_guard g(&g_tl);
  return velmora_io_over_http(velmora_http_fake(), NULL);
}

OVIPTV_API void oviptv_fake_reset(void) { velmora_fake_reset(); }

OVIPTV_API int oviptv_fake_set(const char *url, int http_code, const char *body) {
  if (url == NULL || body == NULL) return OVRCH_E_CONFIG;
  // The body is measured as a C string, so it ends at its first NUL.
  return velmora_fake_set("GET", url, http_code, NULL, body, strlen(body)) == 0 ? OVRCH_OK
                                                                                : OVRCH_E_PROTOCOL;
}

OVIPTV_API int oviptv_fake_fail(const char *url, const char *transport_error) {
  if (url == NULL) return OVRCH_E_CONFIG;
  return velmora_fake_fail("GET", url, transport_error) == 0 ? OVRCH_OK : OVRCH_E_PROTOCOL;
}

OVIPTV_API int oviptv_fake_calls(const char *url) {
  oviptv_guard g(&g_tl);
  uint64_t n = url ? velmora_fake_calls("GET", url) : velmora_fake_calls_method(NULL);
  return (int)(uint32_t)n;
}

// Takes no guard here: oviptv_fake_calls locks g_tl itself, and this mutex is not recursive.
uint64_t oviptv_fake_total_calls(void) { return (uint64_t)(int64_t)oviptv_fake_calls(NULL); }

}  // extern "C"
