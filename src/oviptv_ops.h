/* oviptv_ops.h: the handler table's entries, the source operations and what they share, the
 * backend selection and the transport glue. */
#ifndef OVIPTV_OPS_H
#define OVIPTV_OPS_H

#include "oviptv_playlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handler table and entries (oviptv_handler.cpp) ---- */
int h_validate(const velmora_io *io, const char *settings_json, char *out, int cap);
int h_list(const velmora_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap);
int h_stream_url(const velmora_io *io, const char *settings_json, const char *entry_json,
                 char *out, int cap);
int h_download(const velmora_io *io, const char *settings_json, const char *config_json,
               char *out, int cap);
int op_download(const velmora_io *io, const char *settings_json, const char *config_json,
                char *out, int cap);

/* ---- backend selection (oviptv_exports.cpp) ---- */
extern oviptv_lock_t g_io_lock;
const velmora_io *oviptv_io_current(void);

/* ---- transport glue (oviptv_transport.cpp) ---- */
extern oviptv_lock_t g_tl;
uint64_t oviptv_fake_total_calls(void);

/* ---- operations (oviptv_validate.cpp, oviptv_list.cpp, oviptv_stream.cpp) ---- */
int op_validate(const velmora_io *io, const char *settings_json, char *out, int cap);
int op_list(const velmora_io *io, const char *settings_json, const char *folder_id, char *out,
            int cap);
int op_stream_url(const velmora_io *io, const char *settings_json, const char *entry_json,
                  char *out, int cap);
int parse_id_hex(const char *s, uint64_t *out);
void random_bytes(unsigned char *b, size_t n);
void new_guid(char out[37]);
int is_root(const char *f);
void id_hex(uint64_t id, char out[17]);
struct yyjson_mut_val *seg_str(struct yyjson_mut_doc *d, const char *s);
int add_folder(struct yyjson_mut_doc *d, struct yyjson_mut_val *arr, const playlist *p,
               const group_t *g);
int add_channel(struct yyjson_mut_doc *d, struct yyjson_mut_val *arr, const playlist *p,
                const chan_t *c);

#ifdef __cplusplus
}

namespace oviptv {
extern const char *g_random_dev; /* "/dev/urandom"; tests point it elsewhere */

/* The start every source operation shares: the settings, the backend and the playlist (from
 * the cache, fetched and built when due). The settings document lives as long as this. */
struct source {
  settings_t settings = {nullptr, nullptr, 0};
  playlist *p = nullptr;
  char emsg[OVIPTV_EMSG_SIZE];
  source() = default;
  source(const source &) = delete;
  source &operator=(const source &) = delete;
  ~source();
  /* OVRCH_OK with `p` set, or a status with the message in `emsg`. */
  int open(const velmora_io *io, const char *settings_json, int force);
};
}  // namespace oviptv
#endif

#endif /* OVIPTV_OPS_H */
