// Classifying decoded text by cheap looks at bounded windows of its start.
#include <string.h>

#include "ovplp_internal.h"

namespace {

constexpr size_t k_hls_window = 65536;
constexpr size_t k_cue_window = 8192;
constexpr size_t k_streaming_window = 4096;

constexpr const char *k_hls_markers[] = {
    "#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF", "#EXT-X-MEDIA-SEQUENCE",
    "#EXT-X-ENDLIST",        "#EXT-X-KEY:",       "#EXT-X-MAP:",
};

// Windows are searched as C strings: a NUL ends the part that counts.
size_t window(const char *t, size_t n, size_t cap) {
  if (n > cap) n = cap;
  const void *z = memchr(t, 0, n);
  return z ? (size_t)((const char *)z - t) : n;
}

bool contains(const char *w, size_t n, const char *needle) {
  size_t m = strlen(needle);
  // The needle must fit before n - m is taken, or the unsigned difference would wrap. last is the
  // final start at which all m bytes still lie in the window, so neither memchr nor memcmp reads
  // past it.
  if (n < m) return false;
  const char *last = w + (n - m);
  for (const char *p = w; p <= last; p++) {
    p = (const char *)memchr(p, needle[0], (size_t)(last - p) + 1);
    if (!p) return false;
    if (memcmp(p, needle, m) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

int looks_m3u(const char *t, size_t n) {
  size_t i = 0;
  while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  // i never passes n, so n - i cannot wrap; a text of blanks alone leaves 0 and fails.
  return n - i >= 7 && memcmp(t + i, "#EXTM3U", 7) == 0;
}

int looks_cue(const char *t, size_t n) {
  size_t w = window(t, n, k_cue_window);
  // A quoted FILE counts anywhere, a bare one only right after a line feed. TRACK and INDEX must
  // also appear within the window, in any order.
  return (contains(t, w, "FILE \"") || contains(t, w, "\nFILE ")) && contains(t, w, "TRACK ") &&
         contains(t, w, "INDEX ");
}

int looks_streaming(const char *t, size_t n) {
  // contains compares case exactly, so the window is lowered into a copy first; w is at most 4096
  // and fits.
  char low[k_streaming_window];
  size_t w = window(t, n, k_streaming_window);
  for (size_t i = 0; i < w; i++) {
    char c = t[i];
    low[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  return contains(low, w, "http://") || contains(low, w, "https://") ||
         contains(low, w, "rtsp://");
}

int looks_hls(const char *text, size_t len) {
  if (!text) return 0;
  size_t w = window(text, len, k_hls_window);
  for (const char *m : k_hls_markers)
    if (contains(text, w, m)) return 1;
  return 0;
}

int sniff(const char *text, size_t len) {
  if (!text) return OVPLP_FMT_UNKNOWN;
  if (looks_m3u(text, len)) return looks_hls(text, len) ? OVPLP_FMT_M3U8_HLS : OVPLP_FMT_M3U;
  if (looks_cue(text, len)) return OVPLP_FMT_CUE;
  if (looks_streaming(text, len)) return OVPLP_FMT_STREAMING;
  return OVPLP_FMT_UNKNOWN;
}

int ovplp_detect(const char *text, size_t len) {
  // A null text still replaces the decoded text (with the empty one) before it is refused.
  if (decode_to_utf8(text, len, nullptr) != 0 || !g_ov.utf8 || !text) return OVPLP_FMT_UNKNOWN;
  return sniff(g_ov.utf8, g_ov.utf8_len);
}

}  // extern "C"
