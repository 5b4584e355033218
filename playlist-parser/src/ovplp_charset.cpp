// Built-in converters to UTF-8 for the legacy encodings the engine names, for platforms whose
// iconv lacks them (bionic before API 31 has only the Unicode forms). The tables come from
// glibc (scripts/gen-charset-tables.py), so results and refusals match its iconv exactly.
#include <stdlib.h>
#include <string.h>

#include "ovplp_charset_tables.h"
#include "ovplp_internal.h"

namespace {

namespace t = ovplp_tables;

constexpr uint16_t k_lead = 0xFFFF;

struct two_byte {
  const uint16_t *single;
  uint8_t first, last;
  const uint8_t *column;
  unsigned columns;
  const uint16_t *pairs;
};

constexpr two_byte k_gbk = {t::gbk_single, t::gbk_lead_first, t::gbk_lead_last,
                            t::gbk_column, t::gbk_columns, t::gbk_pairs};
constexpr two_byte k_big5 = {t::big5_single, t::big5_lead_first, t::big5_lead_last,
                             t::big5_column, t::big5_columns, t::big5_pairs};

struct builtin {
  const char *name;
  const uint16_t *high; // one-byte table, or null
  const two_byte *wide; // two-byte table, or null
};

constexpr builtin k_builtins[] = {
    {"GBK", nullptr, &k_gbk},         {"BIG5", nullptr, &k_big5},
    {"CP1252", t::cp1252_high, nullptr}, {"ISO-8859-1", t::latin1_high, nullptr},
    {"CP1251", t::cp1251_high, nullptr},
};

// glibc's other names for the same five converters (its gconv aliases): a name that converts
// there converts with the built-in table where the platform refuses it.
struct alias {
  const char *name;
  int id; // into k_builtins
};
constexpr alias k_aliases[] = {
    {"CP936", 0},        {"MS936", 0},        {"WINDOWS-936", 0}, {"GB13000", 0},
    {"BIG-5", 1},        {"BIG-FIVE", 1},     {"BIGFIVE", 1},     {"CN-BIG5", 1},
    {"CP950", 1},        {"MS-ANSI", 2},      {"WINDOWS-1252", 2}, {"8859_1", 3},
    {"CP819", 3},        {"CSISOLATIN1", 3},  {"IBM819", 3},      {"ISO-IR-100", 3},
    {"ISO8859-1", 3},    {"ISO88591", 3},     {"ISO_8859-1", 3},  {"ISO_8859-1:1987", 3},
    {"L1", 3},           {"LATIN1", 3},       {"OSF00010001", 3}, {"MS-CYRL", 4},
    {"WINDOWS-1251", 4},
};

}  // namespace

int ovplp::hand_out_text(char *dst, size_t n, size_t cap, char **out, size_t *ol) {
  dst[n] = 0;
  if (n + 1 < cap / 2) {
    char *shrunk = (char *)realloc(dst, n + 1);
    if (shrunk) dst = shrunk;
  }
  *out = dst;
  *ol = n;
  return 0;
}

char *ovplp::put_utf8(char *o, unsigned cp) {
  if (cp < 0x80) {
    *o++ = (char)cp;
  } else if (cp < 0x800) {
    *o++ = (char)(0xC0 | (cp >> 6));
    *o++ = (char)(0x80 | (cp & 0x3F));
  } else {
    *o++ = (char)(0xE0 | (cp >> 12));
    *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (char)(0x80 | (cp & 0x3F));
  }
  return o;
}

namespace {

constexpr unsigned k_refused = 0;

// The code point of the character at u[*i] (advancing *i), or k_refused when the converter
// refuses it there, a lead byte at the very end included (glibc reports it as incomplete).
// Only ASCII maps to U+0000, so a zero from the tables means refused.
unsigned next_char(const builtin &b, const unsigned char *u, size_t n, size_t *i) {
  unsigned c = u[(*i)++];
  if (b.high) return b.high[c - 0x80];
  unsigned s = b.wide->single[c - 0x80];
  if (s != k_lead) return s;
  if (*i >= n) return k_refused;
  unsigned col = b.wide->column[u[(*i)++]];
  if (col == 0xFF) return k_refused;
  return b.wide->pairs[(c - b.wide->first) * b.wide->columns + col];
}

}  // namespace

extern "C" {

int ovplp_builtin_charset(const char *name) {
  if (!name) return -1;
  for (size_t k = 0; k < sizeof k_builtins / sizeof k_builtins[0]; k++)
    if (str_ieq(name, k_builtins[k].name)) return (int)k;
  for (const alias &a : k_aliases)
    if (str_ieq(name, a.name)) return a.id;
  return -1;
}

int ovplp_builtin_to_utf8(int id, const char *buf, size_t len, char **out, size_t *ol) {
  if (id < 0 || id >= (int)(sizeof k_builtins / sizeof k_builtins[0])) return -1;
  if (len > (SIZE_MAX - 16) / 4) return -1;
  size_t cap = len * 4 + 16; // the same bound as the platform path: three bytes per input byte
  char *dst = (char *)malloc(cap);
  if (!dst) return OVPLP_ICONV_OOM;
  const builtin &b = k_builtins[id];
  const unsigned char *u = (const unsigned char *)buf;
  char *o = dst;
  for (size_t i = 0; i < len;) {
    if (u[i] < 0x80) {
      *o++ = (char)u[i++];
      continue;
    }
    unsigned cp = next_char(b, u, len, &i);
    if (cp == k_refused) {
      free(dst);
      return -1;
    }
    o = ovplp::put_utf8(o, cp);
  }
  return ovplp::hand_out_text(dst, (size_t)(o - dst), cap, out, ol);
}

}  // extern "C"

unsigned ovplp::cp1252_char(unsigned char b) {
  if (b < 0x80) return b;
  unsigned cp = t::cp1252_high[b - 0x80];
  return cp ? cp : b;
}
