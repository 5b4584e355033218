/* The public headers compile as C99 on their own and together, and the records have the
 * documented sizes. */
#include "ovrch.h"
#include "oviptv.h"
#include "velmora-io.h"
#include "velmora-http.h"
#include "velmora-http-util.h"
#include "velmora-http-exports.h"
#include "ovplp.h"
#include "ovplp_scan.h"

#include <stddef.h>

typedef char check_request_size[sizeof(velmora_http_request) == 128 ? 1 : -1];
typedef char check_http_size[sizeof(velmora_http) == 32 ? 1 : -1];
typedef char check_ctx_size[sizeof(velmora_io_http_ctx) == 24 ? 1 : -1];
typedef char check_io_size[sizeof(velmora_io) == 4 * sizeof(void *) ? 1 : -1];
typedef char check_user_offset[offsetof(velmora_http_request, user) == 120 ? 1 : -1];

static int on_header(void *user, const char *name, const char *value) {
  (void)user;
  return name[0] == value[0];
}

int main(void) {
  check_request_size a;
  check_http_size b;
  check_ctx_size c;
  check_io_size d;
  check_user_offset e;
  velmora_http_request rq = {0};
  velmora_io_http_ctx ctx = {VELMORA_IO_HTTP_MAGIC, VELMORA_IO_HTTP_CTX_MIN_SIZE, NULL, NULL};
  ovrch_status st = OVRCH_E_BUFFER;
  (void)a;
  (void)b;
  (void)c;
  (void)d;
  (void)e;
  rq.struct_size = VELMORA_HTTP_REQUEST_MIN_SIZE;
  rq.on_header = on_header;
  return (rq.struct_size == 128u && ctx.magic == 0x4F494D56u && st == -9) ? 0 : 1;
}
