/* oviptv_redact.cpp: URLs shown without their secrets, and transport messages stripped of every
 * secret of the URLs they may quote: user-info, user name, password, query, query values and
 * fragment, as written and percent-decoded, whole or cut short. */
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "oviptv_base.h"
#include "oviptv_redact.h"

namespace {

constexpr char OVIPTV_REDACT_MARK[] = "?<redacted>";

/* What the text before a "?" or "#" is when an "@" follows later: 0 a host, port and path
 * (the "@" is in the query or fragment); 1 the start of a user-info whose password holds the
 * "?" or "#" (its authority reads "user:" with no port after it); 2 either (it reads
 * "name:digits", which a password beginning with digits reads too), so that neither it nor
 * what follows may be shown. */
int before_query_kind(const char *s, size_t n) {
  size_t a = 0;
  while (a < n && s[a] != '/') a++;
  if (a == 0 || s[0] == '[') return 0;
  const char *c = static_cast<const char *>(memchr(s, ':', a));
  if (!c) return 0;
  if (c + 1 == s + a) return 1;
  for (const char *p = c + 1; p < s + a; p++)
    if (*p < '0' || *p > '9') return 1;
  return 2;
}

constexpr char k_mark[] = "<redacted>";
constexpr size_t k_piece = 6;          /* the shortest cut-short piece that is masked */
constexpr size_t k_msg_max = 8192;     /* longer transport texts are read this far */
constexpr size_t k_text_max = 65536;   /* a text never grows past this while redacted */
constexpr int k_max_strings = 96;

/* A growable text; `oom` sticks once an allocation failed. */
struct text {
  char *p = nullptr;
  size_t n = 0, cap = 0;
  bool oom = false;
  text() = default;
  text(const text &) = delete;
  text &operator=(const text &) = delete;
  ~text() { free(p); }
  void put(const char *s, size_t k) {
    if (oom) return;
    if (k > k_text_max - n) k = k_text_max - n;
    if (n + k + 1 > cap && !oviptv::grow(&p, &cap, n + k + 1, 256, SIZE_MAX)) {
      oom = true;
      return;
    }
    memcpy(p + n, s, k);
    n += k;
    p[n] = '\0';
  }
  std::string_view view() const { return std::string_view(p ? p : "", n); }
  void swap(text &o) {
    text *a = this;
    char *tp = a->p;
    size_t tn = a->n, tc = a->cap;
    bool to = a->oom;
    a->p = o.p, a->n = o.n, a->cap = o.cap, a->oom = o.oom;
    o.p = tp, o.n = tn, o.cap = tc, o.oom = to;
  }
};

/* Owned strings: the secrets (and their decoded forms) and the texts a message may show. */
struct strings {
  char *s[k_max_strings];
  size_t len[k_max_strings];
  int n = 0;
  bool oom = false;
  strings(const strings &) = delete;
  strings &operator=(const strings &) = delete;
  strings() = default;
  ~strings() {
    for (int i = 0; i < n; i++) free(s[i]);
  }
  void add(std::string_view v) {
    if (v.empty() || n == k_max_strings) return;
    char *c = static_cast<char *>(malloc(v.size() + 1));
    if (!c) {
      oom = true;
      return;
    }
    memcpy(c, v.data(), v.size());
    c[v.size()] = '\0';
    s[n] = c;
    len[n++] = v.size();
  }
  bool holds_piece(const char *w, size_t k) const {
    for (int i = 0; i < n; i++)
      if (len[i] >= k && memmem(s[i], len[i], w, k)) return true;
    return false;
  }
};

/* substr without its exception: pos is clamped to the size. */
std::string_view sub(std::string_view v, size_t pos, size_t k = std::string_view::npos) {
  if (pos > v.size()) pos = v.size();
  if (k > v.size() - pos) k = v.size() - pos;
  return std::string_view(v.data() + pos, k);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

/* Adds a secret, and its percent-decoded forms (with "+" as a space, too) when they differ. */
void add_secret(strings &sec, std::string_view v) {
  sec.add(v);
  for (int plus = 0; plus < 2; plus++) {
    text d;
    bool changed = false;
    for (size_t i = 0; i < v.size(); i++) {
      char c = v[i];
      int h = 0, l = 0;
      if (c == '%' && i + 2 < v.size() && (h = hexval(v[i + 1])) >= 0 &&
          (l = hexval(v[i + 2])) >= 0) {
        c = static_cast<char>(h * 16 + l);
        i += 2;
        changed = true;
      } else if (plus && c == '+') {
        c = ' ';
        changed = true;
      }
      d.put(&c, 1);
    }
    if (d.oom) sec.oom = true;
    if (changed && d.n) sec.add(d.view());
  }
}

/* The secrets of one URL, into `sec`; what its redacted form shows, into `keep`. */
void url_secrets(const char *url, strings &sec, strings &keep) {
  oviptv_url_split sp;
  oviptv_url_split_of(url, &sp);
  std::string_view u(url, sp.len);
  keep.add(sub(u, 0, sp.head));
  keep.add(sub(u, sp.keep, sp.tail - sp.keep));
  if (sp.hidden) {
    /* Text that may be a host or a user-info: the user-info would end at the next "@". */
    add_secret(sec, sub(u, sp.head));
    sp.at = (size_t)(strchr(url + sp.tail, '@') - url);
  }
  if (sp.has_ui && sp.at > sp.head) {
    std::string_view ui = sub(u, sp.head, sp.at - sp.head);
    add_secret(sec, ui);
    size_t c = ui.find(':');
    add_secret(sec, sub(ui, 0, c));
    if (c != std::string_view::npos) add_secret(sec, sub(ui, c + 1));
  }
  if (sp.tail + 1 < sp.len) {
    std::string_view rest = sub(u, sp.tail + 1);
    add_secret(sec, rest);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) add_secret(sec, sub(rest, hash + 1));
    while (!rest.empty()) {
      size_t e = rest.find_first_of("&#");
      std::string_view piece = sub(rest, 0, e);
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) add_secret(sec, sub(piece, eq + 1));
      rest = e == std::string_view::npos ? std::string_view() : sub(rest, e + 1);
    }
  }
}

/* A text with a tag per byte: 0 plain, 1 shown as it stands (a redacted URL put in), any other
 * value a secret to be written as one marker per run of the same tag. */
struct tagged {
  text t;
  uint32_t *tag = nullptr;
  size_t cap = 0;
  uint32_t next = 2;
  bool oom = false;
  tagged() = default;
  tagged(const tagged &) = delete;
  tagged &operator=(const tagged &) = delete;
  ~tagged() { free(tag); }
  void put(const char *s, size_t k, uint32_t g) {
    size_t at = t.n;
    t.put(s, k);
    if (t.oom) {
      oom = true;
      return;
    }
    if (t.n > cap) {
      size_t c = t.cap;
      uint32_t *q = static_cast<uint32_t *>(realloc(tag, c * sizeof *tag));
      if (!q) {
        oom = true;
        return;
      }
      tag = q;
      cap = c;
    }
    for (size_t i = at; i < t.n; i++) tag[i] = g;
  }
  bool plain(size_t i, size_t k) const {
    for (size_t j = i; j < i + k; j++)
      if (tag[j]) return false;
    return true;
  }
  void swap(tagged &o) {
    t.swap(o.t);
    uint32_t *tg = tag;
    size_t c = cap;
    tag = o.tag, cap = o.cap, o.tag = tg, o.cap = c;
    oom = oom || o.oom;
  }
};

/* Puts `repl` (shown as it stands) in place of each plain occurrence of `needle`. */
void replace_url(tagged &x, std::string_view needle, std::string_view repl) {
  std::string_view s = x.t.view();
  if (needle.empty() || s.find(needle) == std::string_view::npos) return;
  tagged o;
  for (size_t i = 0; i < s.size();) {
    if (i + needle.size() <= s.size() && x.plain(i, needle.size()) &&
        memcmp(s.data() + i, needle.data(), needle.size()) == 0) {
      o.put(repl.data(), repl.size(), 1);
      i += needle.size();
    } else {
      o.put(s.data() + i, 1, x.tag[i]);
      i++;
    }
  }
  x.swap(o);
}

/* Tags each plain occurrence of a secret (left to right, not overlapping) as one secret. */
void tag_secret(tagged &x, std::string_view needle) {
  std::string_view s = x.t.view();
  for (size_t i = 0; i + needle.size() <= s.size();) {
    size_t f = s.find(needle, i);
    if (f == std::string_view::npos) return;
    if (x.plain(f, needle.size())) {
      for (size_t j = f; j < f + needle.size(); j++) x.tag[j] = x.next;
      x.next++;
      i = f + needle.size();
    } else {
      i = f + 1;
    }
  }
}

/* Tags every stretch of plain bytes made of pieces of a secret that no shown text holds. */
void tag_pieces(tagged &x, const strings &sec, const strings &keep) {
  if (x.t.n < k_piece) return;
  unsigned char *hit = static_cast<unsigned char *>(calloc(x.t.n, 1));
  if (!hit) {
    x.oom = true;
    return;
  }
  for (size_t i = 0; i + k_piece <= x.t.n; i++)
    if (x.plain(i, k_piece) && sec.holds_piece(x.t.p + i, k_piece) &&
        !keep.holds_piece(x.t.p + i, k_piece))
      memset(hit + i, 1, k_piece);
  for (size_t i = 0; i < x.t.n;) {
    if (!hit[i]) {
      i++;
      continue;
    }
    uint32_t run = x.next++;
    for (; i < x.t.n && hit[i]; i++) x.tag[i] = run;
  }
  free(hit);
}

}  // namespace

extern "C" {

void oviptv_url_split_of(const char *url, oviptv_url_split *s) {
  memset(s, 0, sizeof *s);
  if (!url) return;
  size_t len = strlen(url), pos = scheme_len(url);
  if (pos) pos++; /* the ":" */
  while (url[pos] == '/') pos++;
  s->head = s->at = pos;
  s->len = len;
  for (;;) {
    size_t f = pos + strcspn(url + pos, "?#");
    const char *a = nullptr;
    for (size_t i = pos; i < f; i++)
      if (url[i] == '@') a = url + i;
    if (a) {
      s->has_ui = 1;
      s->at = (size_t)(a - url);
      pos = s->at + 1;
      s->keep = pos;
      s->tail = pos + strcspn(url + pos, "?#");
      return;
    }
    const char *next = url[f] ? strchr(url + f, '@') : nullptr;
    int kind = next ? before_query_kind(url + pos, f - pos) : 0;
    if (kind == 2) {
      s->has_ui = s->hidden = 1;
      s->at = s->keep = s->tail = f;
      return;
    }
    if (kind == 0) {
      s->keep = s->has_ui ? s->at + 1 : s->head;
      s->tail = f;
      return;
    }
    s->has_ui = 1;
    s->at = (size_t)(next - url);
    pos = s->at + 1;
  }
}

void oviptv_redact_url(const char *url, char *out, size_t n) {
  if (!out || n == 0) return;
  out[0] = '\0';
  if (!url) return;
  oviptv_url_split sp;
  oviptv_url_split_of(url, &sp);
  size_t w = 0;
  auto put = [&](const char *p, size_t k) {
    size_t room = n - 1 - w;
    if (k > room) k = room;
    memcpy(out + w, p, k);
    w += k;
  };
  put(url, sp.head);
  put(url + sp.keep, sp.tail - sp.keep);
  if (sp.tail < sp.len) put(OVIPTV_REDACT_MARK, sizeof OVIPTV_REDACT_MARK - 1);
  out[w] = '\0';
}

void replace_all(const char *src, const char *needle, const char *repl, char *dst, size_t n) {
  if (!dst || n == 0) return;
  if (!src) src = "";
  if (!repl) repl = "";
  size_t nl = needle ? strlen(needle) : 0;
  size_t w = 0;
  while (*src && w + 1 < n) {
    if (nl && strncmp(src, needle, nl) == 0) {
      for (const char *r = repl; *r && w + 1 < n; r++) dst[w++] = *r;
      src += nl;
    } else {
      dst[w++] = *src++;
    }
  }
  dst[w] = '\0';
}

void oviptv_redact_text(const char *msg, const char *const *urls, int nurls, const char *red,
                           char *out, size_t n) {
  if (!out || n == 0) return;
  if (!msg) msg = "";
  if (!red) red = "";
  tagged x;
  x.put(msg, strnlen(msg, k_msg_max), 0);
  strings sec, keep;
  keep.add(red);
  keep.add(k_mark);
  for (int k = 0; k < nurls; k++) {
    const char *url = urls[k] ? urls[k] : "";
    if (!x.oom) replace_url(x, url, red);
    url_secrets(url, sec, keep);
  }
  /* Longest first, so that a secret inside another never splits the other's occurrences. */
  int order[k_max_strings];
  for (int i = 0; i < sec.n; i++) {
    int j = i;
    for (; j > 0 && sec.len[order[j - 1]] < sec.len[i]; j--) order[j] = order[j - 1];
    order[j] = i;
  }
  if (!x.oom) {
    for (int i = 0; i < sec.n; i++)
      tag_secret(x, std::string_view(sec.s[order[i]], sec.len[order[i]]));
    tag_pieces(x, sec, keep);
  }
  if (x.oom || sec.oom || keep.oom) {
    size_t k = sizeof k_mark - 1 < n - 1 ? sizeof k_mark - 1 : n - 1;
    memcpy(out, k_mark, k);
    out[k] = '\0';
    return;
  }
  /* Written out whole, then cut: a cut never leaves a piece of a secret behind. */
  size_t w = 0;
  auto emit = [&](const char *s, size_t k) {
    if (k > n - 1 - w) k = n - 1 - w;
    memcpy(out + w, s, k);
    w += k;
  };
  for (size_t i = 0; i < x.t.n;) {
    uint32_t g = x.tag[i];
    if (g < 2) {
      emit(x.t.p + i++, 1);
      continue;
    }
    emit(k_mark, sizeof k_mark - 1);
    while (i < x.t.n && x.tag[i] == g) i++;
  }
  out[w] = '\0';
}

void redact_message(const char *msg, const char *url, const char *red, char *out, size_t n) {
  oviptv_redact_text(msg, &url, 1, red, out, n);
}

}  // extern "C"
