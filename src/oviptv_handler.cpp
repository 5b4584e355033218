/* oviptv_handler.cpp: the handler table, its identity and the four entries. The entries take
 * no lock of their own: each step of an operation takes the narrow lock it needs, so operations
 * of different sources, and reads of fresh cached ones, run side by side. */
#include "oviptv_ops.h"

static constexpr uint32_t OVIPTV_CAPS = 0x23u;

extern "C" {

oviptv_lock_t g_lock = PTHREAD_MUTEX_INITIALIZER;
oviptv_lock_t g_plock = PTHREAD_MUTEX_INITIALIZER;

int h_validate(const velmora_io *io, const char *settings_json, char *out, int cap) {
  return op_validate(io, settings_json, out, cap);
}

int h_list(const velmora_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap) {
  return op_list(io, settings_json, folder_id, out, cap);
}

int h_stream_url(const velmora_io *io, const char *settings_json, const char *entry_json,
                 char *out, int cap) {
  return op_stream_url(io, settings_json, entry_json, out, cap);
}

int h_download(const velmora_io *io, const char *settings_json, const char *config_json,
               char *out, int cap) {
  return op_download(io, settings_json, config_json, out, cap);
}

int op_download(const velmora_io *, const char *, const char *, char *out, int cap) {
  return fail(OVRCH_E_NOTSUPPORTED, out, cap, "%s", "IPTV sources do not download");
}

static const ovrch_handler g_handler = {
    "IPTV", OVIPTV_CAPS, h_validate, h_list, h_stream_url, h_download,
};

OVIPTV_API const ovrch_handler *ovrch_get(void) { return &g_handler; }

OVIPTV_API const char *oviptv_version(void) { return OVIPTV_VERSION; }

OVIPTV_API const char *oviptv_runtime_type(void) { return g_handler.runtime_type; }

OVIPTV_API int oviptv_caps(void) { return (int)g_handler.caps; }

} /* extern "C" */
