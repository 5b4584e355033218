// libFuzzer target for the parser engine: every format code and a few encoding hints, then the
// result document and every accessor, with the engine's limits checked after each parse.
//
// Input: byte 0 picks the format, byte 1 the hint, the rest is the playlist text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "fuzz_ovplp.h"
#include "ovplp_internal.h"
#include "ovplp_scan.h"

namespace {

constexpr size_t k_max_input = 256 * 1024;

constexpr int k_formats[] = {OVPLP_FMT_AUTO, OVPLP_FMT_M3U,     OVPLP_FMT_M3U8_HLS,
                             OVPLP_FMT_STREAMING, OVPLP_FMT_CUE, OVPLP_FMT_UNKNOWN, 7, -2};
constexpr const char *k_hints[] = {nullptr,   "",        "utf-8",    "UTF8",  "gbk",
                                   "cp1252",  "latin1",  "utf-16le", "big5",  "no-such-enc"};
constexpr const char *k_cue_meta[] = {"TITLE", "performer", "SONGWRITER", "catalog",
                                      "CDTEXTFILE", "ISRC", "", nullptr};
constexpr const char *k_track_keys[] = {"TITLE", "performer", "SONGWRITER", "isrc", "FILE",
                                        "flags", "DATATYPE", "file_type", "", nullptr};

void check(bool ok) {
  if (!ok) abort();
}

size_t touch(const char *s) { return s ? strlen(s) : 0; }

size_t walk(void) {
  size_t sum = 0;
  int items = ovplp_item_count();
  check(items >= 0);
  for (int i = -1; i <= items; i++) {
    sum += touch(ovplp_item_location(i)) + touch(ovplp_item_title(i));
    sum += (size_t)ovplp_item_duration_ms(i) + (size_t)ovplp_item_release_date(i);
    int ac = ovplp_item_attr_count(i);
    check(ac >= 0 && ac <= OVPLP_MAX_ATTRS);
    for (int n = -1; n <= ac; n++) {
      const char *k = ovplp_item_attr_key(i, n);
      sum += touch(k) + touch(ovplp_item_attr(i, k));
    }
    sum += touch(ovplp_item_attr(i, "tvg-name")) + touch(ovplp_item_attr(i, nullptr));
  }
  sum += (size_t)ovplp_m3u_is_imdb_date_playlist();
  for (const char *k : k_cue_meta) sum += touch(ovplp_cue_meta(k));
  int tracks = ovplp_cue_track_count();
  check(tracks >= 0);
  for (int t = -1; t <= tracks; t++) {
    for (const char *k : k_track_keys) sum += touch(ovplp_cue_track_field(t, k));
    int ic = ovplp_cue_track_index_count(t);
    check(ic >= 0 && ic <= OVPLP_MAX_INDICES);
    for (int n = -1; n <= ic; n++) {
      sum += (size_t)ovplp_cue_track_index_number(t, n);
      sum += (size_t)ovplp_cue_track_index_frames(t, n);
      sum += (size_t)ovplp_cue_track_index_ms(t, n);
    }
  }
  int wc = ovplp_warning_count();
  check(wc >= 0 && wc <= OVPLP_MAX_WARNINGS);
  for (int i = -1; i <= wc; i++) check(touch(ovplp_warning(i)) < OVPLP_TEXT_MAX);
  check(ovplp_warning(wc) == nullptr && ovplp_warning(-1) == nullptr);
  check(strlen(ovplp_last_error()) < OVPLP_TEXT_MAX);
  sum += touch(ovplp_format_name(ovplp_detected_format()));
  return sum;
}

}  // namespace

int fuzz_ovplp_one_input(const uint8_t *data, size_t size) {
  if (size < 2 || size > k_max_input) return 0;
  int fmt = k_formats[data[0] % (sizeof k_formats / sizeof k_formats[0])];
  const char *hint = k_hints[data[1] % (sizeof k_hints / sizeof k_hints[0])];
  const char *text = (const char *)data + 2;
  size_t len = size - 2;

  int rc = ovplp_parse_enc(text, len, fmt, hint);
  check(rc >= OVPLP_OK && rc <= OVPLP_ERR_OOM && rc != OVPLP_ERR_EMPTY);
  int det = ovplp_detected_format();
  if (rc == OVPLP_OK)
    check(det == OVPLP_FMT_M3U || det == OVPLP_FMT_STREAMING || det == OVPLP_FMT_CUE);
  if (rc == OVPLP_ERR_PARSE) check(g_ov.utf8 == nullptr && g_ov.utf8_len == 0);
  if (g_ov.utf8) check(g_ov.utf8[g_ov.utf8_len] == '\0');

  const char *json = ovplp_result_json();
  check(json != nullptr);
  // Strings taken from well-formed text, warnings cut to size included, stay well-formed.
  if (g_ov.utf8 && fuzz_check::valid_utf8((const unsigned char *)g_ov.utf8, g_ov.utf8_len))
    check(strcmp(json, "{}") != 0);
  size_t jl = strlen(json);
  const char *again = ovplp_result_json();
  check(strlen(again) == jl);
  walk();

  // Detection replaces only the decoded text; the results stay readable.
  int items = ovplp_item_count();
  int d = ovplp_detect(text, len);
  check(d >= OVPLP_FMT_M3U && d <= OVPLP_FMT_UNKNOWN);
  check(ovplp_item_count() == items && ovplp_detected_format() == det);
  walk();
  ovplp_clear();

  // The scan for the index gives the copying parse's verdict with detection (its code, format
  // and error text) without building another format's items.
  rc = ovplp_parse(text, len, OVPLP_FMT_AUTO);
  det = ovplp_detected_format();
  std::string err = ovplp_last_error();
  ovplp_clear();
  std::string own(text, len);
  ovplp_sink sink = {nullptr, nullptr, nullptr, nullptr};
  int src = ovplp_parse_sink(nullptr, own.c_str(), len, nullptr, &sink);
  check(ovplp_item_count() == 0 && ovplp_cue_track_count() == 0);
  if (rc != OVPLP_ERR_OOM && src != OVPLP_ERR_OOM) {
    check(src == rc && ovplp_detected_format() == det);
    if (rc != OVPLP_OK) check(err == ovplp_last_error());
  }
  ovplp_clear();
  return 0;
}
