// The I/O adapter: presents a velmora_http transport as a velmora_io backend.
#include <stdlib.h>
#include <string.h>

#include "velmora-http-exports.h"

#define VELMORA_CT_LINE_SIZE 256
#define VELMORA_DEFAULT_CT "application/x-www-form-urlencoded"

namespace {
struct strsink {
  velmora_buf buf;
};
}  // namespace

// The adapter's own routines keep C linkage, so that harnesses can drive them directly.
extern "C" {
int io_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
int io_post(void *ctx, const char *url, const char *body, const char *content_type,
            char **out_body, long *http_code, char **out_err);
void io_free_buf(void *ctx, void *p);
int str_body(void *user, const void *data, size_t n);
int io_do(const char *method, const char *url, const char *body, const char *content_type,
          const velmora_http *h, char **out_body, long *http_code, char **out_err);
}

static constexpr velmora_io g_over_io_template = {NULL, io_get, io_post, io_free_buf};

// The single adapter. Both records are complete from load time, so a binding only has to
// publish the transport; until the first one `http` is NULL and the context names no transport.
static velmora_io_http_ctx g_over_ctx = {VELMORA_IO_HTTP_MAGIC,
                                         (uint32_t)sizeof(velmora_io_http_ctx), NULL, NULL};
static const velmora_io g_over_io = {&g_over_ctx, g_over_io_template.http_get,
                                     g_over_io_template.http_post, g_over_io_template.free_buf};

// Rebinding may run while requests read the binding, so the pointer fields of the context are
// only ever accessed atomically. The builtins work on the plain ABI fields, keeping the layout.
static const velmora_http *load_http(const velmora_io_http_ctx *c) {
  return __atomic_load_n(&c->http, __ATOMIC_ACQUIRE);
}

static void set_err(char **out_err, const char *msg) {
  if (out_err) *out_err = velmora_strdup(msg);
}

int str_body(void *user, const void *data, size_t n) {
  strsink *s = (strsink *)user;
  return velmora_buf_add(&s->buf, data, n) == 0 ? 0 : 1;
}

int io_do(const char *method, const char *url, const char *body, const char *content_type,
          const velmora_http *h, char **out_body, long *http_code, char **out_err) {
  if (h == NULL) {
    set_err(out_err, "io_over_http: no transport installed");
    return -1;
  }
  strsink sink = {{NULL, 0, 0}};
  velmora_http_request rq;
  memset(&rq, 0, sizeof rq);
  rq.struct_size = sizeof rq;
  rq.method = method;
  rq.url = url;
  char line[VELMORA_CT_LINE_SIZE];
  const char *lines[1] = {line};
  if (body) {
    if (velmora_header_line("Content-Type", content_type ? content_type : VELMORA_DEFAULT_CT,
                            line, sizeof line) != 0) {
      set_err(out_err, "bad content type");
      return -1;
    }
    rq.headers = lines;
    rq.header_count = 1;
    rq.body = body;
    rq.body_len = strlen(body);
  }
  rq.on_body = str_body;
  rq.user = &sink;
  if (out_body) *out_body = NULL;
  int rc = h->request(h->ctx, &rq, http_code, out_err);
  if (rc != 0) {
    velmora_buf_free(&sink.buf);
    return rc;
  }
  if (velmora_buf_addc(&sink.buf, 0) != 0) {
    velmora_buf_free(&sink.buf);
    set_err(out_err, "oom");
    return -1;
  }
  if (out_body)
    *out_body = (char *)sink.buf.p;
  else
    velmora_buf_free(&sink.buf);
  return 0;
}

int io_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
  return io_do("GET", url, NULL, NULL, velmora_http_from_ctx(ctx), out_body, http_code, out_err);
}

int io_post(void *ctx, const char *url, const char *body, const char *content_type,
            char **out_body, long *http_code, char **out_err) {
  return io_do("POST", url, body ? body : "", content_type, velmora_http_from_ctx(ctx), out_body,
               http_code, out_err);
}

void io_free_buf(void *, void *p) { free(p); }

extern "C" {

const velmora_io *velmora_io_over_http(const velmora_http *http, void *user) {
  if (http == NULL) return NULL;
  __atomic_store_n(&g_over_ctx.user, user, __ATOMIC_RELAXED);
  __atomic_store_n(&g_over_ctx.http, http, __ATOMIC_RELEASE);
  return &g_over_io;
}

const velmora_http *velmora_http_from_ctx(const void *ctx) {
  if (ctx == NULL) return NULL;
  const velmora_io_http_ctx *c = (const velmora_io_http_ctx *)ctx;
  if (c->magic != VELMORA_IO_HTTP_MAGIC) return NULL;
  if (c->struct_size < VELMORA_IO_HTTP_CTX_MIN_SIZE) return NULL;
  const velmora_http *h = load_http(c);
  if (h == NULL || h->struct_size < VELMORA_HTTP_MIN_SIZE || h->abi != VELMORA_HTTP_ABI ||
      h->request == NULL)
    return NULL;
  return h;
}

const velmora_http *velmora_http_of(const velmora_io *io) {
  if (io == NULL || io->ctx == NULL) return NULL;
  return velmora_http_from_ctx(io->ctx);
}

}  // extern "C"
