/* curl_transport.c: velmora_http over libcurl. See curl_transport.h. */
#include "curl_transport.h"

#include <curl/curl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Performs HTTP requests through libcurl and offers the same transport as a simpler get/post
   interface. curl_transport_init fills both function tables inside one record; ct_request
   validates a request, picks a handle and lets perform run it. During the transfer, libcurl's
   header and body callbacks share a ct_req that tracks the response phase and passes data to the
   caller's hooks. The get/post side wraps a call to whatever transport its context names and
   gathers the body in memory. Init must come first, and cleanup must wait until no request is
   running. */
#define CT_MAX_METHOD 32
#define CT_ENCODING_CAP 64
#define CT_BUFFER_SIZE (128L * 1024L)
#define CT_IO_TIMEOUT_MS 120000L
#define CT_IO_CONNECT_TIMEOUT_MS 15000L
#define CT_IO_DEFAULT_CTYPE "application/x-www-form-urlencoded"

static char *ct_strdup(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = (char *)malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

/* Formats twice: the first pass measures, the second writes. "curl error 7: x" measures 15, so 16
   bytes are allocated. The argument list is restarted because the measuring pass uses it up. */
static char *ct_fmt(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return NULL;
  char *p = (char *)malloc((size_t)n + 1);
  if (!p) return NULL;
  va_start(ap, fmt);
  vsnprintf(p, (size_t)n + 1, fmt, ap);
  va_end(ap);
  return p;
}

/* Returns -1 so callers can fail in one statement. The message is a malloc copy that the caller
   owns, and it stays NULL if that copy cannot be made. */
static int ct_fail(char **err, const char *msg) {
  if (err) *err = ct_strdup(msg);
  return -1;
}

/* The first string is a slice with a length and needs no terminator, so names can be compared
   inside a longer line. Folding covers ASCII letters alone and doesn't depend on the locale. */
static int ct_ieq(const char *a, size_t an, const char *b) {
  size_t bn = strlen(b);
  if (an != bn) return 0;
  for (size_t i = 0; i < an; i++) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return 0;
  }
  return 1;
}

/* RFC 9110 token: what may stand as a method without corrupting the request line. */
static int ct_method_ok(const char *m) {
  static const char extra[] = "!#$%&'*+-.^_`|~";
  size_t n = strlen(m);
  if (n == 0 || n > CT_MAX_METHOD) return 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)m[i];
    int alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    /* strchr also matches the terminator of extra, but c cannot be zero here because the loop
       stops at strlen. */
    if (!alnum && !strchr(extra, c)) return 0;
  }
  return 1;
}

/* Zero or less means unset on either side. With a cap of 30000, a wanted 120000 becomes 30000 and
   a wanted 0 also becomes 30000; without a cap, a wanted 5000 stays 5000. A result of 0 tells
   setup_common to leave the option alone. */
static long ct_cap(long wanted, long cap) {
  if (cap <= 0) return wanted > 0 ? wanted : 0;
  if (wanted <= 0 || wanted > cap) return cap;
  return wanted;
}

/* The first coding of a Content-Encoding list that this libcurl cannot decode, copied into
 * out; 0 when it decodes them all (a failure is then corrupt data, not a missing decoder). */
static int ct_unsupported_coding(const char *list, char *out, size_t n) {
  /* Decoders depend on how the libcurl in use was built, so they are looked up at run time. */
  const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
  int z = (v->features & CURL_VERSION_LIBZ) != 0;
  int br = (v->features & CURL_VERSION_BROTLI) != 0;
#ifdef CURL_VERSION_ZSTD
  int zstd = (v->features & CURL_VERSION_ZSTD) != 0;
#else
  int zstd = 0;
#endif
  const char *p = list;
  /* Walks a list split by commas and blanks. For "gzip, foo" with zlib present, gzip is known and
     "foo" is copied out. Trailing separators yield an empty piece, which is skipped and ends the
     walk. */
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char *e = p;
    while (*e && *e != ',' && *e != ' ' && *e != '\t') e++;
    size_t len = (size_t)(e - p);
    if (len > 0) {
      int known = ct_ieq(p, len, "identity") || (z && (ct_ieq(p, len, "gzip") ||
                  ct_ieq(p, len, "x-gzip") || ct_ieq(p, len, "deflate"))) ||
                  (br && ct_ieq(p, len, "br")) || (zstd && ct_ieq(p, len, "zstd"));
      if (!known) {
        snprintf(out, n, "%.*s", (int)len, p);
        return 1;
      }
    }
    p = e;
  }
  return 0;
}

/* ---- one request ------------------------------------------------------------------------ */

enum { PH_WAIT_STATUS, PH_INTERIM, PH_HEADERS, PH_BODY };

/* State of a single transfer, living on perform's stack and handed to both callbacks. The stopped
   and oom flags let perform tell a deliberate stop from a failure, since libcurl sees an aborted
   callback in both cases. */
typedef struct ct_req {
  const velmora_http_request *rq;
  curl_transport *t;
  CURL *easy;
  long status;
  int phase;
  int stopped; /* a callback asked for nothing more */
  int oom;
  char *line; /* the header being assembled (obs-fold continuations are appended) */
  size_t line_len, line_cap;
  /* Set while line holds a header not yet delivered. It must wait, because the next raw line may
     continue it. */
  int have_line;
  /* Counts bytes as handed to on_body, after decoding, so it can exceed what came over the
     network. */
  uint64_t received;
  char encoding[CT_ENCODING_CAP]; /* Content-Encoding of the final response, for messages */
} ct_req;

static int line_append(ct_req *r, const char *s, size_t n) {
  /* The extra byte is for the terminator. With 200 bytes held and 100 more to add, 301 exceeds 256
     and the capacity doubles to 512. */
  if (r->line_len + n + 1 > r->line_cap) {
    size_t cap = r->line_cap ? r->line_cap : 256;
    while (cap < r->line_len + n + 1) cap *= 2;
    /* The old pointer stays in r->line if this fails, so perform can still free it. */
    char *p = (char *)realloc(r->line, cap);
    if (!p) {
      r->oom = 1;
      return -1;
    }
    r->line = p;
    r->line_cap = cap;
  }
  memcpy(r->line + r->line_len, s, n);
  r->line_len += n;
  r->line[r->line_len] = '\0';
  return 0;
}

/* Without an on_header hook the header counts as accepted. A nonzero answer from the hook sets
   stopped, which makes later callbacks abort the transfer. */
static int deliver(ct_req *r, const char *name, const char *value) {
  if (!r->rq->on_header) return 0;
  if (r->rq->on_header(r->rq->user, name, value) != 0) {
    r->stopped = 1;
    return -1;
  }
  return 0;
}

/* Hands the assembled header to on_header as name and value. */
static int flush_line(ct_req *r) {
  if (!r->have_line) return 0;
  /* Cleared before delivery, so the same line cannot be handed out twice. */
  r->have_line = 0;
  char *colon = (char *)memchr(r->line, ':', r->line_len);
  /* A line with no colon, or with nothing before it, is dropped without failing the response. */
  if (!colon || colon == r->line) return 0;
  *colon = '\0';
  /* Name and value are cut apart in place: "ETag:  v1 " becomes "ETag" and "v1". The assembled
     line is spent after this, and the next header reuses the buffer. */
  char *v = colon + 1;
  char *end = r->line + r->line_len;
  while (v < end && (*v == ' ' || *v == '\t')) v++;
  while (end > v && (end[-1] == ' ' || end[-1] == '\t')) end--;
  *end = '\0';
  /* Kept so that perform can name the coding if decoding fails. A repeated header overwrites the
     earlier value. */
  if (ct_ieq(r->line, (size_t)(colon - r->line), "Content-Encoding"))
    snprintf(r->encoding, sizeof r->encoding, "%s", v);
  return deliver(r, r->line, v);
}

/* Reads the three digits after the first run of spaces: "HTTP/1.1 404 Not Found" gives 404. Fewer
   than three digits gives -1. The slice needs no terminator. */
static long parse_status(const char *s, size_t n) {
  const char *sp = (const char *)memchr(s, ' ', n);
  if (!sp) return -1;
  size_t i = (size_t)(sp - s);
  while (i < n && s[i] == ' ') i++;
  long code = 0;
  int digits = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9' && digits < 3; i++, digits++)
    code = code * 10 + (s[i] - '0');
  return digits == 3 ? code : -1;
}

/* libcurl hands over the raw lines of every response it reads (interim ones too, and
 * trailers after the body); only the final response's status and headers go on. */
static size_t on_curl_header(char *buf, size_t size, size_t nitems, void *ud) {
  ct_req *r = (ct_req *)ud;
  /* n shrinks to the useful text, but success must still return the full total, because libcurl
     treats a different count as an error. */
  size_t total = size * nitems, n = total;
  if (r->stopped) return 0;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
  /* Names and values travel on as C strings, so the text ends at an embedded zero byte. */
  const char *nul = (const char *)memchr(buf, '\0', n);
  if (nul) n = (size_t)(nul - buf);

  switch (r->phase) {
  case PH_WAIT_STATUS: {
    if (n < 5 || memcmp(buf, "HTTP/", 5) != 0) return total;
    long code = parse_status(buf, n);
    if (code < 0) return total;
    /* An interim response such as 100 is swallowed up to its blank line, after which the machine
       waits for the next status line. */
    if (code >= 100 && code < 200) {
      r->phase = PH_INTERIM;
      return total;
    }
    char num[24];
    snprintf(num, sizeof num, "%ld", code);
    r->status = code;
    r->phase = PH_HEADERS;
    /* The status is reported as a pseudo-header before the real ones, so a receiver knows it
       before it sees headers or body. */
    return deliver(r, ":status", num) == 0 ? total : 0;
  }
  case PH_INTERIM:
    if (n == 0) r->phase = PH_WAIT_STATUS;
    return total;
  case PH_HEADERS:
    if (n == 0) {
      r->phase = PH_BODY;
      /* The blank line ends the headers, so the one still held back is delivered before body data
         arrives. */
      return flush_line(r) == 0 ? total : 0;
    }
    /* A line starting with a blank continues the header held back. "X-A: one" followed by "  two"
       becomes "X-A: one two". */
    if ((buf[0] == ' ' || buf[0] == '\t') && r->have_line) {
      size_t i = 0;
      while (i < n && (buf[i] == ' ' || buf[i] == '\t')) i++;
      if (line_append(r, " ", 1) != 0 || line_append(r, buf + i, n - i) != 0) return 0;
      return total;
    }
    /* A new header proves the previous one complete, so that one goes out first; its buffer is
       then reused. */
    if (flush_line(r) != 0) return 0;
    r->line_len = 0;
    if (line_append(r, buf, n) != 0) return 0;
    r->have_line = 1;
    return total;
  default:
    return total; /* trailers */
  }
}

static size_t on_curl_body(char *data, size_t size, size_t nmemb, void *ud) {
  ct_req *r = (ct_req *)ud;
  size_t n = size * nmemb;
  if (r->stopped) return 0;
  /* Zero equals the byte count here, so libcurl doesn't take this return as an abort. */
  if (n == 0) return 0;
  r->received += n;
  if (r->rq->on_body && r->rq->on_body(r->rq->user, data, n) != 0) {
    r->stopped = 1;
    return 0;
  }
  if (r->t->progress) {
    /* Bytes on the wire, so that a compressed body counts against its Content-Length. */
    curl_off_t len = -1, wire = 0;
    if (curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK)
      len = -1;
    /* If libcurl gives no wire count, the decoded count stands in. A length of -1 tells the
       progress hook that the total is unknown. */
    if (curl_easy_getinfo(r->easy, CURLINFO_SIZE_DOWNLOAD_T, &wire) != CURLE_OK || wire <= 0)
      wire = (curl_off_t)r->received;
    r->t->progress(r->t->progress_user, (uint64_t)wire, (int64_t)len, 0);
  }
  return n;
}

typedef struct ct_headers {
  struct curl_slist *list;
  int has_ctype;
  int has_expect;
} ct_headers;

/* curl_slist_append copies the string and returns NULL on failure without touching the list. The
   old head is therefore kept until success, and perform can still free it. */
static int add_header(ct_headers *h, const char *s) {
  struct curl_slist *n = curl_slist_append(h->list, s);
  if (!n) return -1;
  h->list = n;
  return 0;
}

/* Builds the header list; -1 for a line that could break the request, -2 out of memory. */
static int build_headers(const velmora_http_request *rq, ct_headers *h) {
  for (size_t i = 0; i < rq->header_count; i++) {
    const char *s = rq->headers ? rq->headers[i] : NULL;
    if (!s || !*s) continue;
    /* A line break inside an entry would turn one header into several, so the whole request is
       refused. */
    if (strpbrk(s, "\r\n")) return -1;
    const char *colon = strchr(s, ':');
    if (!colon || colon == s) return -1;
    size_t nlen = (size_t)(colon - s);
    if (ct_ieq(s, nlen, "Content-Type")) h->has_ctype = 1;
    if (ct_ieq(s, nlen, "Expect")) h->has_expect = 1;
    const char *v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    /* A value of blanks counts as empty. "X-A: " has a three-character name, so five bytes are
       allocated below for "X-A;" and its terminator. */
    if (*v) {
      if (add_header(h, s) != 0) return -2;
      continue;
    }
    /* libcurl reads "Name:" as "drop that header"; "Name;" is how it sends an empty one. */
    char *e = (char *)malloc(nlen + 2);
    if (!e) return -2;
    memcpy(e, s, nlen);
    e[nlen] = ';';
    e[nlen + 1] = '\0';
    int rc = add_header(h, e);
    free(e);
    if (rc != 0) return -2;
  }
  return 0;
}

static int setup_method(CURL *c, const velmora_http_request *rq, ct_headers *h) {
  const char *m = rq->method;
  /* POST has a body even when it is empty, so it is sent with a length of zero; other methods need
     actual bytes to count as having one. */
  int has_body = rq->body_len > 0 || strcmp(m, "POST") == 0;
  /* NOBODY makes libcurl send HEAD and not wait for body bytes. Setting just the method name would
     leave it waiting for the announced length. */
  if (strcmp(m, "HEAD") == 0) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return 0;
  }
  if (!has_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    /* The comparison is case-sensitive, so "get" is sent exactly as written, as a custom method. */
    if (strcmp(m, "GET") != 0) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m);
    return 0;
  }
  /* The explicit size stops libcurl from measuring the body with strlen, so zero bytes inside it
     survive. */
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)rq->body_len);
  /* libcurl keeps this pointer without copying, so the caller's body must stay valid until the
     transfer ends. An empty body uses "" because a null pointer would make libcurl ask a read
     callback for data. */
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq->body_len ? (const char *)rq->body : "");
  if (strcmp(m, "POST") != 0) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m);
  /* Send only what the caller asked for: no default form type, no 100-continue round trip. */
  if (!h->has_ctype && add_header(h, "Content-Type:") != 0) return -1;
  if (!h->has_expect && add_header(h, "Expect:") != 0) return -1;
  return 0;
}

static void setup_common(curl_transport *t, CURL *c, const velmora_http_request *rq, ct_req *r,
                         char *errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, rq->url);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  /* Redirects go back to the caller as ordinary responses. The phase machine depends on this:
     after PH_BODY it would treat the headers of a second response as trailers. */
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  /* Keeps "/a/../b" as given instead of letting libcurl collapse it. */
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  /* Stops libcurl from using signals for timeouts, which matters when several threads run
     requests. */
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t->cacert) curl_easy_setopt(c, CURLOPT_CAINFO, t->cacert);
  /* Without this, a proxy's reply to CONNECT would reach on_curl_header and its status would be
     taken for the final one. */
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, CT_BUFFER_SIZE);
  /* "" offers every encoding this libcurl decodes; bodies reach on_body decoded. */
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_curl_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_curl_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, r);

  long to = ct_cap(rq->timeout_ms, t->max_timeout_ms);
  long cto = ct_cap(rq->connect_timeout_ms, t->max_connect_timeout_ms);
  if (to > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, to);
  if (cto > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cto);
  if (rq->stall_ms > 0) {
    /* Less than one byte a second for the whole stall window ends the transfer. */
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    /* libcurl takes whole seconds, so the window is rounded up: 1500 ms becomes 2 seconds.
       Rounding down would turn values below 1000 into 0, which switches the check off. */
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, (rq->stall_ms + 999) / 1000);
  }
  if (rq->username) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, rq->username);
    curl_easy_setopt(c, CURLOPT_PASSWORD, rq->password ? rq->password : "");
  }
}

/* Runs one request on a handle that is new or freshly reset. It returns 0 for an answered request,
   whatever its status code, and -1 with a message otherwise. */
static int perform(curl_transport *t, CURL *c, const velmora_http_request *rq, long *status,
                   char **err) {
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  ct_req r;
  memset(&r, 0, sizeof r);
  r.rq = rq;
  r.t = t;
  r.easy = c;
  r.phase = PH_WAIT_STATUS;

  ct_headers h = {NULL, 0, 0};
  int hrc = build_headers(rq, &h);
  /* The method setup may append headers too, so the list is attached to the handle after this
     step. */
  if (hrc == 0 && setup_method(c, rq, &h) != 0) hrc = -2;
  if (hrc != 0) {
    curl_slist_free_all(h.list);
    return ct_fail(err, hrc == -1 ? "curl: bad request header line" : "curl: out of memory");
  }
  setup_common(t, c, rq, &r, errbuf);
  if (h.list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.list);

  CURLcode rc = curl_easy_perform(c);
  /* If the transfer ended cleanly without a blank line after the headers, the last one is still
     held back and goes out here. */
  if (rc == CURLE_OK && !r.stopped && r.phase == PH_HEADERS) flush_line(&r);
  /* The handle can outlive this call, while the list is about to be freed and the error buffer is
     on this stack. Both pointers are removed before they go stale. */
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, (struct curl_slist *)NULL);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, (char *)NULL);
  curl_slist_free_all(h.list);
  free(r.line);
  if (t->progress && r.received > 0) t->progress(t->progress_user, r.received, -1, 1);

  /* Tested before rc, because returning 0 from a callback makes libcurl report an error of its
     own. */
  if (r.stopped) { /* the caller's own decision: still an answered request */
    if (status) *status = r.status;
    return 0;
  }
  /* A failed line_append also aborts through a callback, so the real cause is reported ahead of
     libcurl's generic error. */
  if (r.oom) return ct_fail(err, "curl: out of memory");
  char coding[CT_ENCODING_CAP];
  if (rc == CURLE_BAD_CONTENT_ENCODING && ct_unsupported_coding(r.encoding, coding, sizeof coding)) {
    if (err) *err = ct_fmt("unsupported Content-Encoding: %s", coding);
    return -1;
  }
  if (rc != CURLE_OK) {
    /* The error buffer carries details of this transfer; the fixed text for the code is the
       fallback when libcurl left it empty. */
    if (err) {
      *err = errbuf[0] ? ct_fmt("curl error %d: %s", (int)rc, errbuf)
                       : ct_fmt("curl error %d: %s", (int)rc, curl_easy_strerror(rc));
    }
    return -1;
  }
  /* Still zero if no final status line could be read by the header callback, so libcurl's own
     record is used. */
  if (r.status == 0) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    r.status = code;
  }
  if (status) *status = r.status;
  return 0;
}

/* Outputs are cleared first, so a refusal leaves status 0. The size is tested before method and
   url are read. */
static int ct_request(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  curl_transport *t = (curl_transport *)ctx;
  if (status) *status = 0;
  if (err) *err = NULL;
  if (!t || !rq || rq->struct_size < VELMORA_HTTP_REQUEST_MIN_SIZE || !rq->method || !rq->url)
    return ct_fail(err, "curl: bad request");
  if (!ct_method_ok(rq->method)) return ct_fail(err, "curl: bad method");
  if (rq->body_len > 0 && !rq->body) return ct_fail(err, "curl: bad request");

  /* One handle is kept for connection reuse; a concurrent request gets its own. */
  if (pthread_mutex_trylock(&t->easy_lock) == 0) {
    /* The lock is held for the whole transfer. Resetting clears options from the previous request,
       such as its credentials or method, but keeps live connections for reuse. */
    if (!t->easy) t->easy = curl_easy_init();
    else curl_easy_reset((CURL *)t->easy);
    int rc = t->easy ? perform(t, (CURL *)t->easy, rq, status, err)
                     : ct_fail(err, "curl: cannot create a handle");
    pthread_mutex_unlock(&t->easy_lock);
    return rc;
  }
  /* Reached when another request holds the shared handle. This one works at once instead of
     waiting, and its connections close with it. */
  CURL *c = curl_easy_init();
  if (!c) return ct_fail(err, "curl: cannot create a handle");
  int rc = perform(t, c, rq, status, err);
  curl_easy_cleanup(c);
  return rc;
}

static void ct_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

/* ---- velmora_io over any transport ------------------------------------------------------ */

static const velmora_http *http_from_ctx(void *ctx) {
  /* The context arrives untyped, so its magic and size are checked before the transport pointer is
     used; the table is then checked for size, ABI and a request function. A mismatch gives NULL,
     which io_do reports. */
  const velmora_io_http_ctx *c = (const velmora_io_http_ctx *)ctx;
  if (!c || c->magic != VELMORA_IO_HTTP_MAGIC || c->struct_size < VELMORA_IO_HTTP_CTX_MIN_SIZE)
    return NULL;
  const velmora_http *h = c->http;
  if (!h || h->struct_size < VELMORA_HTTP_MIN_SIZE || h->abi != VELMORA_HTTP_ABI || !h->request)
    return NULL;
  return h;
}

typedef struct io_sink {
  char *p;
  size_t n, cap;
  int oom;
} io_sink;

/* An on_body hook that gathers the body. Returning 1 on a failed allocation stops the transfer,
   which ct_request reports as success, so io_do has to look at oom itself. */
static int io_sink_add(void *user, const void *data, size_t n) {
  io_sink *s = (io_sink *)user;
  /* One byte is kept spare for the terminator that io_do writes. With 4000 bytes held and 96 more,
     4097 is needed and the capacity doubles to 8192. */
  if (s->n + n + 1 > s->cap) {
    size_t cap = s->cap ? s->cap : 4096;
    while (cap < s->n + n + 1) cap *= 2;
    char *p = (char *)realloc(s->p, cap);
    if (!p) {
      s->oom = 1;
      return 1;
    }
    s->p = p;
    s->cap = cap;
  }
  memcpy(s->p + s->n, data, n);
  s->n += n;
  return 0;
}

static int io_do(void *ctx, const char *method, const char *url, const char *body,
                 const char *ctype, char **out_body, long *http_code, char **out_err) {
  if (out_err) *out_err = NULL;
  const velmora_http *h = http_from_ctx(ctx);
  if (!h) return ct_fail(out_err, "curl_transport: no transport in this context");
  if (!url) return ct_fail(out_err, "curl_transport: no URL");

  char *ctline = NULL;
  const char *lines[1];
  velmora_http_request rq;
  memset(&rq, 0, sizeof rq);
  rq.struct_size = (uint32_t)sizeof rq;
  rq.method = method;
  rq.url = url;
  rq.timeout_ms = CT_IO_TIMEOUT_MS;
  rq.connect_timeout_ms = CT_IO_CONNECT_TIMEOUT_MS;
  /* A null body means a request without one. The post wrapper passes "" instead, so an empty POST
     still gets its content type. */
  if (body) {
    /* Control characters, tabs included, are refused before the type is put into a header line. */
    for (const unsigned char *p = (const unsigned char *)ctype; *p; p++)
      if (*p < 0x20 || *p == 0x7F) return ct_fail(out_err, "bad content type");
    ctline = ct_fmt("Content-Type: %s", ctype);
    if (!ctline) return ct_fail(out_err, "oom");
    lines[0] = ctline;
    rq.headers = lines;
    rq.header_count = 1;
    rq.body = body;
    rq.body_len = strlen(body);
  }
  io_sink sink = {NULL, 0, 0, 0};
  rq.on_body = io_sink_add;
  rq.user = &sink;

  long code = 0;
  char *terr = NULL;
  if (out_body) *out_body = NULL;
  int rc = h->request(h->ctx, &rq, &code, &terr);
  /* The header line is borrowed by the request, so it is freed after the call and before either
     result is handled. */
  free(ctline);
  if (http_code) *http_code = code;
  if (rc != 0) {
    free(sink.p);
    /* The message belongs to the transport; the caller frees ours with plain free. */
    if (out_err && terr) *out_err = ct_strdup(terr);
    if (terr && h->free_buf) h->free_buf(h->ctx, terr);
    return rc;
  }
  if (terr && h->free_buf) h->free_buf(h->ctx, terr);
  /* Adding zero bytes allocates the buffer for an empty response, so success yields "" and not
     NULL. The oom test catches a body cut short during the transfer. */
  if (io_sink_add(&sink, "", 0) != 0 || sink.oom) {
    free(sink.p);
    return ct_fail(out_err, "oom");
  }
  sink.p[sink.n] = '\0';
  if (out_body) *out_body = sink.p;
  else free(sink.p);
  return 0;
}

/* The returned body is malloc memory that the caller owns and can release with
   curl_transport_io_free. */
int curl_transport_io_get(void *ctx, const char *url, char **out_body, long *http_code,
                          char **out_err) {
  return io_do(ctx, "GET", url, NULL, NULL, out_body, http_code, out_err);
}

int curl_transport_io_post(void *ctx, const char *url, const char *body,
                           const char *content_type, char **out_body, long *http_code,
                           char **out_err) {
  /* A missing body becomes an empty one and a missing type becomes the form type, which io_do
     needs because it reads ctype whenever there is a body. */
  return io_do(ctx, "POST", url, body ? body : "",
               content_type ? content_type : CT_IO_DEFAULT_CTYPE, out_body, http_code, out_err);
}

void curl_transport_io_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

/* ---- setup ------------------------------------------------------------------------------ */

int curl_transport_init(curl_transport *t, const curl_transport_options *opt, char **err) {
  /* Shared by the whole process, so libcurl's global setup runs once however many records are
     initialised. A failed attempt leaves it unset and the next init tries again. */
  static int global_done;
  if (err) *err = NULL;
  if (!t) return ct_fail(err, "curl_transport: no record");
  /* Wipes the record without releasing what it held, so a record in use must go through cleanup
     before it is initialised again. */
  memset(t, 0, sizeof *t);
  if (!global_done) {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      if (err) *err = ct_fmt("curl_global_init: %s", curl_easy_strerror(rc));
      return -1;
    }
    global_done = 1;
  }
  if (pthread_mutex_init(&t->easy_lock, NULL) != 0)
    return ct_fail(err, "curl_transport: cannot create a mutex");
  if (opt) {
    /* The path is copied, so the caller's option strings may go away after init. On failure the
       mutex made above is undone before returning. */
    if (opt->cacert && !(t->cacert = ct_strdup(opt->cacert))) {
      pthread_mutex_destroy(&t->easy_lock);
      return ct_fail(err, "curl_transport: out of memory");
    }
    t->max_timeout_ms = opt->max_timeout_ms;
    t->max_connect_timeout_ms = opt->max_connect_timeout_ms;
    t->progress = opt->progress;
    t->progress_user = opt->progress_user;
  }
  t->http.struct_size = (uint32_t)sizeof t->http;
  t->http.abi = VELMORA_HTTP_ABI;
  /* From here on the record holds pointers into itself, so it must stay at the same address. A
     copied or moved record would still refer to the old one. */
  t->http.ctx = t;
  t->http.request = ct_request;
  t->http.free_buf = ct_free;
  t->io_ctx.magic = VELMORA_IO_HTTP_MAGIC;
  t->io_ctx.struct_size = (uint32_t)sizeof t->io_ctx;
  /* The get/post side reaches this record's own transport through the context, the same route it
     would take to another implementation. */
  t->io_ctx.http = &t->http;
  t->io_ctx.user = t;
  t->io.ctx = &t->io_ctx;
  t->io.http_get = curl_transport_io_get;
  t->io.http_post = curl_transport_io_post;
  t->io.free_buf = curl_transport_io_free;
  return 0;
}

/* Destroys the shared handle and the mutex, so requests must have finished. Zeroing also clears
   the function tables, and tables obtained from this record are unusable afterwards. */
void curl_transport_cleanup(curl_transport *t) {
  if (!t) return;
  if (t->easy) curl_easy_cleanup((CURL *)t->easy);
  free(t->cacert);
  pthread_mutex_destroy(&t->easy_lock);
  memset(t, 0, sizeof *t);
}

/* The table lives inside the record, so the pointer is borrowed and lasts as long as the record
   does. */
const velmora_http *curl_transport_http(curl_transport *t) { return t ? &t->http : NULL; }

const velmora_io *curl_transport_io(curl_transport *t) { return t ? &t->io : NULL; }
