// Scripted in-memory transport: answers requests from a table of routes keyed by method and URL.
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include "velmora-http-exports.h"
#include "velmora_grow.h"

// Answers HTTP requests from routes held in memory, so callers can run without a network. The
// setter functions fill a global table, and a request looks up its route under one mutex, copies
// what it needs into a private answer, unlocks, and then runs the header and body callbacks. Route
// bodies are reference counted, so a delivery in progress survives a route being replaced or the
// table being reset. Call counts and a JSON record of the latest request are kept for later
// inspection. Results of route lookups are valid only while the mutex is held.
#define VMF_FIRST_CAP 16
#define VMF_DRIP_CHUNK 64u
// In nanoseconds: 10 ms between drip chunks.
#define VMF_DRIP_PAUSE_NS 10000000L
#define VMF_BODY_CHUNK 65536u
#define VMF_NAME_SIZE 128u
#define VMF_VALUE_SIZE 512u
#define VMF_STATUS_SIZE 16
#define VMF_FILE_HDR_SIZE 192
#define VMF_TAIL_SIZE 128
#define VMF_DRIP_HEADERS "Content-Type: application/octet-stream\n"
#define VMF_DEFAULT_FAIL "fake: transport failure"

namespace {

// The table owns the strings and one reference to body. Which fields count depends on kind:
// range_support for file routes, drop_after for drip routes, err for failing ones.
struct route {
  char *method;
  char *url;
  int kind;
  long code;
  char *headers;
  unsigned char *body;
  size_t body_len;
  int range_support;
  int drop_after;
  char *err;
  uint64_t calls;
};

// A route's body. It is never written after it is made, so a request holds a reference to it
// rather than a copy (a list of tens of MiB would otherwise be duplicated on every request).
struct shared_body {
  // The body bytes follow directly after this header in the same allocation, so code passes around
  // the byte pointer and steps back to reach the count.
  std::atomic<size_t> refs;
};

// The answer of one request, taken out of the table under the lock so that no callback ever
// sees the table: copies of the small parts, and a reference to the body.
struct answer {
  long code;
  char *headers;
  const unsigned char *body;
  size_t body_len;
  unsigned char *held; /* the route body this answer holds, released after delivery */
  int drop_after;
  char file_hdrs[VMF_FILE_HDR_SIZE];
};

// Clang's thread-safety attributes; elsewhere they expand to nothing.
#if defined(__clang__)
#define VMF_TSA(x) __attribute__((x))
#else
#define VMF_TSA(x)
#endif
#define VMF_CAPABILITY(x) VMF_TSA(capability(x))
#define VMF_SCOPED_CAPABILITY VMF_TSA(scoped_lockable)
#define VMF_GUARDED_BY(x) VMF_TSA(guarded_by(x))
#define VMF_PT_GUARDED_BY(x) VMF_TSA(pt_guarded_by(x))
#define VMF_REQUIRES(...) VMF_TSA(requires_capability(__VA_ARGS__))
#define VMF_ACQUIRE(...) VMF_TSA(acquire_capability(__VA_ARGS__))
#define VMF_RELEASE(...) VMF_TSA(release_capability(__VA_ARGS__))

class VMF_CAPABILITY("mutex") fake_mutex {
 public:
  void lock() VMF_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() VMF_RELEASE() { pthread_mutex_unlock(&m_); }
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class VMF_SCOPED_CAPABILITY lock_guard {
 public:
  explicit lock_guard(fake_mutex *m) VMF_ACQUIRE(*m) : m_(m) { m_->lock(); }
  ~lock_guard() VMF_RELEASE() {
    if (m_) m_->unlock();
  }
  // Lets go before the scope ends, so the slow part of an answer runs unlocked.
  void unlock() VMF_RELEASE() {
    m_->unlock();
    // Tells the destructor that the mutex is already released; unlocking it again would be
    // undefined.
    m_ = nullptr;
  }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;

 private:
  fake_mutex *m_;
};

}  // namespace

static fake_mutex g_l;
static route *g_routes VMF_PT_GUARDED_BY(g_l) VMF_GUARDED_BY(g_l);
static int g_n VMF_GUARDED_BY(g_l), g_cap VMF_GUARDED_BY(g_l);
static uint64_t g_total VMF_GUARDED_BY(g_l), g_writes VMF_GUARDED_BY(g_l);
static char *g_last_req VMF_GUARDED_BY(g_l);

// The transport's own routines keep C linkage, so that harnesses can reach them.
extern "C" {
int fake_request(void *ctx, const velmora_http_request *rq, long *status, char **error);
void fake_free(void *ctx, void *p);
route *find(const char *method, const char *url) VMF_REQUIRES(g_l);
route *upsert(const char *method, const char *url) VMF_REQUIRES(g_l);
void json_escape(velmora_buf *b, const char *s);
void deliver(const velmora_http_request *rq, long code, const char *hdrs,
             const unsigned char *body, size_t n);
void vmf_sleep(void);
}

static const velmora_http g_fake_http = {sizeof(velmora_http), VELMORA_HTTP_ABI, NULL,
                                         fake_request, fake_free};

void fake_free(void *, void *p) { free(p); }

static shared_body *body_header(unsigned char *p) { return (shared_body *)(void *)(p - sizeof(shared_body)); }

// A route's own copy of a body, with one reference (the route's).
static unsigned char *copy_bytes(const void *d, size_t n) {
  // NULL stands for both an empty body and a failed allocation, so a caller that must tell them
  // apart checks its own arguments.
  if (d == NULL || n == 0 || n > SIZE_MAX - sizeof(shared_body)) return NULL;
  unsigned char *b = (unsigned char *)malloc(sizeof(shared_body) + n);
  if (b == NULL) return NULL;
  new (b) shared_body{{1}};
  // The returned pointer lies past the header, so it must be let go with body_unref and not with
  // free.
  unsigned char *p = b + sizeof(shared_body);
  memcpy(p, d, n);
  return p;
}

static unsigned char *body_ref(unsigned char *p) {
  // Relaxed order is enough: the caller holds the table lock, and the route's own reference keeps
  // the count above zero meanwhile.
  if (p) body_header(p)->refs.fetch_add(1, std::memory_order_relaxed);
  return p;
}

static void body_unref(unsigned char *p) {
  if (p == NULL) return;
  shared_body *h = body_header(p);
  // The call that takes the count from 1 to 0 frees the block. Acquire and release order makes
  // other threads' finished reads of the bytes happen before that.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~shared_body();
    free(h);
  }
}

// Resets the pointers too, so a setter that fails halfway leaves a route with NULL fields rather
// than dangling ones. Requests still delivering the body keep it alive through their own
// reference.
static void route_clear_data(route *r) {
  free(r->headers);
  body_unref(r->body);
  free(r->err);
  r->headers = NULL;
  r->body = NULL;
  r->err = NULL;
  r->body_len = 0;
}

// Methods and URLs match exactly, with case. The result points into g_routes, which growth may
// move and reset frees, so it must not outlive the lock.
route *find(const char *method, const char *url) VMF_REQUIRES(g_l) {
  for (int i = 0; i < g_n; i++)
    if (strcmp(g_routes[i].url, url) == 0 && strcmp(g_routes[i].method, method) == 0)
      return &g_routes[i];
  return NULL;
}

// An existing route keeps its kind, settings and calls until overwritten.
route *upsert(const char *method, const char *url) VMF_REQUIRES(g_l) {
  route *r = find(method, url);
  if (r) {
    route_clear_data(r);
    return r;
  }
  if (g_n >= VELMORA_FAKE_MAX_ROUTES) return NULL;
  if (g_n == g_cap && !velmora::grow(&g_routes, &g_cap, (size_t)g_cap + 1, VMF_FIRST_CAP, INT_MAX))
    return NULL;
  r = &g_routes[g_n];
  memset(r, 0, sizeof *r);
  r->method = velmora_strdup(method);
  r->url = velmora_strdup(url);
  if (r->method == NULL || r->url == NULL) {
    free(r->method);
    free(r->url);
    r->method = r->url = NULL;
    return NULL;
  }
  // Counted only now, so a slot whose key copies failed is never seen by find or reset.
  g_n++;
  return r;
}

static bool is_write_method(const char *m) {
  static const char *const k[] = {"PUT",  "MKCOL",     "DELETE", "MOVE", "COPY",
                                  "PROPPATCH", "LOCK", "UNLOCK", "POST"};
  for (const char *w : k)
    if (strcmp(m, w) == 0) return true;
  return false;
}

void json_escape(velmora_buf *b, const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    if (*p == '"' || *p == '\\') {
      velmora_buf_addc(b, '\\');
      velmora_buf_addc(b, *p);
    } else if (*p < 0x20) {
      char e[8];
      snprintf(e, sizeof e, "\\u%04x", *p);
      velmora_buf_adds(b, e);
    } else {
      velmora_buf_addc(b, *p);
    }
  }
}

// Builds the JSON record of a request; a failed append only leaves it short.
static char *build_record(const velmora_http_request *rq) {
  velmora_buf b = {NULL, 0, 0};
  velmora_buf_adds(&b, "{\"method\":\"");
  json_escape(&b, rq->method);
  velmora_buf_adds(&b, "\",\"url\":\"");
  json_escape(&b, rq->url);
  velmora_buf_adds(&b, "\",\"headers\":[");
  size_t count = rq->headers ? rq->header_count : 0;
  for (size_t i = 0; i < count; i++) {
    if (i) velmora_buf_addc(&b, ',');
    velmora_buf_addc(&b, '"');
    json_escape(&b, rq->headers[i] ? rq->headers[i] : "");
    velmora_buf_addc(&b, '"');
  }
  char tail[VMF_TAIL_SIZE];
  // Only the presence of a username is recorded, not its text.
  snprintf(tail, sizeof tail, "],\"body_len\":%lu,\"credentials\":%s}",
           (unsigned long)rq->body_len, rq->username ? "true" : "false");
  velmora_buf_adds(&b, tail);
  return (char *)b.p;
}

// The value of the request's first "Range:" line, or NULL.
static const char *req_header_range(const velmora_http_request *rq) {
  if (rq->headers == NULL) return NULL;
  for (size_t i = 0; i < rq->header_count; i++) {
    const char *l = rq->headers[i];
    if (l == NULL) continue;
    // OR with 0x20 folds an ASCII capital to lower case. The scan stops at the line's terminator,
    // so l[5] is read only when five letters matched.
    size_t k = 0;
    while (k < 5 && l[k] && (l[k] | 0x20) == "range"[k]) k++;
    if (k != 5 || l[5] != ':') continue;
    const char *v = l + 6;
    while (*v == ' ') v++;
    return v;
  }
  return NULL;
}

// Fills the answer of a file route, honouring a Range line.
static void file_answer(const route *r, const velmora_http_request *rq, answer *an)
    VMF_REQUIRES(g_l) {
  size_t len = r->body_len;
  unsigned long L = (unsigned long)len;
  // Both ends are inclusive, and the default is the whole file; an empty file gives b = -1, which
  // later skips the body.
  long long a = 0, b = (long long)len - 1;
  an->code = 200;
  snprintf(an->file_hdrs, sizeof an->file_hdrs, "Content-Length: %lu\nAccept-Ranges: bytes\n", L);
  const char *v = req_header_range(rq);
  if (v && r->range_support != 0 && strncmp(v, "bytes=", 6) == 0) {
    char *end = NULL;
    a = strtoll(v + 6, &end, 10);
    if (*end == '-') {
      if (end[1]) b = strtoll(end + 1, NULL, 10);
    }
    // A suffix range ("-N") reads as a negative first position; a last position before the
    // first names no bytes at all. Both are unsatisfiable here.
    if (a < 0 || (unsigned long long)a >= len || b < a ||
        (r->range_support == 2 && (unsigned long long)b >= len)) {
      // With len 100, "bytes=100-" and "bytes=-5" both end here. Mode 2 of range_support also
      // refuses a last position past the end, such as "bytes=90-200".
      an->code = 416;
      snprintf(an->file_hdrs, sizeof an->file_hdrs, "Content-Range: bytes */%lu\n", L);
      return;
    }
    // In the other nonzero modes the end is clipped: 90-200 of 100 bytes becomes 90-99, a length
    // of 10.
    if ((unsigned long long)b >= len) b = (long long)len - 1;
    an->code = 206;
    snprintf(an->file_hdrs, sizeof an->file_hdrs,
             "Content-Range: bytes %lld-%lld/%lu\nContent-Length: %lld\n", a, b, L, b - a + 1);
  }
  if (b < a || strcmp(rq->method, "HEAD") == 0) return;
  size_t n = (size_t)(b - a + 1);
  an->held = body_ref(r->body);
  an->body = an->held ? an->held + a : NULL;
  an->body_len = an->body ? n : 0;
}

// Delivers status and header lines; returns false when a callback asked to stop.
static bool deliver_head(const velmora_http_request *rq, long code, const char *hdrs) {
  // Without a header callback nothing is sent, yet true is returned so the body still goes out.
  if (rq->on_header == NULL) return true;
  char st[VMF_STATUS_SIZE];
  snprintf(st, sizeof st, "%ld", code);
  if (rq->on_header(rq->user, ":status", st) != 0) return false;
  const char *p = hdrs ? hdrs : "";
  // Each pass takes one line up to its newline. Lines without a colon are skipped, and so are
  // names over 127 or values over 511 characters. "Content-Type: a" gives the name "Content-Type"
  // and the value "a".
  while (*p) {
    const char *eol = strchr(p, '\n');
    size_t ll = eol ? (size_t)(eol - p) : strlen(p);
    const char *colon = (const char *)memchr(p, ':', ll);
    if (colon) {
      size_t nl = (size_t)(colon - p);
      const char *v = colon + 1;
      const char *end = p + ll;
      while (v < end && *v == ' ') v++;
      if (end > v && end[-1] == '\r') end--;
      size_t vl = (size_t)(end - v);
      if (nl < VMF_NAME_SIZE && vl < VMF_VALUE_SIZE) {
        char name[VMF_NAME_SIZE], value[VMF_VALUE_SIZE];
        memcpy(name, p, nl);
        name[nl] = 0;
        memcpy(value, v, vl);
        value[vl] = 0;
        if (rq->on_header(rq->user, name, value) != 0) return false;
      }
    }
    p += ll;
    if (*p == '\n') p++;
  }
  return true;
}

void deliver(const velmora_http_request *rq, long code, const char *hdrs,
             const unsigned char *body, size_t n) {
  if (!deliver_head(rq, code, hdrs) || rq->on_body == NULL) return;
  // A nonzero return from the callback ends delivery. 100000 bytes arrive as 65536 and then 34464.
  for (size_t off = 0; off < n;) {
    size_t k = n - off < VMF_BODY_CHUNK ? n - off : VMF_BODY_CHUNK;
    if (rq->on_body(rq->user, body + off, k) != 0) return;
    off += k;
  }
}

void vmf_sleep(void) {
  struct timespec ts = {0, VMF_DRIP_PAUSE_NS};
  nanosleep(&ts, NULL);
}

static void drip(const velmora_http_request *rq, const answer *an) {
  if (!deliver_head(rq, an->code, an->headers)) return;
  size_t off = 0;
  // With 200 bytes and drop_after 2, two chunks of 64 go out and 72 bytes are held back; zero or
  // less sends them all, as 64, 64, 64 and 8. The pause runs even without a body callback.
  for (int chunk = 1; off < an->body_len; chunk++) {
    size_t k = an->body_len - off < VMF_DRIP_CHUNK ? an->body_len - off : VMF_DRIP_CHUNK;
    if (rq->on_body && rq->on_body(rq->user, an->body + off, k) != 0) return;
    off += k;
    if (an->drop_after > 0 && chunk == an->drop_after) return;
    vmf_sleep();
  }
}

// Returns -1 with an error text for a bad request or a failing route, and 0 otherwise, also for
// 404 and for deliveries a callback cut short. Requests refused by the first checks leave no trace
// in the counts or the record.
int fake_request(void *, const velmora_http_request *rq, long *status, char **error) {
  if (status) *status = 0;
  if (error) *error = NULL;
  if (rq == NULL || rq->struct_size < VELMORA_HTTP_REQUEST_MIN_SIZE || rq->method == NULL ||
      rq->url == NULL) {
    if (error) *error = velmora_strdup("fake: bad request");
    return -1;
  }
  if (!velmora_method_ok(rq->method)) {
    if (error) *error = velmora_strdup("fake: bad method");
    return -1;
  }
  char *rec = build_record(rq);
  answer an;
  memset(&an, 0, sizeof an);
  bool is_drip = false, is_file = false;

  lock_guard g(&g_l);
  g_total++;
  if (is_write_method(rq->method)) g_writes++;
  free(g_last_req);
  g_last_req = rec;
  route *r = find(rq->method, rq->url);
  // A HEAD without a route of its own is answered by, and counted on, the GET route for the same
  // URL.
  if (r == NULL && strcmp(rq->method, "HEAD") == 0) r = find("GET", rq->url);
  if (r == NULL) {
    an.code = 404;
  } else {
    r->calls++;
    switch (r->kind) {
      case VMF_FAIL: {
        // err belongs to the table and may be freed once the lock is gone, so it is copied first.
        char *m = velmora_strdup(r->err ? r->err : VMF_DEFAULT_FAIL);
        g.unlock();
        if (error) *error = m;
        else free(m);
        return -1;
      }
      case VMF_FILE:
        file_answer(r, rq, &an);
        is_file = true;
        break;
      case VMF_DRIPROUTE:
        is_drip = true;
        an.drop_after = r->drop_after;
        [[fallthrough]];
      default:
        an.code = r->code;
        an.headers = velmora_strdup(r->headers ? r->headers : "");
        an.held = body_ref(r->body);
        an.body = an.held;
        an.body_len = an.body ? r->body_len : 0;
        break;
    }
  }
  // The callbacks run unlocked, because one that calls back into the fake would otherwise block on
  // the mutex its own thread holds.
  g.unlock();

  if (is_drip)
    drip(rq, &an);
  else
    deliver(rq, an.code, is_file ? an.file_hdrs : an.headers, an.body, an.body_len);
  if (status) *status = an.code;
  free(an.headers);
  body_unref(an.held);
  return 0;
}

extern "C" {

const velmora_http *velmora_http_fake(void) { return &g_fake_http; }

// Also zeroes the counters and frees the text that velmora_fake_last_request returned.
void velmora_fake_reset(void) {
  lock_guard g(&g_l);
  for (int i = 0; i < g_n; i++) {
    route_clear_data(&g_routes[i]);
    free(g_routes[i].method);
    free(g_routes[i].url);
  }
  free(g_routes);
  g_routes = NULL;
  g_n = g_cap = 0;
  g_total = g_writes = 0;
  free(g_last_req);
  g_last_req = NULL;
}

int velmora_fake_set(const char *method, const char *url, long status, const char *headers,
                     const void *body, size_t body_len) {
  if (method == NULL || url == NULL || !velmora_method_ok(method)) return -1;
  lock_guard g(&g_l);
  route *r = upsert(method, url);
  if (r == NULL) return -1;
  r->kind = VMF_CANNED;
  r->code = status;
  r->body = copy_bytes(body, body_len);
  r->body_len = r->body ? body_len : 0;
  r->headers = velmora_strdup(headers ? headers : "");
  return r->headers ? 0 : -1;
}

int velmora_fake_file(const char *url, const void *data, size_t len, int range_support) {
  if (url == NULL) return -1;
  lock_guard g(&g_l);
  route *r = upsert("GET", url);
  if (r == NULL) return -1;
  r->kind = VMF_FILE;
  r->code = 200;
  r->range_support = range_support;
  r->body = copy_bytes(data, len);
  r->body_len = r->body ? len : 0;
  // An empty file has no stored body either, so a NULL body is a failure only when there were
  // bytes to copy.
  return (r->body || data == NULL || len == 0) ? 0 : -1;
}

int velmora_fake_drip(const char *url, long status, const void *data, size_t len,
                      int drop_after) {
  if (url == NULL) return -1;
  lock_guard g(&g_l);
  route *r = upsert("GET", url);
  if (r == NULL) return -1;
  r->kind = VMF_DRIPROUTE;
  r->code = status;
  r->drop_after = drop_after;
  r->body = copy_bytes(data, len);
  r->body_len = r->body ? len : 0;
  r->headers = velmora_strdup(VMF_DRIP_HEADERS);
  return r->headers ? 0 : -1;
}

int velmora_fake_fail(const char *method, const char *url, const char *msg) {
  if (method == NULL || url == NULL) return -1;
  lock_guard g(&g_l);
  route *r = upsert(method, url);
  if (r == NULL) return -1;
  r->kind = VMF_FAIL;
  r->err = velmora_strdup(msg ? msg : VMF_DEFAULT_FAIL);
  return r->err ? 0 : -1;
}

uint64_t velmora_fake_calls(const char *method, const char *url) {
  lock_guard g(&g_l);
  // The total includes requests that matched no route, which no per-route count shows.
  if (method == NULL || url == NULL) return g_total;
  const route *r = find(method, url);
  return r ? r->calls : 0;
}

// Sums by the route's method, so a HEAD served by a GET route counts under GET, and an unmatched
// request shows up only in the total given for NULL.
uint64_t velmora_fake_calls_method(const char *method) {
  lock_guard g(&g_l);
  if (method == NULL) return g_total;
  uint64_t sum = 0;
  for (int i = 0; i < g_n; i++)
    if (strcmp(g_routes[i].method, method) == 0) sum += g_routes[i].calls;
  return sum;
}

uint64_t velmora_fake_writes_sent(void) {
  lock_guard g(&g_l);
  return g_writes;
}

// The text stays owned by the fake: it is valid until the next request or reset, and NULL before
// the first.
const char *velmora_fake_last_request(void) {
  lock_guard g(&g_l);
  return g_last_req;
}

}  // extern "C"
