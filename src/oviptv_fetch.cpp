/* oviptv_fetch.cpp: conditional GET of a playlist over the transport behind the backend, with
 * remembered validators, redirects, a size limit and messages free of URL secrets. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__linux__)
#include <errno.h>
#include <sys/mman.h>
#endif

#include <atomic>

#include "oviptv_ascii.h"
#include "oviptv_fetch.h"
#include "velmora-http-exports.h"
#include "velmora-http-util.h"
#include "velmora-http.h"

#define OVIPTV_VAL_SLOTS 8
#define OVIPTV_HDRS_SIZE 4096
#define OVIPTV_URL_CAP 2048 /* a URL buffer; at most 2047 bytes of text */
#define OVIPTV_MAX_REDIRECTS 8
#define OVIPTV_RED_SIZE 512
#define OVIPTV_TMSG_SIZE 256 /* redacted transport message */
#define OVIPTV_BODY_START 65536u
#define OVIPTV_TIMEOUT_MS 120000L
#define OVIPTV_CONNECT_TIMEOUT_MS 15000L


/* A remembered body: its text (len bytes, see oviptv_fetched), their hash, the charset its
 * response declared, and the number of holders (the validator and callers of fetch_shared).
 * Guarded by g_tlock; never written. */
struct oviptv_blob {
  char *p;
  size_t len;
  uint64_t hash;
  int refs;
  char charset[OVIPTV_CHARSET_CAP];
  size_t cap; /* the buffer's size when it was a fetch's body buffer, else 0 */
};

typedef struct validator {
  char *url; /* NULL: free slot */
  char *etag;
  char *last_modified;
  oviptv_blob *body;
  uint64_t used;
} validator;

/* The body as it arrives, hashed on the way up to its first NUL (where the text ends), or
 * whole when it opens with a UTF-16 mark. */
typedef struct bodybuf {
  char *p;
  size_t n, cap;
  int overflow;
  int oom; /* the buffer could not grow: the body is cut, so the fetch fails */
  uint64_t h;
  size_t textlen; /* bytes before the first NUL; valid once `ended` or at the end */
  int ended;      /* a NUL has arrived */
  int whole;      /* a UTF-16 mark opens the body: NULs are text */
  /* The remembered body of this URL, while the text so far equals its start: comparing bytes
   * tells "same body" faster than hashing, so hashing waits until the texts differ. */
  const char *prev;
  size_t prev_len;
  uint64_t prev_hash;
  int same;
  /* The size a Content-Length announced (at most the body limit), or 0: the buffer's first
   * size. Only a hint: a server may lie, and with compression it is the compressed size. */
  size_t hint;
  size_t populated; /* bytes of the buffer whose pages were asked for in one go */
} bodybuf;

typedef struct fetchctx {
  validator acc; /* only etag and last_modified */
  char charset[OVIPTV_CHARSET_CAP]; /* from this response's Content-Type */
  bodybuf bb;
  char hdrs[OVIPTV_HDRS_SIZE]; /* name NUL value NUL pairs */
  size_t nh;
} fetchctx;

size_t oviptv::g_val_budget = OVIPTV_VAL_BUDGET_BYTES;

namespace {

validator g_val[OVIPTV_VAL_SLOTS] OVIPTV_GUARDED_BY(g_tlock);
uint64_t g_ttick OVIPTV_GUARDED_BY(g_tlock);

void ctx_release(fetchctx *fc) {
  free(fc->acc.etag);
  free(fc->acc.last_modified);
  free(fc->bb.p);
  memset(fc, 0, sizeof *fc);
  fc->bb.h = OVIPTV_FNV_BASIS;
}

/* Hands over the body; the captured validators stay. */
char *ctx_take_body(fetchctx *fc) {
  char *b = fc->bb.p;
  fc->bb.p = NULL;
  return b;
}

int replace_value(char **slot, const char *value) {
  char *c = velmora_strdup(value);
  if (!c) return 1;
  free(*slot);
  *slot = c;
  return 0;
}

int is_ows(char c) { return c == ' ' || c == '\t'; }

/* The "charset" parameter of a Content-Type value ("text/plain; charset=windows-1251", the
 * value possibly quoted), into out; "" when there is none or it does not fit. */
void content_type_charset(const char *v, char *out, size_t n) {
  out[0] = '\0';
  const char *p = strchr(v, ';');
  while (p && *p == ';') {
    p++;
    while (is_ows(*p)) p++;
    const char *name = p;
    while (*p && *p != '=' && *p != ';') p++;
    const char *name_end = p;
    while (name_end > name && is_ows(name_end[-1])) name_end--;
    if (*p != '=') continue;
    p++;
    while (is_ows(*p)) p++;
    char val[OVIPTV_CHARSET_CAP];
    size_t vl = 0;
    int fits = 1;
    if (*p == '"') {
      for (p++; *p && *p != '"'; p++) {
        if (*p == '\\' && p[1]) p++;
        if (vl + 1 < sizeof val) val[vl++] = *p;
        else fits = 0;
      }
      if (*p != '"') return; /* unterminated: nothing after it can be trusted */
      p++;
    } else {
      for (; *p && *p != ';' && !is_ows(*p); p++) {
        if (vl + 1 < sizeof val) val[vl++] = *p;
        else fits = 0;
      }
    }
    val[vl] = '\0';
    size_t nl = (size_t)(name_end - name);
    if (oviptv::ascii_ieq(std::string_view(name, nl), "charset")) {
      for (size_t i = 0; i < vl; i++)
        if ((unsigned char)val[i] <= 0x20 || (unsigned char)val[i] >= 0x7F) fits = 0;
      if (fits && vl && vl < n) memcpy(out, val, vl + 1);
      return;
    }
    p = strchr(p, ';');
  }
}

/* A Content-Length value as a buffer size: its decimal digits (optional blanks around), capped
 * at the body limit; 0 for anything else. */
size_t length_hint(const char *v) {
  while (*v == ' ' || *v == '\t') v++;
  size_t n = 0;
  int digits = 0;
  for (; *v >= '0' && *v <= '9'; v++, digits++) {
    n = n * 10 + (size_t)(*v - '0');
    if (n > OVIPTV_MAX_BODY_BYTES) n = OVIPTV_MAX_BODY_BYTES + 1u; /* stays above the cap */
  }
  while (*v == ' ' || *v == '\t') v++;
  if (!digits || *v) return 0;
  return n > OVIPTV_MAX_BODY_BYTES ? OVIPTV_MAX_BODY_BYTES : n;
}

}  // namespace

int on_header(void *user, const char *name, const char *value) {
  fetchctx *fc = (fetchctx *)user;
  if (!name || strcmp(name, ":status") == 0) return 0;
  if (!value) value = "";
  if (oviptv::ascii_ieq(name, "Content-Length")) {
    fc->bb.hint = length_hint(value);
    return 0;
  }
  /* The last Content-Type of the response counts, as for the validators. */
  if (oviptv::ascii_ieq(name, "Content-Type")) {
    content_type_charset(value, fc->charset, sizeof fc->charset);
    return 0;
  }
  int is_etag = oviptv::ascii_ieq(name, "ETag");
  int is_lm = !is_etag && oviptv::ascii_ieq(name, "Last-Modified");
  if (!is_etag && !is_lm && !oviptv::ascii_ieq(name, "Location")) return 0;
  size_t nl = strlen(name), vl = strlen(value);
  if (nl + vl + 2 > OVIPTV_HDRS_SIZE - fc->nh) return 0;
  memcpy(fc->hdrs + fc->nh, name, nl + 1);
  fc->nh += nl + 1;
  memcpy(fc->hdrs + fc->nh, value, vl + 1);
  fc->nh += vl + 1;
  if (vl && is_etag) return replace_value(&fc->acc.etag, value);
  if (vl && is_lm) return replace_value(&fc->acc.last_modified, value);
  return 0;
}

namespace {

int is_utf16_mark(const char *p) {
  const unsigned char *u = (const unsigned char *)p;
  return (u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF);
}

/* Hashes k more bytes of text (data, already copied to the buffer's end), or compares them with
 * the remembered body while the two still agree. */
void text_take(bodybuf *b, const void *data, size_t k) {
  if (b->same) {
    if (b->textlen + k <= b->prev_len && memcmp(b->prev + b->textlen, data, k) == 0) return;
    b->same = 0;
    b->h = oviptv_fnv1a(b->p, b->textlen, OVIPTV_FNV_BASIS);
  }
  b->h = oviptv_fnv1a(data, k, b->h);
}

/* FNV-1a of the text, once the body has ended. */
uint64_t text_hash(const bodybuf *b) {
  if (!b->same) return b->h;
  if (b->textlen == b->prev_len) return b->prev_hash;
  return oviptv_fnv1a(b->p, b->textlen, OVIPTV_FNV_BASIS);
}

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 /* Linux 5.14; older kernels refuse it with EINVAL */
#endif
#define OVIPTV_PAGE 4096u
#define OVIPTV_POPULATE_MIN 1048576u /* buffers the allocator maps on their own */
std::atomic<bool> g_populate{true}; /* false once the kernel refused the advice */

/* Faults in, in one call, the pages of the bytes about to arrive (up to `end`, the NUL
 * included): on a virtual machine a page fault taken one page at a time costs several times
 * the clearing of the page. Only pages that the write touches anyway are asked for. */
void populate(bodybuf *b, size_t end) {
  if (b->cap < OVIPTV_POPULATE_MIN || !g_populate.load(std::memory_order_relaxed)) return;
  uintptr_t lo = (uintptr_t)(b->p + b->populated) & ~(uintptr_t)(OVIPTV_PAGE - 1);
  uintptr_t hi = ((uintptr_t)(b->p + end) + OVIPTV_PAGE - 1) & ~(uintptr_t)(OVIPTV_PAGE - 1);
  if (hi <= lo) return;
  if (madvise((void *)lo, hi - lo, MADV_POPULATE_WRITE) != 0 &&
      (errno == EINVAL || errno == ENOSYS))
    g_populate.store(false, std::memory_order_relaxed); /* an old kernel: plain faults from now */
  b->populated = end;
}
#else
void populate(bodybuf *, size_t) {}
#endif

/* The buffer of the last large remembered body let go, kept for the next large body: landing
 * on pages that are already there, a 64 MiB body takes no page faults. Its pages are offered
 * back to the kernel (MADV_FREE), which takes them only when it runs short of memory. One
 * buffer at most; guarded by g_tlock. */
#define OVIPTV_SPARE_MIN 16777216u
char *g_spare OVIPTV_GUARDED_BY(g_tlock);
size_t g_spare_cap OVIPTV_GUARDED_BY(g_tlock);

/* Keeps p (a body buffer of cap bytes, cap 0 when unknown) as the spare, or frees it. Caller
 * holds g_tlock. */
void spare_offer(char *p, size_t cap) OVIPTV_REQUIRES(g_tlock) {
  if (!p || cap < OVIPTV_SPARE_MIN || (g_spare && g_spare_cap >= cap)) {
    free(p);
    return;
  }
  free(g_spare);
#if defined(__linux__)
#ifndef MADV_FREE
#define MADV_FREE 8 /* Linux 4.5; older kernels refuse it and the pages simply stay */
#endif
  uintptr_t lo = ((uintptr_t)p + OVIPTV_PAGE - 1) & ~(uintptr_t)(OVIPTV_PAGE - 1);
  uintptr_t hi = ((uintptr_t)p + cap) & ~(uintptr_t)(OVIPTV_PAGE - 1);
  if (hi > lo) madvise((void *)lo, hi - lo, MADV_FREE);
#endif
  g_spare = p;
  g_spare_cap = cap;
}

/* The spare when it holds at least `need` bytes, taken; NULL otherwise. */
char *spare_take(size_t need, size_t *cap) OVIPTV_EXCLUDES(g_tlock) {
  oviptv_guard guard(&g_tlock);
  if (!g_spare || g_spare_cap < need) return NULL;
  char *p = g_spare;
  *cap = g_spare_cap;
  g_spare = NULL;
  g_spare_cap = 0;
  return p;
}

}  // namespace

int on_body(void *user, const void *data, size_t n) {
  bodybuf *b = &((fetchctx *)user)->bb;
  if (n > OVIPTV_MAX_BODY_BYTES || b->n > OVIPTV_MAX_BODY_BYTES - n) {
    b->overflow = 1;
    return 1;
  }
  size_t need = b->n + n;
  if (need >= b->cap) {
    /* Sized once from an announced length, the buffer needs no doubling and copying; its
     * pages are touched only as bytes arrive, so a false length costs address space only. */
    size_t first = b->hint >= OVIPTV_BODY_START ? b->hint + 1 : OVIPTV_BODY_START;
    size_t c = oviptv::grown_cap(b->cap, first, need + 1, SIZE_MAX);
    size_t sc = 0;
    char *p = c >= OVIPTV_SPARE_MIN ? spare_take(c, &sc) : NULL;
    if (p) {
      if (b->n) memcpy(p, b->p, b->n);
      free(b->p);
      c = sc;
      b->populated = 0;
    } else {
      p = c ? (char *)realloc(b->p, c) : NULL;
    }
    if (!p) {
      b->oom = 1;
      return 1;
    }
    b->p = p;
    b->cap = c;
  }
  if (n) {
    populate(b, need + 1);
    memcpy(b->p + b->n, data, n);
    /* Hashing while the body arrives spares a pass over it later (and overlaps a slow
     * network). The text, and so the hash, ends at the first NUL. */
    if (!b->ended) {
      const void *z = b->whole ? NULL : memchr(data, 0, n);
      size_t k = z ? (size_t)((const char *)z - (const char *)data) : n;
      /* A NUL at index 2 or later: the first two bytes are here to tell a UTF-16 mark. */
      if (z && b->n + k >= 2 && is_utf16_mark(b->p)) {
        b->whole = 1;
        k = n;
        z = NULL;
      }
      text_take(b, data, k);
      b->textlen += k;
      b->ended = z != NULL;
    }
  }
  b->n = need;
  b->p[b->n] = '\0';
  return 0;
}

namespace {

/* Drops one holder of a blob; the last one frees it. Caller holds g_tlock. */
void blob_unref(oviptv_blob *b) OVIPTV_REQUIRES(g_tlock) {
  if (!b || --b->refs > 0) return;
  spare_offer(b->p, b->cap);
  free(b);
}

/* Bytes of the bodies the validators remember now. Caller holds g_tlock. */
size_t val_bytes(void) OVIPTV_REQUIRES(g_tlock) {
  size_t n = 0;
  for (int i = 0; i < OVIPTV_VAL_SLOTS; i++)
    if (g_val[i].url && g_val[i].body) n += g_val[i].body->len;
  return n;
}

/* Forgets the least recently used validators until `len` more bytes fit the budget; a
 * forgotten URL is fetched unconditionally next time. Caller holds g_tlock. */
void val_make_room(size_t len) OVIPTV_REQUIRES(g_tlock) {
  while (val_bytes() + len > oviptv::g_val_budget) {
    validator *lru = NULL;
    for (int i = 0; i < OVIPTV_VAL_SLOTS; i++)
      if (g_val[i].url && (!lru || g_val[i].used < lru->used)) lru = &g_val[i];
    if (!lru) return;
    val_free(lru);
  }
}

}  // namespace

validator *val_slot(void) OVIPTV_REQUIRES(g_tlock) {
  validator *best = NULL;
  for (int i = 0; i < OVIPTV_VAL_SLOTS; i++) {
    if (!g_val[i].url) return &g_val[i];
    if (!best || g_val[i].used < best->used) best = &g_val[i];
  }
  val_free(best);
  return best;
}

namespace {

int is_redirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

/* Length of the prefix of cur that a reference is appended to: the scheme and authority for
 * "/path", the scheme alone for "//host", the URL without query and fragment for "?" and "#",
 * the path up to its last "/" for a relative path. 0 when cur has no "/" after "://". */
size_t redirect_base(const char *cur, const char *loc) {
  const char *sep = strstr(cur, "://");
  const char *slash = sep ? strchr(sep + 3, '/') : NULL;
  if (!slash) return 0;
  if (loc[0] == '/' && loc[1] == '/') return (size_t)(sep + 1 - cur);
  if (loc[0] == '/') return (size_t)(slash - cur);
  size_t end = (size_t)(slash - cur) + strcspn(slash, "?#");
  if (loc[0] == '?' || (loc[0] == '#' && cur[end] != '?')) return end;
  if (loc[0] == '#') return end + strcspn(cur + end, "#");
  size_t dir = end;
  while (cur[dir - 1] != '/') dir--;
  return dir;
}

/* The URL a redirect leads to, written into next; 0 when it is not to be followed. */
int redirect_target(const char *cur, const char *loc, char *next) {
  if (!loc || !*loc) return 0;
  size_t ll = strlen(loc);
  if (ll > OVIPTV_URL_CAP - 1) return 0;
  if (strstr(loc, "://")) {
    memcpy(next, loc, ll + 1);
    return 1;
  }
  size_t pl = redirect_base(cur, loc);
  if (pl == 0 || pl + ll > OVIPTV_URL_CAP - 1) return 0;
  memcpy(next, cur, pl);
  memcpy(next + pl, loc, ll + 1);
  return 1;
}

/* Remembers a good response whose body (NUL-terminated at len, hash given) is handed over.
 * With `share`, the caller keeps a hold on the body too. Returns the blob, or NULL when nothing
 * was remembered (the body then still belongs to the caller). Caller holds g_tlock. */
oviptv_blob *val_store_blob(const char *url, const char *etag, const char *last_modified,
                            char *body, size_t len, uint64_t hash, const char *charset,
                            int share) OVIPTV_REQUIRES(g_tlock) {
  val_free(val_find(url));
  if (!etag && !last_modified) return NULL;
  if (!body || len > oviptv::g_val_budget) return NULL;
  val_make_room(len);
  validator *v = val_slot();
  v->url = velmora_strdup(url);
  v->etag = velmora_strdup(etag);
  v->last_modified = velmora_strdup(last_modified);
  oviptv_blob *b = (oviptv_blob *)malloc(sizeof *b);
  if (!v->url || !b || (etag && !v->etag) || (last_modified && !v->last_modified)) {
    free(b);
    val_free(v);
    return NULL;
  }
  b->p = body;
  b->len = len;
  b->hash = hash;
  b->refs = share ? 2 : 1;
  snprintf(b->charset, sizeof b->charset, "%s", charset);
  v->body = b;
  v->used = ++g_ttick;
  g_tstats.validators_stored++;
  return b;
}

/* One fetch in three steps: the request (headers from the remembered validator), the exchange
 * with its redirects, and the outcome. Three URL buffers: the requested URL, the current hop
 * and the next one. */
struct fetch_run {
  const velmora_http *h;
  const char *url; /* as requested */
  char red[OVIPTV_RED_SIZE];
  oviptv_blob *held; /* the remembered body the request's validators stand for, held */
  char h1[512], h2[512], hua[64];
  const char *rqhdrs[3];
  char first[OVIPTV_URL_CAP], hop_a[OVIPTV_URL_CAP], hop_b[OVIPTV_URL_CAP];
  fetchctx fc;
  velmora_http_request rq;
  long status;
};

/* The request for the first hop, with a hold on the remembered body that a 304 would confirm.
 * Caller holds g_tlock. */
void fetch_request(fetch_run *r) OVIPTV_REQUIRES(g_tlock) {
  const validator *v = val_find(r->url);
  r->held = v ? v->body : NULL;
  if (r->held) r->held->refs++;
  size_t nhdr = 0;
  if (v && v->etag && velmora_header_line("If-None-Match", v->etag, r->h1, sizeof r->h1) == 0)
    r->rqhdrs[nhdr++] = r->h1;
  if (v && v->last_modified &&
      velmora_header_line("If-Modified-Since", v->last_modified, r->h2, sizeof r->h2) == 0)
    r->rqhdrs[nhdr++] = r->h2;
  if (velmora_header_line("User-Agent", OVIPTV_USER_AGENT, r->hua, sizeof r->hua) == 0)
    r->rqhdrs[nhdr++] = r->hua;
  memcpy(r->first, r->url, strlen(r->url) + 1);
  memset(&r->fc, 0, sizeof r->fc);
  memset(&r->rq, 0, sizeof r->rq);
  r->rq.struct_size = 128;
  r->rq.method = "GET";
  r->rq.url = r->first;
  r->rq.headers = r->rqhdrs;
  r->rq.header_count = nhdr;
  r->rq.timeout_ms = OVIPTV_TIMEOUT_MS;
  r->rq.connect_timeout_ms = OVIPTV_CONNECT_TIMEOUT_MS;
  r->rq.on_header = on_header;
  r->rq.on_body = on_body;
  r->rq.user = &r->fc;
}

/* A failed transport call: its message, redacted. */
int fetch_network_error(fetch_run *r, char *err, char *emsg, size_t en) {
  const velmora_http *h = r->h;
  char m[OVIPTV_TMSG_SIZE];
  if (err) {
    // A hop's transport may quote the requested URL too: its secrets go as well.
    const char *urls[2] = {r->rq.url, r->first};
    oviptv_redact_text(err, urls, r->rq.url != r->first ? 2 : 1, r->red, m, sizeof m);
  } else {
    snprintf(m, sizeof m, "%s", "transport failure");
  }
  oviptv::put_msg(emsg, en, "network: %s (%s)", m, r->red);
  if (err && h->free_buf) h->free_buf(h->ctx, err);
  ctx_release(&r->fc);
  oviptv_guard guard(&g_tlock);
  g_tstats.transport_errors++;
  return OVRCH_E_NETWORK;
}

/* The exchange, following up to 8 redirects; the final status in r->status. Runs without
 * g_tlock, so fetches of other URLs go on meanwhile. */
int fetch_follow(fetch_run *r, char *emsg, size_t en) {
  const velmora_http *h = r->h;
  int hops = 0;
  for (;;) {
    ctx_release(&r->fc);
    if (r->held) { /* the remembered body is never written while held */
      r->fc.bb.prev = r->held->p;
      r->fc.bb.prev_len = r->held->len;
      r->fc.bb.prev_hash = r->held->hash;
      r->fc.bb.same = 1;
    }
    r->status = 0;
    char *err = NULL;
    if (h->request(h->ctx, &r->rq, &r->status, &err) != 0)
      return fetch_network_error(r, err, emsg, en);
    if (err && h->free_buf) h->free_buf(h->ctx, err);
    if (!is_redirect(r->status) || hops >= OVIPTV_MAX_REDIRECTS) return OVRCH_OK;
    velmora_buf hb = {(unsigned char *)r->fc.hdrs, r->fc.nh, sizeof r->fc.hdrs};
    char *next = r->rq.url == r->hop_a ? r->hop_b : r->hop_a;
    if (!redirect_target(r->rq.url, velmora_hdrs_get(&hb, "Location"), next)) return OVRCH_OK;
    /* The target came from the server: no other scheme, and nothing that splits a request. */
    if (!oviptv_redirect_ok(next)) {
      ctx_release(&r->fc);
      oviptv::put_msg(emsg, en, "redirect to a refused URL from %s", r->red);
      return OVRCH_E_PROTOCOL;
    }
    r->rq.url = next;
    hops++;
  }
}

/* The final response: a remembered body for a 304, a new body (remembered when it carries
 * validators), or the error. A remembered body is handed out by reference. Caller holds
 * g_tlock; the hold on r->held passes to *out or is given back. */
int fetch_outcome(fetch_run *r, oviptv_fetched *out, char *emsg, size_t en) OVIPTV_REQUIRES(g_tlock) {
  fetchctx *fc = &r->fc;
  if (r->held && r->status == 304) {
    oviptv_blob *vb = r->held;
    r->held = NULL;
    validator *v = val_find(r->url);
    if (v && v->body == vb) v->used = ++g_ttick;
    g_tstats.not_modified++;
    ctx_release(fc);
    out->body = vb->p;
    out->len = vb->len;
    out->hash = vb->hash;
    out->shared = vb;
    memcpy(out->charset, vb->charset, sizeof out->charset);
    return OVRCH_OK;
  }
  if (fc->bb.oom) {
    ctx_release(fc);
    oviptv::put_msg(emsg, en, "out of memory");
    return OVRCH_E_PROTOCOL;
  }
  int rc = map_status(r->status);
  if (rc == OVRCH_OK && !fc->bb.overflow && fc->bb.p) {
    size_t blen = fc->bb.ended ? fc->bb.textlen : fc->bb.n;
    uint64_t bh = text_hash(&fc->bb);
    char *b = ctx_take_body(fc); /* the captured validators stay until the store */
    out->body = b;
    out->len = blen;
    out->hash = bh;
    memcpy(out->charset, fc->charset, sizeof out->charset);
    out->shared =
        val_store_blob(r->url, fc->acc.etag, fc->acc.last_modified, b, blen, bh, fc->charset, 1);
    if (out->shared) out->shared->cap = fc->bb.cap;
    ctx_release(fc);
    return OVRCH_OK;
  }
  if (rc != OVRCH_OK) {
    oviptv::put_msg(emsg, en, "HTTP %ld from %s", r->status, r->red);
  } else {
    if (fc->bb.overflow)
      oviptv::put_msg(emsg, en, "body exceeds 64 MiB from %s", r->red);
    else
      oviptv::put_msg(emsg, en, "empty body from %s", r->red);
    rc = OVRCH_E_PROTOCOL;
  }
  ctx_release(fc);
  return rc;
}

int fetch_core(const velmora_io *io, const char *url, oviptv_fetched *out, char *emsg,
               size_t en) {
  if (!url) url = "";
  char red[OVIPTV_RED_SIZE];
  oviptv_redact_url(url, red, sizeof red);
  const velmora_http *h = http_of(io);
  if (!h) {
    oviptv::put_msg(emsg, en, "the velmora_io carries no velmora_http transport (%s)", red);
    return OVRCH_E_NOTSUPPORTED;
  }
  /* A cut URL would fetch another resource and cache it under this one. */
  size_t ul = strlen(url);
  if (ul > OVIPTV_URL_CAP - 1) {
    oviptv::put_msg(emsg, en, "URL too long (%zu bytes, limit %d): %s", ul, OVIPTV_URL_CAP - 1, red);
    return OVRCH_E_CONFIG;
  }
  fetch_run run;
  fetch_run *r = &run;
  r->h = h;
  r->url = url;
  memcpy(r->red, red, sizeof red);

  {
    oviptv_guard guard(&g_tlock);
    g_tstats.requests++;
    fetch_request(r);
  }
  int rc = fetch_follow(r, emsg, en);
  oviptv_guard guard(&g_tlock);
  if (rc == OVRCH_OK) rc = fetch_outcome(r, out, emsg, en);
  blob_unref(r->held);
  return rc;
}

}  // namespace

int oviptv::fetch_shared(const velmora_io *io, const char *url, oviptv_fetched *out, char *emsg,
                 size_t en) {
  memset(out, 0, sizeof *out);
  return fetch_core(io, url, out, emsg, en);
}

void oviptv::fetch_release(oviptv_fetched *f) {
  if (!f || !f->body) return;
  if (f->shared) {
    oviptv_guard guard(&g_tlock);
    blob_unref(f->shared);
  } else {
    free(f->body);
  }
  memset(f, 0, sizeof *f);
}

extern "C" {

oviptv_lock_t g_tlock = PTHREAD_MUTEX_INITIALIZER;
oviptv_http_stats g_tstats;

const velmora_http *http_of(const velmora_io *io) { return io ? velmora_http_of(io) : NULL; }

validator *val_find(const char *url) OVIPTV_REQUIRES(g_tlock) {
  if (!url) return NULL;
  for (int i = 0; i < OVIPTV_VAL_SLOTS; i++)
    if (g_val[i].url && strcmp(g_val[i].url, url) == 0) return &g_val[i];
  return NULL;
}

void val_free(validator *v) OVIPTV_REQUIRES(g_tlock) {
  if (!v) return;
  free(v->url);
  free(v->etag);
  free(v->last_modified);
  blob_unref(v->body);
  memset(v, 0, sizeof *v);
}

void val_store(const char *url, const char *etag, const char *last_modified, const char *body)
    OVIPTV_REQUIRES(g_tlock) {
  char *copy = velmora_strdup(body);
  if (!copy && body) {
    val_free(val_find(url));
    return;
  }
  size_t len = copy ? strlen(copy) : 0;
  uint64_t h = oviptv_fnv1a(copy, len, OVIPTV_FNV_BASIS);
  if (!val_store_blob(url, etag, last_modified, copy, len, h, "", 0)) free(copy);
}

int map_status(long code) {
  if (code >= 200 && code <= 299) return OVRCH_OK;
  switch (code) {
    case 401:
    case 403:
      return OVRCH_E_AUTH;
    case 404:
    case 410:
      return OVRCH_E_NOTFOUND;
    case 429:
      return OVRCH_E_RATE;
    case 0:
    case 408:
      return OVRCH_E_NETWORK;
    default:
      break;
  }
  if (code >= 500 && code <= 599) return OVRCH_E_NETWORK;
  return OVRCH_E_PROTOCOL;
}

/* The same fetch, with a body of the caller's own: a remembered one is copied. */
int fetch(const velmora_io *io, const char *url, char **body, size_t *len, char *emsg,
          size_t en) {
  oviptv_fetched f;
  int rc = oviptv::fetch_shared(io, url, &f, emsg, en);
  if (rc != OVRCH_OK) return rc;
  char *b = f.body;
  const size_t n = f.len;
  if (f.shared) {
    b = (char *)malloc(n + 1);
    if (!b) {
      oviptv::fetch_release(&f);
      oviptv::put_msg(emsg, en, "out of memory");
      return OVRCH_E_PROTOCOL;
    }
    memcpy(b, f.body, n);
    b[n] = '\0';
    oviptv::fetch_release(&f);
  }
  *body = b;
  *len = n;
  return OVRCH_OK;
}

void oviptv_curl_stats(oviptv_http_stats *out) {
  oviptv_guard guard(&g_tlock);
  if (out) *out = g_tstats;
}

void oviptv_curl_reset(void) {
  oviptv_guard guard(&g_tlock);
  for (int i = 0; i < OVIPTV_VAL_SLOTS; i++) val_free(&g_val[i]);
  memset(&g_tstats, 0, sizeof g_tstats);
  g_ttick = 0;
  free(g_spare);
  g_spare = NULL;
  g_spare_cap = 0;
}

}  // extern "C"
