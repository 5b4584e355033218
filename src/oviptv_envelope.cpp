/* oviptv_envelope.cpp: the two exits of every operation (answer document or error envelope),
 * the output-buffer contract, the last error and the last result text. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "oviptv_base.h"
#include "yyjson.h"

/* Written only with g_lock held; read without a lock by the two exports. */
static char g_err[OVIPTV_ERR_SIZE];
static std::atomic<char *> g_result{nullptr};

static void verr(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
static void verr(const char *fmt, va_list ap) {
  if (vsnprintf(g_err, sizeof g_err, fmt, ap) < 0) g_err[0] = '\0';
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

static char *envelope_text(size_t *len) {
  *len = 0;
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  if (!d) return nullptr;
  yyjson_mut_val *root = yyjson_mut_obj(d);
  char *text = nullptr;
  if (root && yyjson_mut_obj_add_str(d, root, "error", g_err)) {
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
  va_list ap;
  va_start(ap, fmt);
  verr(fmt, ap);
  va_end(ap);
}

void set_result(char *json) { free(g_result.exchange(json)); }

int fail(int code, char *out, int cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verr(fmt, ap);
  va_end(ap);
  sanitise(g_err);
  g_cs.errors++;
  size_t len;
  char *text = envelope_text(&len);
  set_result(text);
  deliver(text, len, out, cap);
  return code;
}

int emit_doc(yyjson_mut_doc *d, char *out, int cap) {
  size_t len = 0;
  char *text = d ? yyjson_mut_write(d, 0, &len) : nullptr;
  yyjson_mut_doc_free(d);
  if (!text) {
    set_err("out of memory");
    set_result(nullptr);
    return OVRCH_E_PROTOCOL;
  }
  set_result(text);
  if (deliver(text, len, out, cap)) {
    g_err[0] = '\0';
    return OVRCH_OK;
  }
  set_err("output buffer too small: need %lu bytes", (unsigned long)(len + 1));
  return OVRCH_E_BUFFER;
}

OVIPTV_API const char *oviptv_last_error(void) { return g_err; }

OVIPTV_API const char *oviptv_result_json(void) {
  const char *r = g_result.load();
  return r ? r : "";
}

} /* extern "C" */
