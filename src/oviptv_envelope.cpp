/* oviptv_envelope.cpp: the two exits of every operation (answer document or error envelope),
 * the output-buffer contract, the last error and the last result text. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "oviptv_base.h"
#include "yyjson.h"

/* The last error and the last result are published whole, in one step, under g_elock. Each
 * text lives in a holder with a count of holds: the published state holds it, and so does every
 * thread that has read it lately (its pins, the last OVIPTV_PINS texts of each kind it read), so
 * a reader keeps a complete text however many operations end on other threads meanwhile. */
struct ptext {
  int refs;        /* guarded by g_elock */
  bool permanent;  /* a static fallback slot, never freed */
  char *json;      /* the result document, or NULL */
  const char *msg; /* the error message, or "" (stored after the holder) */
};

#define OVIPTV_PINS 4
struct pins {
  ptext *res[OVIPTV_PINS], *err[OVIPTV_PINS]; /* guarded by g_elock */
  unsigned ri, ei, si;
  char stats[OVIPTV_PINS][OVIPTV_STATS_JSON_SIZE];
};

static oviptv_lock_t g_elock = PTHREAD_MUTEX_INITIALIZER;
static ptext *g_result OVIPTV_GUARDED_BY(g_elock); /* NULL: no text */
static ptext *g_err OVIPTV_GUARDED_BY(g_elock);    /* NULL: the empty text */
/* Where a message goes when no holder can be allocated: a ring of static slots, whose text
 * stays whole until OVIPTV_TEXT_RING more such messages are written. */
static ptext g_err_fallback[OVIPTV_TEXT_RING] OVIPTV_GUARDED_BY(g_elock);
static char g_err_fallback_text[OVIPTV_TEXT_RING][OVIPTV_ERR_SIZE] OVIPTV_GUARDED_BY(g_elock);
static unsigned g_err_fallback_next OVIPTV_GUARDED_BY(g_elock);

/* A holder for json (taken over) and msg; NULL when memory ran out (json is then freed). */
static ptext *text_new(char *json, const char *msg) {
  size_t n = msg ? strlen(msg) : 0;
  ptext *t = (ptext *)malloc(sizeof(ptext) + n + 1);
  if (!t) {
    free(json);
    return nullptr;
  }
  char *m = (char *)(t + 1);
  t->refs = 0;
  t->permanent = false;
  t->json = json;
  if (n) memcpy(m, msg, n);
  m[n] = '\0';
  t->msg = m;
  return t;
}

static void text_free(ptext *t) {
  if (!t) return;
  free(t->json);
  free(t);
}

/* Drops a hold; the holder when that was the last, for the caller to free after g_elock. */
static ptext *drop_locked(ptext *t) {
  if (!t || t->permanent || --t->refs > 0) return nullptr;
  return t;
}

static ptext *hold_locked(ptext *t) {
  if (t && !t->permanent) t->refs++;
  return t;
}

/* Publishes the holder as the last error (set_msg) and/or the last result (set_text). A NULL
 * holder with a message (no memory for one) publishes the message from a fallback slot and no
 * result. */
static void publish(ptext *t, bool set_msg, bool set_text, const char *fallback_msg = nullptr) {
  ptext *gone[3] = {nullptr, nullptr, nullptr};
  {
    oviptv_guard g(&g_elock);
    if (!t && fallback_msg) {
      unsigned i = g_err_fallback_next++ % OVIPTV_TEXT_RING;
      snprintf(g_err_fallback_text[i], OVIPTV_ERR_SIZE, "%s", fallback_msg);
      t = &g_err_fallback[i];
      t->permanent = true;
      t->json = nullptr;
      t->msg = g_err_fallback_text[i];
    }
    if (set_msg) {
      ptext *e = t && t->msg[0] ? t : nullptr;
      gone[0] = drop_locked(g_err);
      g_err = hold_locked(e);
    }
    if (set_text) {
      ptext *r = t && t->json ? t : nullptr;
      gone[1] = drop_locked(g_result);
      g_result = hold_locked(r);
    }
    /* A holder published nowhere (an empty message and no document) goes too. */
    if (t && !t->permanent && t->refs == 0) gone[2] = t;
  }
  if (gone[1] == gone[0]) gone[1] = nullptr;
  for (ptext *x : gone) text_free(x);
}

static pthread_key_t g_pin_key;
static pthread_once_t g_pin_once = PTHREAD_ONCE_INIT;
static bool g_pin_ok;

static void pins_drop(pins *p) {
  ptext *gone[2 * OVIPTV_PINS];
  int n = 0;
  {
    oviptv_guard g(&g_elock);
    for (int i = 0; i < OVIPTV_PINS; i++) {
      ptext *a = drop_locked(p->res[i]), *b = drop_locked(p->err[i]);
      p->res[i] = p->err[i] = nullptr;
      if (a) gone[n++] = a;
      if (b && b != a) gone[n++] = b;
    }
  }
  for (int i = 0; i < n; i++) text_free(gone[i]);
}

static void pins_at_exit(void *v) {
  pins_drop((pins *)v);
  free(v);
}

static void pins_key(void) { g_pin_ok = pthread_key_create(&g_pin_key, pins_at_exit) == 0; }

/* A library unloaded while threads live must not leave them a destructor to call. */
__attribute__((destructor)) static void pins_unload(void) {
  if (g_pin_ok) pthread_key_delete(g_pin_key);
}

/* The calling thread's pins, made on first use; NULL when they cannot be. */
static pins *my_pins(void) {
  pthread_once(&g_pin_once, pins_key);
  if (!g_pin_ok) return nullptr;
  pins *p = (pins *)pthread_getspecific(g_pin_key);
  if (p) return p;
  p = (pins *)calloc(1, sizeof *p);
  if (p && pthread_setspecific(g_pin_key, p) != 0) {
    free(p);
    p = nullptr;
  }
  return p;
}

/* The current holder of one kind, pinned for the calling thread. */
static const ptext *read_pinned(ptext **cur, bool result) {
  pins *p = my_pins();
  ptext *gone = nullptr;
  const ptext *t;
  {
    oviptv_guard g(&g_elock);
    t = *cur;
    if (!t || !p) return t; /* without pins: valid until the next exit replaces it */
    ptext **ring = result ? p->res : p->err;
    unsigned &at = result ? p->ri : p->ei;
    if (ring[(at + OVIPTV_PINS - 1) % OVIPTV_PINS] != t) {
      gone = drop_locked(ring[at]);
      ring[at] = hold_locked(*cur);
      at = (at + 1) % OVIPTV_PINS;
    }
  }
  text_free(gone);
  return t;
}

static void verr(char *buf, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
static void verr(char *buf, const char *fmt, va_list ap) {
  if (vsnprintf(buf, OVIPTV_ERR_SIZE, fmt, ap) < 0) buf[0] = '\0';
}

/* Replace every byte that is not part of a well-formed UTF-8 sequence with '?'. */
static void sanitise(char *s) {
  size_t n = strlen(s);
  size_t i = 0;
  while (i < n) {
    int k = utf8_seq((const unsigned char *)s + i, n - i);
    if (k > 0) {
      i += (size_t)k;
    } else {
      s[i++] = '?';
    }
  }
}

/* Output-buffer contract: the whole text with its NUL, or the empty string, or nothing. */
static int deliver(const char *text, size_t len, char *out, int cap) {
  if (!out || cap <= 0) return 0;
  if (text && len + 1 <= (size_t)cap) {
    memcpy(out, text, len + 1);
    return 1;
  }
  out[0] = '\0';
  return 0;
}

static char *envelope_text(const char *msg, size_t *len) {
  *len = 0;
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  if (!d) return nullptr;
  yyjson_mut_val *root = yyjson_mut_obj(d);
  char *text = nullptr;
  if (root && yyjson_mut_obj_add_str(d, root, "error", msg)) {
    yyjson_mut_doc_set_root(d, root);
    text = yyjson_mut_write(d, 0, len);
  }
  yyjson_mut_doc_free(d);
  return text;
}

extern "C" {

int utf8_seq(const unsigned char *s, size_t n) {
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF; /* range of the second byte */
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if ((size_t)len > n) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 2; i < len; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

void set_err(const char *fmt, ...) {
  char msg[OVIPTV_ERR_SIZE];
  va_list ap;
  va_start(ap, fmt);
  verr(msg, fmt, ap);
  va_end(ap);
  publish(text_new(nullptr, msg), true, false, msg);
}

void set_result(char *json) {
  ptext *t = json ? text_new(json, nullptr) : nullptr;
  publish(t, false, true);
}

void oviptv_envelope_flush(void) {
  pins *p = my_pins();
  if (p) pins_drop(p);
}

int fail(int code, char *out, int cap, const char *fmt, ...) {
  char msg[OVIPTV_ERR_SIZE];
  va_list ap;
  va_start(ap, fmt);
  verr(msg, fmt, ap);
  va_end(ap);
  sanitise(msg);
  __atomic_fetch_add(&g_cs.errors, 1, __ATOMIC_RELAXED);
  size_t len;
  char *text = envelope_text(msg, &len);
  ptext *t = text_new(text, msg);
  if (!t) text = nullptr; /* freed: no text to give, as when the envelope cannot be written */
  deliver(text, len, out, cap);
  publish(t, true, true, msg);
  return code;
}

int emit_doc(yyjson_mut_doc *d, char *out, int cap) {
  size_t len = 0;
  char *text = d ? yyjson_mut_write(d, 0, &len) : nullptr;
  yyjson_mut_doc_free(d);
  return oviptv::emit_text(text, len, out, cap);
}

OVIPTV_API const char *oviptv_last_error(void) {
  const ptext *t = read_pinned(&g_err, false);
  return t ? t->msg : "";
}

OVIPTV_API const char *oviptv_result_json(void) {
  const ptext *t = read_pinned(&g_result, true);
  return t ? t->json : "";
}

/* The calling thread's buffer for the statistics document, or NULL. */
char *oviptv_stats_buffer(void) {
  pins *p = my_pins();
  if (!p) return nullptr;
  char *b = p->stats[p->si];
  p->si = (p->si + 1) % OVIPTV_PINS;
  return b;
}

} /* extern "C" */

int oviptv::emit_text(char *text, size_t len, char *out, int cap) {
  if (!text) {
    publish(nullptr, true, true, "out of memory");
    return OVRCH_E_PROTOCOL;
  }
  const bool fits = out && cap > 0 && len + 1 <= (size_t)cap;
  char msg[OVIPTV_ERR_SIZE];
  msg[0] = '\0';
  if (!fits)
    snprintf(msg, sizeof msg, "output buffer too small: need %lu bytes", (unsigned long)(len + 1));
  ptext *t = text_new(text, msg);
  if (!t) {
    publish(nullptr, true, true, "out of memory");
    return OVRCH_E_PROTOCOL;
  }
  deliver(text, len, out, cap);
  publish(t, true, true);
  return fits ? OVRCH_OK : OVRCH_E_BUFFER;
}
