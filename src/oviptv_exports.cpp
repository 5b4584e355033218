/* oviptv_exports.cpp: the I/O backend selection and the wrappers that run the handler's
 * operations with it. */
#include "oviptv_ops.h"

/* g_io is NULL, a factory's process-lifetime table, or &g_io_copy. */
static const velmora_io *g_io OVIPTV_GUARDED_BY(g_io_lock);
static velmora_io g_io_copy OVIPTV_GUARDED_BY(g_io_lock);

static const velmora_io *selected_locked(void) OVIPTV_REQUIRES(g_io_lock) { return g_io ? g_io : oviptv_io_curl(); }

/* The backend for one wrapper call. The caller's copied table is snapshotted into *priv, so a
 * concurrent oviptv_set_io can rewrite g_io_copy while the operation runs. */
static const velmora_io *io_for_call(velmora_io *priv) {
  oviptv_guard g(&g_io_lock);
  const velmora_io *io = selected_locked();
  if (io != &g_io_copy) return io;
  *priv = g_io_copy;
  return priv;
}

extern "C" {

oviptv_lock_t g_io_lock = PTHREAD_MUTEX_INITIALIZER;

const velmora_io *oviptv_io_current(void) {
  oviptv_guard g(&g_io_lock);
  return selected_locked();
}

OVIPTV_API int oviptv_set_io(const velmora_io *io) {
  oviptv_guard g(&g_io_lock);
  if (io) {
    g_io_copy = *io;
    g_io = &g_io_copy;
  } else {
    g_io = nullptr;
  }
  return OVRCH_OK;
}

OVIPTV_API int oviptv_use_curl(void) {
  const velmora_io *io = oviptv_io_curl();
  if (!io) return OVRCH_E_NOTSUPPORTED;
  oviptv_guard g(&g_io_lock);
  g_io = io;
  return OVRCH_OK;
}

OVIPTV_API int oviptv_use_fake(void) {
  oviptv_guard g(&g_io_lock);
  g_io = oviptv_io_fake();
  return OVRCH_OK;
}

OVIPTV_API int oviptv_validate(const char *settings_json, char *out_json, int cap) {
  const ovrch_handler *h = ovrch_get();
  velmora_io priv;
  const velmora_io *io = io_for_call(&priv);
  return h->validate(io, settings_json, out_json, cap);
}

OVIPTV_API int oviptv_list(const char *settings_json, const char *folder_id, char *out_json,
                           int cap) {
  const ovrch_handler *h = ovrch_get();
  velmora_io priv;
  const velmora_io *io = io_for_call(&priv);
  return h->list(io, settings_json, folder_id, out_json, cap);
}

OVIPTV_API int oviptv_stream_url(const char *settings_json, const char *entry_json,
                                 char *out_json, int cap) {
  const ovrch_handler *h = ovrch_get();
  velmora_io priv;
  const velmora_io *io = io_for_call(&priv);
  return h->stream_url(io, settings_json, entry_json, out_json, cap);
}

OVIPTV_API int oviptv_download(const char *settings_json, const char *config_json,
                               char *out_json, int cap) {
  const ovrch_handler *h = ovrch_get();
  velmora_io priv;
  const velmora_io *io = io_for_call(&priv);
  return h->download(io, settings_json, config_json, out_json, cap);
}

} /* extern "C" */
