/* oviptv_vlcopt.cpp: the per-entry player options (#EXTVLCOPT lines) that the parser engine
 * does not keep. The decoded text is scanned once more; options are matched to entries by the
 * position of the location line that follows them. */
#include <string.h>

#include <string_view> /* substr and at() throw: views are cut by hand */

#include "oviptv_internal.h"
#include "ovplp_internal.h"

extern "C" {

static inline bool vlc_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

static inline unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

/* Equal length, then byte by byte with ASCII letters folded. */
static bool ieq_n(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

static std::string_view lstrip(std::string_view s) {
  while (!s.empty() && vlc_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

static std::string_view strip(std::string_view s) {
  s = lstrip(s);
  while (!s.empty() && vlc_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

/* One option line; `line` is stripped and begins with "#EXTVLCOPT" in some letter case.
 * Returns -1 when a value cannot be stored. */
static int vlc_option(playlist *p, std::string_view line, uint32_t *pua, uint32_t *pref) {
  std::string_view rest = lstrip(std::string_view(line.data() + 10, line.size() - 10));
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return 0;
  std::string_view key = strip(std::string_view(rest.data(), eq));
  std::string_view val = lstrip(std::string_view(rest.data() + eq + 1, rest.size() - eq - 1));
  if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
    val = std::string_view(val.data() + 1, val.size() - 2);

  uint32_t *target;
  if (ieq_n(key, "http-user-agent"))
    target = pua;
  else if (ieq_n(key, "http-referrer") || ieq_n(key, "http-referer"))
    target = pref;
  else
    return 0;
  if (val.empty()) return 0;
  uint32_t off = arena_add_n(p, val.data(), val.size());
  if (off == 0xFFFFFFFFu) return -1;
  *target = off;
  return 0;
}

/* A parse that keeps views has noted its option lines, each with the number of entries before
 * it, which is the number of location lines a scan of the text would have met by then: the
 * options apply by the same positions without reading the text again. */
static int vlc_noted(playlist *p, int n, uint32_t *ua, uint32_t *ref) {
  const char *text = g_ov.utf8;
  uint32_t pua = 0, pref = 0;
  int32_t cur = -1;
  for (int32_t r = 0; r < g_ov.vopt_count; r++) {
    const ovplp_vopt *o = &g_ov.vopts[r];
    if (o->item != cur) {
      if (cur >= 0 && cur < n) {
        ua[cur] = pua;
        ref[cur] = pref;
      }
      pua = pref = 0;
      cur = o->item;
    }
    std::string_view line(text + o->line, o->line_n);
    if (line.size() >= 10 && vlc_option(p, line, &pua, &pref) != 0) return -1;
  }
  if (cur >= 0 && cur < n) {
    ua[cur] = pua;
    ref[cur] = pref;
  }
  return 0;
}

int vlc_scan(playlist *p, int n, uint32_t *ua, uint32_t *ref) {
  if (g_ov.vitems && g_ov.utf8 && g_ov.item_count == n) return vlc_noted(p, n, ua, ref);
  const char *text = g_ov.utf8;
  size_t len = text ? g_ov.utf8_len : 0;
  uint32_t pua = 0, pref = 0;
  size_t item = 0;
  const size_t nitems = n > 0 ? static_cast<size_t>(n) : 0;
  bool header_seen = false;

  size_t pos = 0;
  while (pos < len) {
    /* One pass finds the end of the line (LF or CR) and the first NUL before it. */
    size_t rem = len - pos, nul;
    size_t k = ovplp_find_eol(text + pos, rem, &nul);
    std::string_view line(text + pos, nul);
    size_t next = pos + k + 1;
    if (k < rem && text[pos + k] == '\r' && next < len && text[next] == '\n') next++;
    pos = next;

    line = lstrip(line);
    if (line.empty()) continue;
    if (!header_seen) {
      header_seen = true;
      continue;
    }
    if (line.front() != '#') {
      if (item < nitems) {
        ua[item] = pua;
        ref[item] = pref;
      }
      item++;
      pua = pref = 0;
      continue;
    }
    if (line.size() >= 10 && ieq_n(std::string_view(line.data() + 1, 9), "EXTVLCOPT")) {
      if (vlc_option(p, strip(line), &pua, &pref) != 0) return -1;
    }
  }
  if (item != nitems) {
    g_cs.vlcopt_mismatch++;
  }
  return 0;
}

}  // extern "C"
