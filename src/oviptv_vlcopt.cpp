/* oviptv_vlcopt.cpp: the per-entry player options (#EXTVLCOPT lines) that the parser engine does
 * not keep. Options apply to the entry of the next location line below them. */
#include <string.h>

#include <string_view> /* substr and at() throw: views are cut by hand */

#include "oviptv_ascii.h"
#include "oviptv_playlist.h"
#include "ovplp.h"
#include "ovplp_scan.h"

namespace {

using oviptv::ascii_lstrip;
using oviptv::ascii_strip;

/* The key comparison of an option line: `ieq_n`. */
inline bool ieq_n(std::string_view a, std::string_view b) { return oviptv::ascii_ieq(a, b); }

/* vlc_scan's state: the options pending for the next location line, and the lines met. */
struct scan_state {
  playlist *p;
  uint32_t *ua, *ref;
  size_t n, item;
  uint32_t pua, pref;
};

int scan_entry(void *user, const ovplp_entry *) {
  scan_state *s = static_cast<scan_state *>(user);
  if (s->item < s->n) {
    s->ua[s->item] = s->pua;
    s->ref[s->item] = s->pref;
  }
  s->item++;
  s->pua = s->pref = 0;
  return 0;
}

int scan_option(void *user, ovplp_view line) {
  scan_state *s = static_cast<scan_state *>(user);
  std::string_view val;
  oviptv::vlc_target t = oviptv::vlc_option_read(std::string_view(line.p, line.n), &val);
  if (t == oviptv::vlc_target::none) return 0;
  uint32_t off = arena_add_n(s->p, val.data(), val.size());
  if (off == OVIPTV_ARENA_FAIL) return 1;
  (t == oviptv::vlc_target::user_agent ? s->pua : s->pref) = off;
  return 0;
}

}  // namespace

bool oviptv::header_value_ok(std::string_view v) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(v.data());
  size_t n = v.size(), stored = 0;
  for (size_t i = 0; i < n;) {
    int k = utf8_seq(s + i, n - i);
    if (k == 0) { /* stored as U+FFFD, which is no control */
      stored += 3;
      i++;
    } else {
      unsigned char c = s[i];
      if (k == 1 && ((c < 0x20 && c != '\t') || c == 0x7F)) return false;
      if (k == 2 && c == 0xC2 && s[i + 1] <= 0x9F) return false; /* C1: U+0080..U+009F */
      if (k == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))
        return false; /* U+2028, U+2029 */
      stored += static_cast<size_t>(k);
      i += static_cast<size_t>(k);
    }
    if (stored > OVIPTV_HEADER_VALUE_MAX) return false;
  }
  return true;
}

oviptv::vlc_target oviptv::vlc_option_read(std::string_view line, std::string_view *val) {
  if (line.size() < 10) return vlc_target::none;
  std::string_view rest = ascii_lstrip(std::string_view(line.data() + 10, line.size() - 10));
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return vlc_target::none;
  std::string_view key = ascii_strip(std::string_view(rest.data(), eq));
  std::string_view v = ascii_lstrip(std::string_view(rest.data() + eq + 1, rest.size() - eq - 1));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
    v = std::string_view(v.data() + 1, v.size() - 2);
  vlc_target t;
  if (ieq_n(key, "http-user-agent"))
    t = vlc_target::user_agent;
  else if (ieq_n(key, "http-referrer") || ieq_n(key, "http-referer"))
    t = vlc_target::referrer;
  else
    return vlc_target::none;
  /* An empty value changes nothing; nor does one a player could not send as a header. */
  if (v.empty() || !header_value_ok(v)) return vlc_target::none;
  *val = v;
  return t;
}

extern "C" int vlc_scan(playlist *p, int n, uint32_t *ua, uint32_t *ref) {
  size_t len = 0;
  const char *text = ovplp_decoded_text(&len);
  scan_state s = {p, ua, ref, n > 0 ? static_cast<size_t>(n) : 0, 0, 0, 0};
  ovplp_sink sink = {&s, nullptr, scan_entry, scan_option};
  if (text && ovplp_scan_lines(text, len, &sink) != OVPLP_OK) return -1;
  if (s.item != s.n) __atomic_fetch_add(&g_cs.vlcopt_mismatch, 1, __ATOMIC_RELAXED);
  return 0;
}
