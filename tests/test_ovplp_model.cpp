// A second, deliberately plain implementation of the parser engine (decoding, detection, M3U,
// streaming lists, CUE sheets and the result document), written with std::string and no
// cleverness, compared with the engine on generated, mutated and hand-picked inputs. Every
// comparison covers status, detected format, error text, warnings, items with all attributes,
// CUE data, the decoded text and the result document byte for byte.
#include <ctype.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decode_model.h"
#include "glibc_iconv.h"
#include "ovplp_internal.h"
#include "model/m3u_model.h"
#include "test_support.h"

namespace model {

using std::optional;
using std::string;
using std::vector;
using test_support::structural_utf8;

// One attribute. Items hold these in a vector and not in a map, because order and repeated keys
// are compared.
struct KV {
  string k, v;
};

// The defaults are what an item without an "#EXTINF" gets: no duration, no raw number and no
// release date. Streaming and CUE items keep them as well.
struct Item {
  string loc, title;
  int32_t dur_ms = -1, sec = -1, rel = 0;
  vector<KV> attrs;
};

// total is the position in frames, 75 to the second. It needs 64 bits: 999999999 minutes times
// 4500 frames is far beyond 32.
struct Index {
  int32_t number = 0, m = 0, s = 0, f = 0;
  int64_t total = 0;
};

// An unset optional means the sheet had no such line, an empty one that the line had no value. The
// engine shows the same difference as null and "", and diff_state compares it.
struct Track {
  int32_t number = 0;
  optional<string> datatype, title, performer, songwriter, isrc, file, file_type, flags;
  vector<Index> idx;
  Index pregap, postgap;
  bool has_pregap = false, has_postgap = false;
};

// Holds all that one parse leaves behind, in the same split as the engine's own state, so that
// diff_state can walk both side by side.
struct State {
  vector<Item> items;
  int imdb = 0;
  optional<string> cue_title, cue_performer, cue_songwriter, cue_catalog, cue_cdtextfile;
  vector<Track> tracks;
  vector<string> warns;
  string err;
  // Zero is the code for M3U, which is why the document of a cleared state says "m3u".
  int detected = 0;
  // Tells an empty decoded text, as after empty input, from none at all, as after a failed
  // conversion.
  bool has_utf8 = false;
  string utf8;
};

// One global result, like the engine's g_ov. diff_state reads both, so the engine and the model
// must have been given the same calls before it runs.
State S;

// Called at the start of parse but not of detect, which works on top of the last result.
void clear() { S = State(); }

// ---- text primitives -------------------------------------------------------------------

// Shared with the other models (tests/model/m3u_model.h).
using m3u_model::cstr;
using m3u_model::decimal;
using m3u_model::digit;
using m3u_model::ieq;
using m3u_model::istart;
using m3u_model::lower;
using m3u_model::split_lines;
using m3u_model::to_lower;
using m3u_model::trim;
using m3u_model::ws;

// ASCII only and independent of the locale, so bytes of multi-byte characters pass unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// Used for the error text. It counts bytes and may split a character, unlike the cut for warnings
// below.
string cut511(string s) {
  if (s.size() > 511) s.resize(511);
  return s;
}
// A warning cut at 511 bytes loses a character the cut would split, so it stays valid UTF-8
// (a split character would make the whole result document "{}").
string cut511_whole(string s) {
  // Exactly 511 bytes still fit, so nothing is examined or dropped.
  if (s.size() <= 511) return s;
  s.resize(511);
  // Steps back over the continuation bytes at the end to find the byte that starts the last
  // character. Example: a cut that leaves E4 B8 of a three-byte character gives back = 1 and the
  // lead E4.
  size_t i = s.size(), back = 0;
  while (i > 0 && back < 3 && ((unsigned char)s[i - 1] & 0xC0) == 0x80) i--, back++;
  if (i == 0) return s;
  unsigned char lead = (unsigned char)s[i - 1];
  // The length that the lead byte announces; 0 for ASCII or a stray byte, in which case nothing is
  // removed.
  size_t want = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
              : lead >= 0xC0 && lead <= 0xDF ? 2 : 0;
  // back + 1 bytes of the character are there. With E4 B8 that is 2 of 3, so both go; a complete
  // character stays.
  if (back + 1 < want) s.resize(i - 1);
  return s;
}
// The first 512 warnings are kept and later ones dropped without a trace, so the count stops at
// 512 as well.
void warn(const string &s) {
  if (S.warns.size() < 512) S.warns.push_back(cut511_whole(s));
}
void set_error(const string &s) { S.err = cut511(s); }

// ---- decoding --------------------------------------------------------------------------

optional<string> hint_enc(const char *h) {
  // A null and an empty hint both mean that there is no hint.
  if (!h || !*h) return std::nullopt;
  // Several names lead to one converter: the GB names and cp936 are all read as GBK.
  static const char *const table[][2] = {
      {"utf-8", "UTF-8"},       {"utf8", "UTF-8"},         {"utf-16le", "UTF-16LE"},
      {"utf16le", "UTF-16LE"},  {"utf-16be", "UTF-16BE"},  {"utf16be", "UTF-16BE"},
      {"gbk", "GBK"},           {"cp936", "GBK"},          {"gb2312", "GBK"},
      {"gb18030", "GBK"},       {"big5", "BIG5"},          {"cp1252", "CP1252"},
      {"windows-1252", "CP1252"}, {"latin1", "ISO-8859-1"}, {"iso-8859-1", "ISO-8859-1"},
  };
  for (auto &row : table)
    if (ieq(h, row[0])) return string(row[1]);
  // An unknown name goes to the converter as given. If that refuses it, decode reports it in the
  // error text, for example "iconv klingon fail".
  return string(h);
}

// The built-in set must decode as glibc does on every target; any other name is the
// platform's (glibc, or the bionic-like stand-in in the preloaded run).
bool builtin_name(const char *from) {
  // These are the names after the hint table has done its work, so "latin1" arrives here as
  // "ISO-8859-1".
  for (const char *n : {"GBK", "BIG5", "CP1252", "ISO-8859-1", "CP1251"})
    if (ieq(from, n)) return true;
  return false;
}

// Converts the whole input or reports failure; no partial result is handed over. Callers clear
// S.utf8 themselves after a failure.
bool convert(const char *from, const string &in, string &out) {
  if (builtin_name(from)) return glibc_iconv::to_utf8(from, in, &out);
  iconv_t cd = iconv_open("UTF-8", from);
  // iconv_open reports a name it does not know with this value.
  if (cd == (iconv_t)-1) return false;
  // Four output bytes for each input byte plus some slack, so the conversion is done in a single
  // iconv call without a loop for a full buffer.
  string buf(in.size() * 4 + 16, '\0');
  // iconv takes a pointer to non-const text although it does not change the input; only the
  // pointer and the count move.
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = &buf[0];
  size_t ol = in.size() * 4 + 15;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // Invalid or incomplete input ends here, as does an output buffer that is too small.
  if (r == (size_t)-1) return false;
  // The length comes from how far the output pointer moved, not from a terminator, so NULs in the
  // text survive.
  out.assign(&buf[0], (size_t)(op - &buf[0]));
  return true;
}

// The opposite direction, used only to build UTF-16 inputs. It fails on text that is not valid
// UTF-8, and the caller then skips that text.
bool convert_from_utf8_for_tests(const char *to, const string &in, string &out) {
  iconv_t cd = glibc_iconv::get().open(to, "UTF-8");
  if (cd == (iconv_t)-1) return false;
  string buf(in.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = &buf[0];
  size_t ol = buf.size();
  size_t r = glibc_iconv::get().conv(cd, &ip, &il, &op, &ol);
  glibc_iconv::get().close(cd);
  if (r == (size_t)-1) return false;
  out.assign(&buf[0], (size_t)(op - &buf[0]));
  return true;
}

// Order decides the result. A UTF-16 mark comes first and overrules the hint, a UTF-8 mark is only
// removed, then a hint other than UTF-8 is final. Without one come the check for UTF-8, the
// mending of stray bytes and last the chain of fallbacks.
bool decode(const string *buf, const char *hint) {
  // Needed here because detect calls this without clear: the decoded text of the last parse must
  // not show through if this one fails.
  S.has_utf8 = false;
  S.utf8.clear();
  // Null and empty input count as success and give an empty decoded text. The hint is not looked
  // at, so even an unknown name is no error here.
  if (!buf || buf->empty()) {
    S.has_utf8 = true;
    return true;
  }
  optional<string> forced = hint_enc(hint);
  const string &b = *buf;
  size_t off = 0;
  auto u = [&](size_t i) { return (unsigned char)b[i]; };
  if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
    off = 3;
  } else if (b.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) {
    // The mark is converted together with the text and may come out as U+FEFF, which is removed
    // below. An odd number of bytes leaves half a unit at the end, and the conversion fails.
    if (!convert("UTF-16LE", b, S.utf8)) {
      S.utf8.clear();
      set_error("utf16le fail");
      return false;
    }
    if (S.utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) S.utf8.erase(0, 3);  // the mark's U+FEFF
    S.has_utf8 = true;
    return true;
  } else if (b.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) {
    if (!convert("UTF-16BE", b, S.utf8)) {
      S.utf8.clear();
      set_error("utf16be fail");
      return false;
    }
    if (S.utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) S.utf8.erase(0, 3);  // the mark's U+FEFF
    S.has_utf8 = true;
    return true;
  }
  // The text without a UTF-8 mark. Only one mark is taken off: a second one remains as part of the
  // text.
  string body = b.substr(off);
  // A UTF-8 hint changes nothing: the bytes are still checked, and the fallbacks still run if they
  // are not UTF-8.
  if (forced && *forced != "UTF-8") {
    // There is no fallback behind a hint. If the named encoding does not fit, decoding fails and
    // parse returns OVPLP_ERR_PARSE.
    if (!convert(forced->c_str(), body, S.utf8)) {
      S.utf8.clear();
      set_error("iconv " + *forced + " fail");
      return false;
    }
    S.has_utf8 = true;
    return true;
  }
  S.has_utf8 = true;
  // The structural check is looser than the strict one of the JSON writer, so a text can pass here
  // and still make the result document "{}".
  if (structural_utf8(body)) {
    S.utf8 = body;
    return true;
  }
  size_t strays = 0;
  // Tried before the chain, so that a few stray bytes in a text that is otherwise UTF-8 do not
  // send all of it through a legacy encoding.
  if (decode_model::stray_mend(body, &S.utf8, &strays)) {
    warn(decode_model::mend_warning(strays));
    return true;
  }
  // The first converter that takes the whole text wins, so the order is part of the result, and
  // the warning names the one used.
  static const char *const chain[][2] = {{"GBK", "encoding: GBK fallback"},
                                          {"CP1252", "encoding: CP1252 fallback"},
                                          {"ISO-8859-1", "encoding: latin1 fallback"}};
  for (auto &c : chain) {
    if (convert(c[0], body, S.utf8)) {
      warn(c[1]);
      return true;
    }
  }
  // Reached only when each converter of the chain has refused the text. The bytes are then kept
  // unchanged, and decoding still counts as a success.
  S.utf8 = body;
  warn("encoding: copied bytes as-is");
  return true;
}

// ---- detection -------------------------------------------------------------------------

string window(const string &t, size_t cap) { return cstr(t.substr(0, std::min(cap, t.size()))); }

bool has(const string &w, const char *needle) { return w.find(needle) != string::npos; }

// Stricter than the parser: upper case only, and only blanks, tabs and line ends may come before
// the header. "#extm3u" or a vertical tab in front parses when M3U is forced but is not detected.
bool looks_m3u(const string &t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  return t.size() - i >= 7 && t.compare(i, 7, "#EXTM3U") == 0;
}

// Looks at the first 65536 bytes, or up to the first NUL if that comes earlier. Case matters, and
// so does the colon of "#EXT-X-KEY:": the bare word is not a marker.
bool looks_hls(const string &t) {
  string w = window(t, 65536);
  for (const char *m : {"#EXT-X-TARGETDURATION", "#EXT-X-STREAM-INF", "#EXT-X-MEDIA-SEQUENCE",
                        "#EXT-X-ENDLIST", "#EXT-X-KEY:", "#EXT-X-MAP:"})
    if (has(w, m)) return true;
  return false;
}

bool looks_cue(const string &t) {
  string w = window(t, 8192);
  // All three words must be in the first 8192 bytes, in any order and in capitals. FILE without a
  // quote counts only after a line feed, so a sheet whose first line is "FILE a.wav WAVE" is not
  // recognised by that line.
  return (has(w, "FILE \"") || has(w, "\nFILE ")) && has(w, "TRACK ") && has(w, "INDEX ");
}

bool looks_streaming(const string &t) {
  string w = to_lower(window(t, 4096));
  return has(w, "http://") || has(w, "https://") || has(w, "rtsp://");
}

int sniff(const string &t) {
  if (looks_m3u(t)) return looks_hls(t) ? OVPLP_FMT_M3U8_HLS : OVPLP_FMT_M3U;
  if (looks_cue(t)) return OVPLP_FMT_CUE;
  if (looks_streaming(t)) return OVPLP_FMT_STREAMING;
  return OVPLP_FMT_UNKNOWN;
}

// ---- M3U -------------------------------------------------------------------------------

size_t last_unquoted_comma(const string &s, size_t from) {
  // Each quote flips the state and there is no escape, so after an unclosed quote no further comma
  // counts. npos stands for the engine's null result.
  bool q = false;
  size_t last = string::npos;
  for (size_t i = from; i < s.size(); i++) {
    if (s[i] == '"')
      q = !q;
    else if (s[i] == ',' && !q)
      last = i;
  }
  return last;
}

// Turns the shared model's attribute pairs into this file's KV. Anything already in attrs is
// discarded.
void parse_extinf(const string &pl, int32_t &dur, string &title, vector<KV> &attrs) {
  m3u_model::Attrs a;
  m3u_model::read_extinf(pl, dur, title, a);
  attrs.clear();
  for (auto &kv : a) attrs.push_back({kv.first, kv.second});
}

const char *k_no_header = "Not a valid M3U file. Missing header.";

int parse_m3u(const string &text) {
  vector<m3u_model::Entry> entries;
  // The one way to fail is a missing header. Warnings reach the state through the callback, in the
  // order of the lines.
  if (!m3u_model::read_m3u(text, &entries, [](const char *w) { warn(w); })) {
    set_error(k_no_header);
    return OVPLP_ERR_NOT_PLAYLIST;
  }
  for (const m3u_model::Entry &e : entries) {
    Item it;
    it.loc = e.loc;
    // A bare location has no "#EXTINF" and keeps the defaults of Item: -1 for both numbers and an
    // empty title.
    if (e.extinf) {
      // Seconds become milliseconds only while the product fits in 32 bits: 2147483 gives
      // 2147483000, and 2147484 stays as it is. Negative numbers become -1.
      it.dur_ms = e.dur < 0 ? -1 : e.dur < 2147484 ? e.dur * 1000 : e.dur;
      it.sec = e.dur;
      it.title = e.title;
      for (auto &kv : e.attrs) it.attrs.push_back({kv.first, kv.second});
    }
    S.items.push_back(it);
  }
  S.detected = OVPLP_FMT_M3U;
  // An empty list starts as false; otherwise the loop, having nothing to refute, would leave it
  // true.
  bool imdb = !S.items.empty();
  for (const Item &it : S.items)
    imdb = imdb && it.title.size() >= 2 && it.title[0] == 't' && it.title[1] == 't' && it.sec > 0;
  if (imdb) {
    S.imdb = 1;
    // A second pass, because whether the numbers are dates is known only after the last entry has
    // been checked.
    for (Item &it : S.items) it.rel = it.sec;
  }
  return OVPLP_OK;
}

// ---- streaming lists -------------------------------------------------------------------

size_t step_of(unsigned char c) {
  // The length follows from the lead byte alone. Continuation bytes and values from F8 up count as
  // one, so the scan goes on in any text.
  if (c < 0x80) return 1;
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 1;
}

bool url_has_scheme(const string &u) {
  string l = to_lower(u);
  return has(l, "http://") || has(l, "https://") || has(l, "rtsp://");
}

int parse_streaming(const string &text) {
  for (const string &raw : split_lines(text)) {
    // cstr cuts the line at its first NUL, and only then are the blanks removed.
    string t = trim(cstr(raw));
    if (t.empty()) continue;
    size_t sep = string::npos, cb = 0, i = 0;
    while (i < t.size()) {
      if (t.compare(i, 3, "\xEF\xBC\x8C") == 0) {
        sep = i;
        cb = 3;
        break;
      }
      if (t[i] == ',') {
        sep = i;
        cb = 1;
        break;
      }
      // The last character of a damaged line may announce more bytes than there are, so the step
      // is limited to the end of the text.
      i = std::min(t.size(), i + step_of((unsigned char)t[i]));
    }
    // Without a separator the whole line serves as both name and URL.
    string name = t, url = t;
    if (sep != string::npos) {
      name = trim(t.substr(0, sep));
      url = trim(t.substr(sep + cb));
    }
    // This also drops headings such as "x,#genre#", with one warning for each dropped line.
    if (!url_has_scheme(url)) {
      warn("streaming: dropped non-http URL");
      continue;
    }
    if (name.empty()) name = url;
    Item it;
    it.loc = url;
    it.title = name;
    S.items.push_back(it);
  }
  // A list from which all lines were dropped is still a success, with no items.
  S.detected = OVPLP_FMT_STREAMING;
  return OVPLP_OK;
}

// ---- CUE -------------------------------------------------------------------------------

string strip_quotes(const string &v) {
  // Only a leading quote makes the value quoted. The text runs to the last quote, and what follows
  // that is lost: "a" tail gives a, while a quote in the middle is kept.
  if (v.empty() || v[0] != '"') return v;
  size_t last = v.rfind('"');
  // If the last quote is also the first, the value is unclosed: only that quote is removed, and a
  // lone quote gives an empty text.
  if (last > 0) return v.substr(1, last - 1);
  return v.substr(1);
}

// Reads minutes:seconds:frames and fills the index only when all of it is valid. Values are not
// limited to the usual ranges: 99:99:99 is accepted as 99 * 4500 + 99 * 75 + 99 = 453024 frames.
bool msf(const string &s, Index &ix) {
  size_t p = 0;
  int32_t v[3];
  for (int k = 0; k < 3; k++) {
    if (k > 0) {
      if (p >= s.size() || s[p] != ':') return false;
      p++;
    }
    // Each part needs at least one digit, so "0::0" and "1:2" are refused.
    if (p >= s.size() || !digit(s[p])) return false;
    v[k] = decimal(s, p);
  }
  // White space may follow the last number, anything else makes the time malformed.
  while (p < s.size()) {
    if (!ws((unsigned char)s[p])) return false;
    p++;
  }
  ix.m = v[0];
  ix.s = v[1];
  ix.f = v[2];
  // 4500 frames are one minute (60 * 75), so 04:00:00 is 18000. The casts keep the products in 64
  // bits.
  ix.total = (int64_t)v[0] * 4500 + (int64_t)v[1] * 75 + v[2];
  return true;
}

int parse_cue(const string &text) {
  // An index and not a pointer, because adding a track can move the vector's elements.
  int track_on = -1;
  // The last FILE line. It is not cleared when a track takes it, so it serves all following tracks
  // until the next FILE.
  optional<string> pend_file, pend_ftype;
  for (const string &raw : split_lines(text)) {
    string line = trim(cstr(raw));
    if (line.empty()) continue;
    // Only a space ends the command. "INDEX" followed by a tab is therefore one long unknown word
    // and is reported as garbage.
    size_t sp = line.find(' ');
    string cmd = sp == string::npos ? line : line.substr(0, sp);
    // Only one space is removed. After two spaces the value starts with a blank, so a quote behind
    // it is no longer in front and is not stripped.
    string value = sp == string::npos ? string() : line.substr(sp + 1);
    for (char &c : cmd) c = upper(c);
    // Looked up anew for each line; the pointer is not used again after TRACK has added an
    // element.
    Track *tr = track_on >= 0 ? &S.tracks[(size_t)track_on] : nullptr;
    if (cmd == "FILE") {
      size_t ls = value.rfind(' ');
      // The last space separates the type, so "a b.wav" WAVE gives a b.wav and WAVE. A space at
      // the very start, left by a double space after FILE, does not count as a separator, and the
      // type is then empty.
      if (ls != string::npos && ls != 0) {
        pend_ftype = value.substr(ls + 1);
        pend_file = strip_quotes(value.substr(0, ls));
      } else {
        pend_file = strip_quotes(value);
        pend_ftype = string();
      }
    } else if (cmd == "TRACK") {
      Track t;
      size_t p = 0;
      while (p < value.size() && ws((unsigned char)value[p])) p++;
      t.number = decimal(value, p);
      while (p < value.size() && ws((unsigned char)value[p])) p++;
      // All that remains after the number, inner spaces included.
      t.datatype = value.substr(p);
      // A track before any FILE line has neither file nor type; with a file, the type is at least
      // an empty text.
      if (pend_file) {
        t.file = *pend_file;
        t.file_type = pend_ftype.value_or("");
      }
      S.tracks.push_back(t);
      track_on = (int)S.tracks.size() - 1;
    } else if (cmd == "INDEX" || cmd == "PREGAP" || cmd == "POSTGAP") {
      // Without a track there is nowhere to store the value: the line is reported and skipped, and
      // parsing goes on.
      if (!tr) {
        warn("cue: " + cmd + " before TRACK ignored");
        continue;
      }
      size_t p = 0;
      while (p < value.size() && ws((unsigned char)value[p])) p++;
      Index ix;
      if (cmd == "INDEX") {
        if (p >= value.size() || !digit(value[p])) {
          warn("cue: malformed INDEX");
          continue;
        }
        ix.number = decimal(value, p);
        while (p < value.size() && ws((unsigned char)value[p])) p++;
        // A number with nothing after it is reported as a malformed time, before msf sees it.
        if (p >= value.size()) {
          warn("cue: malformed INDEX time");
          continue;
        }
      }
      if (!msf(value.substr(p), ix)) {
        warn("cue: malformed " + cmd + " time");
        continue;
      }
      if (cmd == "INDEX") {
        // A track keeps 32 index points; further valid ones are dropped without a warning.
        if (tr->idx.size() < 32) tr->idx.push_back(ix);
      } else if (cmd == "PREGAP") {
        tr->pregap = ix;
        tr->has_pregap = true;
      } else {
        tr->postgap = ix;
        tr->has_postgap = true;
      }
    } else if (cmd == "TITLE" || cmd == "PERFORMER" || cmd == "SONGWRITER" || cmd == "CATALOG" ||
               cmd == "CDTEXTFILE" || cmd == "ISRC") {
      // The warning does not stop the line: the title is still set, to an empty text, and so
      // differs from a missing one.
      if (cmd == "TITLE" && value.empty()) warn("cue: empty TITLE value");
      string v = strip_quotes(value);
      // The same command describes the disc before the first TRACK and the current track after it.
      // A repeated line replaces the earlier value.
      if (cmd == "TITLE") (tr ? tr->title : S.cue_title) = v;
      if (cmd == "PERFORMER") (tr ? tr->performer : S.cue_performer) = v;
      if (cmd == "SONGWRITER") (tr ? tr->songwriter : S.cue_songwriter) = v;
      // CATALOG and CDTEXTFILE belong to the disc, ISRC to a track. In the other place each is
      // ignored without a warning.
      if (cmd == "CATALOG" && !tr) S.cue_catalog = v;
      if (cmd == "CDTEXTFILE" && !tr) S.cue_cdtextfile = v;
      if (cmd == "ISRC" && tr) tr->isrc = v;
    } else if (cmd == "FLAGS") {
      // Stored as written: quotes are not stripped here, unlike in the text fields above.
      if (tr)
        tr->flags = value;
      else
        warn("cue: FLAGS before TRACK ignored");
    } else if (cmd == "REM") {
      // Remarks have no field of their own; their text is kept only as a warning.
      warn("cue: REM " + value);
    } else {
      warn("cue: garbage: " + line);
    }
  }
  S.detected = OVPLP_FMT_CUE;
  // Each track also becomes a playlist item, made after the last line, when its title is final.
  for (const Track &t : S.tracks) {
    Item it;
    it.loc = t.file.value_or("");
    it.title = t.title.value_or("");
    S.items.push_back(it);
  }
  return OVPLP_OK;
}

// ---- parse flow ------------------------------------------------------------------------

const char *k_hls_error = "HLS manifest detected; not parsed as playlist items";

int parse(const char *text, size_t len, int format, const char *hint) {
  clear();
  // A null pointer is an error only together with a length. Null with length 0 is an empty text.
  if (!text && len) {
    set_error("null text");
    return OVPLP_ERR_INVALID_ARG;
  }
  string in = text ? string(text, len) : string();
  if (!decode(text ? &in : nullptr, hint)) return OVPLP_ERR_PARSE;
  const string copy = S.utf8;
  if (format == OVPLP_FMT_AUTO) format = sniff(copy);
  // Set before the parser runs, so that a failing call also reports the format asked for or found,
  // even a code such as 7 that names none.
  S.detected = format;
  switch (format) {
    case OVPLP_FMT_M3U:
      // Checked even when the caller forced M3U: a manifest is refused and reported as HLS, not
      // read as a list.
      if (looks_hls(copy)) {
        S.detected = OVPLP_FMT_M3U8_HLS;
        set_error(k_hls_error);
        return OVPLP_ERR_NOT_PLAYLIST;
      }
      return parse_m3u(copy);
    case OVPLP_FMT_M3U8_HLS:
      set_error(k_hls_error);
      return OVPLP_ERR_NOT_PLAYLIST;
    case OVPLP_FMT_STREAMING:
      return parse_streaming(copy);
    case OVPLP_FMT_CUE:
      return parse_cue(copy);
    default:
      set_error("unknown playlist format");
      return OVPLP_ERR_NOT_PLAYLIST;
  }
}

// Decodes and sniffs without clear. Items and the detected format of the last parse stay, and new
// warnings are added behind the old ones.
int detect(const char *text, size_t len) {
  string in = text ? string(text, len) : string();
  if (!decode(text ? &in : nullptr, nullptr)) return OVPLP_FMT_UNKNOWN;
  return sniff(S.utf8);
}

// ---- result document -------------------------------------------------------------------

// The writer's own rule: well-formed UTF-8 without overlong forms, surrogates or code points
// above U+10FFFF.
using test_support::strict_utf8;

// Appends to out in the exact byte form of the engine. bad is remembered to the end, where one
// invalid string turns the whole document into "{}".
struct Json {
  string out;
  bool bad = false;
  void str(const string &s) {
    if (!strict_utf8(s)) bad = true;
    out += '"';
    // Read as unsigned, since bytes from 0x80 up could be negative as char and would pass the test
    // for control characters.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04X", c);
            out += b;
          } else {
            out += (char)c;
          }
      }
    }
    out += '"';
  }
  // first tells whether a comma is needed. The caller must know it, because optional members may
  // be left out in front.
  void key(const string &k, bool first) {
    if (!first) out += ',';
    str(k);
    out += ':';
  }
  void num(int64_t v) { out += std::to_string(v); }
};

int32_t index_ms(int64_t total) {
  if (total < 0) return -1;
  // Rounds down: 17890 frames * 1000 / 75 is 238533.3, so 238533.
  int64_t ms = total * 1000 / 75;
  return ms > INT32_MAX ? INT32_MAX : (int32_t)ms;  // beyond the range the value is ours to pick
}

// The order of members and the rules for leaving them out are part of the comparison, which is
// byte for byte.
string result_json() {
  static const char *const names[] = {"auto", "m3u", "m3u8-hls", "streaming-list", "cue"};
  // The addition in unsigned puts auto (-1) at 0, while other negative codes wrap to large values.
  // One comparison with 4 then catches every code without a name.
  unsigned fi = (unsigned)S.detected + 1u;
  Json j;
  j.out = "{";
  j.key("format", true);
  j.str(fi > 4u ? "unknown" : names[fi]);
  j.key("item_count", false);
  j.num((int64_t)S.items.size());
  j.key("imdb_date_playlist", false);
  j.out += S.imdb ? "true" : "false";
  j.key("items", false);
  j.out += '[';
  for (size_t i = 0; i < S.items.size(); i++) {
    const Item &it = S.items[i];
    if (i) j.out += ',';
    j.out += '{';
    j.key("title", true);
    j.str(it.title);
    j.key("location", false);
    j.str(it.loc);
    j.key("duration_ms", false);
    j.num(it.dur_ms);
    // Written only for lists under the IMDb rule; 0 means that there is no date.
    if (it.rel != 0) {
      j.key("release_date", false);
      j.num(it.rel);
    }
    if (!it.attrs.empty()) {
      j.key("attrs", false);
      j.out += '{';
      // Repeated keys are written repeatedly, in the order of the line.
      for (size_t a = 0; a < it.attrs.size(); a++) {
        j.key(it.attrs[a].k, a == 0);
        j.str(it.attrs[a].v);
      }
      j.out += '}';
    }
    j.out += '}';
  }
  j.out += ']';
  if (S.detected == OVPLP_FMT_CUE) {
    j.key("cue", false);
    j.out += '{';
    // Title and performer may both be missing, and then "tracks" is the first member and takes no
    // comma.
    bool first = true;
    if (S.cue_title) {
      j.key("title", first);
      j.str(*S.cue_title);
      first = false;
    }
    if (S.cue_performer) {
      j.key("performer", first);
      j.str(*S.cue_performer);
      first = false;
    }
    j.key("tracks", first);
    j.out += '[';
    for (size_t t = 0; t < S.tracks.size(); t++) {
      const Track &tr = S.tracks[t];
      if (t) j.out += ',';
      j.out += '{';
      j.key("number", true);
      j.num(tr.number);
      if (tr.title) {
        j.key("title", false);
        j.str(*tr.title);
      }
      if (tr.file) {
        j.key("file", false);
        j.str(*tr.file);
      }
      j.key("indices", false);
      j.out += '[';
      for (size_t n = 0; n < tr.idx.size(); n++) {
        if (n) j.out += ',';
        j.out += "{\"n\":" + std::to_string(tr.idx[n].number) +
                 ",\"frames\":" + std::to_string(tr.idx[n].total) +
                 ",\"ms\":" + std::to_string(index_ms(tr.idx[n].total)) + "}";
      }
      j.out += "]}";
    }
    j.out += "]}";
  }
  if (!S.warns.empty()) {
    j.key("warnings", false);
    j.out += '[';
    for (size_t w = 0; w < S.warns.size(); w++) {
      if (w) j.out += ',';
      j.str(S.warns[w]);
    }
    j.out += ']';
  }
  j.out += '}';
  return j.bad ? string("{}") : j.out;
}

}  // namespace model

namespace {

using std::string;
using std::vector;

// ---- comparison ------------------------------------------------------------------------

string lit(const string &s, size_t max = 240) {
  // Builds text in the form of a C++ literal, so that a failing input can be copied into a test.
  string o = "\"";
  for (size_t i = 0; i < s.size() && i < max; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
      // Keep a following hex digit out of the escape.
      if (i + 1 < s.size() && isxdigit((unsigned char)s[i + 1])) o += "\"\"";
    } else {
      o += (char)c;
    }
  }
  // The total length tells the reader that the shown input was cut.
  if (s.size() > max) o += "...(" + std::to_string(s.size()) + " bytes)";
  return o + "\"";
}

string opt(const char *s) { return s ? lit(s) : string("null"); }
string opt(const std::optional<string> &s) { return s ? lit(*s) : string("null"); }

// First difference between the engine's state and the model's, or "".
string diff_state() {
  // Returns at the first difference. The order matters: each count is compared before the loop
  // that uses the model's count to index the engine's arrays.
  const model::State &M = model::S;
  auto num = [](const char *what, int64_t e, int64_t m) {
    return e == m ? string()
                  : string(what) + ": engine " + std::to_string(e) + ", model " + std::to_string(m);
  };
  auto strs = [](const string &what, const char *e, const std::optional<string> &m) {
    // A null engine text agrees only with an unset model value. An empty text is not the same as
    // null.
    bool same = e ? (m && *m == e) : !m;
    return same ? string() : what + ": engine " + opt(e) + ", model " + opt(m);
  };
  string d;
  if (!(d = num("detected", ovplp_detected_format(), M.detected)).empty()) return d;
  if (M.err != ovplp_last_error())
    return "error: engine " + lit(ovplp_last_error()) + ", model " + lit(M.err);
  if (!(d = num("warning count", ovplp_warning_count(), (int64_t)M.warns.size())).empty())
    return d + " (first model warning " + (M.warns.empty() ? "-" : lit(M.warns[0])) +
           ", engine " + opt(ovplp_warning(0)) + ")";
  for (size_t w = 0; w < M.warns.size(); w++)
    if (!(d = strs("warning " + std::to_string(w), ovplp_warning((int)w), M.warns[w])).empty())
      return d;
  // One before the first and one past the last warning must both give null.
  if (ovplp_warning(-1) || ovplp_warning((int)M.warns.size())) return "warning out of range";
  if (!(d = num("item count", ovplp_item_count(), (int64_t)M.items.size())).empty()) return d;
  for (size_t i = 0; i < M.items.size(); i++) {
    const model::Item &it = M.items[i];
    int ii = (int)i;
    string at = "item " + std::to_string(i) + " ";
    if (!(d = strs(at + "location", ovplp_item_location(ii), it.loc)).empty()) return d;
    if (!(d = strs(at + "title", ovplp_item_title(ii), it.title)).empty()) return d;
    if (!(d = num((at + "duration_ms").c_str(), ovplp_item_duration_ms(ii), it.dur_ms)).empty())
      return d;
    // Read from the state directly, because the duration in milliseconds hides the number: -1 and
    // -5 both become -1 there.
    if (!(d = num((at + "extinf_sec").c_str(), g_ov.items[i].extinf_sec, it.sec)).empty()) return d;
    if (!(d = num((at + "release_date").c_str(), ovplp_item_release_date(ii), it.rel)).empty())
      return d;
    if (!(d = num((at + "attr_count").c_str(), ovplp_item_attr_count(ii),
                  (int64_t)it.attrs.size()))
             .empty())
      return d + " (last model key " + (it.attrs.empty() ? "-" : lit(it.attrs.back().k)) + ")";
    for (size_t n = 0; n < it.attrs.size(); n++) {
      string an = at + "attr " + std::to_string(n) + " ";
      if (!(d = strs(an + "key", ovplp_item_attr_key(ii, (int)n), it.attrs[n].k)).empty()) return d;
      if (!(d = strs(an + "value", g_ov.items[i].attrs[n].val, it.attrs[n].v)).empty()) return d;
      // A lookup returns the first attribute whose key matches ignoring case. With "GROUP-TITLE"
      // before "group-title", both names must give the first value. The search covers the
      // attribute itself, so a match is found.
      const string *first = nullptr;
      for (const model::KV &kv : it.attrs)
        if (!first && model::ieq(kv.k, it.attrs[n].k)) first = &kv.v;
      if (!(d = strs(an + "lookup", ovplp_item_attr(ii, it.attrs[n].k.c_str()), *first)).empty())
        return d;
      // The same lookup with the key in capitals must lead to the same value.
      string shout = it.attrs[n].k;
      for (char &c : shout) c = model::upper(c);
      if (!(d = strs(an + "lookup in capitals", ovplp_item_attr(ii, shout.c_str()), *first)).empty())
        return d;
    }
    if (ovplp_item_attr_key(ii, (int)it.attrs.size())) return at + "attr key past the end";
  }
  if (ovplp_item_location(-1) || ovplp_item_location((int)M.items.size())) return "item range";
  if (!(d = num("imdb", ovplp_m3u_is_imdb_date_playlist(), M.imdb)).empty()) return d;
  // The keys are written in different cases on purpose: these lookups must ignore case.
  if (!(d = strs("cue TITLE", ovplp_cue_meta("title"), M.cue_title)).empty()) return d;
  if (!(d = strs("cue PERFORMER", ovplp_cue_meta("PERFORMER"), M.cue_performer)).empty()) return d;
  if (!(d = strs("cue SONGWRITER", ovplp_cue_meta("Songwriter"), M.cue_songwriter)).empty())
    return d;
  if (!(d = strs("cue CATALOG", ovplp_cue_meta("CATALOG"), M.cue_catalog)).empty()) return d;
  if (!(d = strs("cue CDTEXTFILE", ovplp_cue_meta("cdtextfile"), M.cue_cdtextfile)).empty())
    return d;
  if (!(d = num("track count", ovplp_cue_track_count(), (int64_t)M.tracks.size())).empty())
    return d;
  for (size_t t = 0; t < M.tracks.size(); t++) {
    const model::Track &tr = M.tracks[t];
    const ovplp_cue_track &et = g_ov.tracks[t];
    int ti = (int)t;
    string at = "track " + std::to_string(t) + " ";
    if (!(d = num((at + "number").c_str(), et.track_number, tr.number)).empty()) return d;
    const std::pair<const char *, const std::optional<string> *> fields[] = {
        {"TITLE", &tr.title},   {"performer", &tr.performer}, {"SongWriter", &tr.songwriter},
        {"ISRC", &tr.isrc},     {"file", &tr.file},           {"FLAGS", &tr.flags},
        {"datatype", &tr.datatype}};
    for (const auto &f : fields)
      if (!(d = strs(at + f.first, ovplp_cue_track_field(ti, f.first), *f.second)).empty())
        return d;
    if (!(d = strs(at + "file_type", et.file_type, tr.file_type)).empty()) return d;
    // The type is kept in the track but has no name in the lookup, so asking for it must give
    // null.
    if (ovplp_cue_track_field(ti, "file_type")) return at + "file_type has a key";
    // -1 stands for a missing gap on both sides, so the flag and the value are compared in one
    // step.
    if (!(d = num((at + "pregap").c_str(), et.has_pregap ? et.pregap.total_frames : -1,
                  tr.has_pregap ? tr.pregap.total : -1))
             .empty())
      return d;
    if (!(d = num((at + "postgap").c_str(), et.has_postgap ? et.postgap.total_frames : -1,
                  tr.has_postgap ? tr.postgap.total : -1))
             .empty())
      return d;
    if (!(d = num((at + "index count").c_str(), ovplp_cue_track_index_count(ti),
                  (int64_t)tr.idx.size()))
             .empty())
      return d;
    for (size_t n = 0; n < tr.idx.size(); n++) {
      const model::Index &ix = tr.idx[n];
      const ovplp_cue_index &ex = et.indices[n];
      string in = at + "index " + std::to_string(n) + " ";
      if (!(d = num((in + "number").c_str(), ovplp_cue_track_index_number(ti, (int)n), ix.number))
               .empty())
        return d;
      // The parts are compared besides the total, because different times can have the same total:
      // 0:1:0 and 0:0:75 are both 75 frames.
      if (ex.minutes != ix.m || ex.seconds != ix.s || ex.frames != ix.f) return in + "m:s:f";
      if (!(d = num((in + "frames").c_str(), ovplp_cue_track_index_frames(ti, (int)n), ix.total))
               .empty())
        return d;
      if (!(d = num((in + "ms").c_str(), ovplp_cue_track_index_ms(ti, (int)n),
                    model::index_ms(ix.total)))
               .empty())
        return d;
    }
  }
  // Out-of-range and null-key forms of every accessor.
  const int ni = (int)M.items.size(), nt = (int)M.tracks.size();
  // Outside the range, texts are null and numbers 0. The last part needs an existing item and runs
  // only if there is one.
  if (ovplp_item_title(ni) || ovplp_item_title(-1) || ovplp_item_duration_ms(-1) != 0 ||
      ovplp_item_duration_ms(ni) != 0 || ovplp_item_attr_count(ni) != 0 ||
      ovplp_item_release_date(-1) != 0 || ovplp_item_attr(ni, "tvg-id") ||
      ovplp_item_attr_key(-1, 0) || (ni && (ovplp_item_attr(0, nullptr) || ovplp_item_attr_key(0, -1))))
    return "item accessor out of range";
  // Index accessors answer -1 outside the range, while the index count gives 0. ISRC is a field of
  // tracks and so is unknown to the disc lookup.
  if (ovplp_cue_meta(nullptr) || ovplp_cue_meta("ISRC") || ovplp_cue_track_count() != nt ||
      ovplp_cue_track_field(nt, "TITLE") || ovplp_cue_track_field(-1, "TITLE") ||
      ovplp_cue_track_index_count(nt) != 0 || ovplp_cue_track_index_number(-1, 0) != -1 ||
      ovplp_cue_track_index_frames(nt, 0) != -1 || ovplp_cue_track_index_ms(nt, 0) != -1 ||
      (nt && (ovplp_cue_track_field(0, nullptr) || ovplp_cue_track_field(0, "REM") ||
              ovplp_cue_track_index_number(0, -1) != -1 ||
              ovplp_cue_track_index_ms(0, (int)M.tracks[0].idx.size()) != -1 ||
              ovplp_cue_track_index_frames(0, (int)M.tracks[0].idx.size()) != -1)))
    return "cue accessor out of range";
  if (!M.has_utf8) {
    if (g_ov.utf8 || g_ov.utf8_len) return "decoded text: engine has one, model none";
  } else {
    if (!g_ov.utf8) return "decoded text: engine none";
    // Compared by length and bytes, since the decoded text may hold NULs in the middle.
    if (g_ov.utf8_len != M.utf8.size() || memcmp(g_ov.utf8, M.utf8.data(), M.utf8.size()) != 0)
      return "decoded text: engine " + lit(string(g_ov.utf8, g_ov.utf8_len), 120) + ", model " +
             lit(M.utf8, 120);
    if (g_ov.utf8[g_ov.utf8_len] != 0) return "decoded text not NUL-terminated";
  }
  string ej = ovplp_result_json(), mj = model::result_json();
  // Asking for the document twice must give the same text: building it may not change the state.
  // The first result is already copied into ej.
  if (ej != ovplp_result_json()) return "json differs between two calls";
  if (ej != mj) {
    size_t k = 0;
    while (k < ej.size() && k < mj.size() && ej[k] == mj[k]) k++;
    // Starts up to 60 bytes before the difference, to show which item or member it belongs to.
    size_t from = k > 60 ? k - 60 : 0;
    return "json differs at byte " + std::to_string(k) + ": engine ..." +
           lit(ej.substr(from, 160)) + ", model ..." + lit(mj.substr(from, 160));
  }
  return string();
}

// Runs both on one input; "" when they agree.
string run_both(const string &text, int format, const char *hint = nullptr, bool null_text = false) {
  // null_text passes a null pointer but still the length of text, so "abc" stands for the call
  // (null, 3).
  const char *p = null_text ? nullptr : text.data();
  int e = ovplp_parse_enc(p, text.size(), format, hint);
  int m = model::parse(p, text.size(), format, hint);
  // With different return codes the states are bound to differ too, so both error texts are shown
  // instead.
  if (e != m) {
    return "status: engine " + std::to_string(e) + ", model " + std::to_string(m) +
           " (engine error " + lit(ovplp_last_error()) + ", model error " + lit(model::S.err) + ")";
  }
  return diff_state();
}

// Detection on top of whatever the last parse left: only the decoded text, warnings and the
// error text may change.
string detect_both(const string &text) {
  // The whole state is compared afterwards, so both sides must already agree from an earlier
  // run_both.
  int e = ovplp_detect(text.data(), text.size());
  int m = model::detect(text.data(), text.size());
  if (e != m) return "detect: engine " + std::to_string(e) + ", model " + std::to_string(m);
  return diff_state();
}

// Counts all differences but keeps the text of the first six, so that one broken rule does not
// flood the output of a run over thousands of inputs.
struct Tally {
  int runs = 0, failures = 0;
  vector<string> shown;
  void check(const string &why, const string &input, int format, const char *hint = nullptr) {
    runs++;
    if (why.empty()) return;
    failures++;
    if (shown.size() < 6)
      shown.push_back(why + "\n    format " + std::to_string(format) +
                      (hint ? string(" hint ") + lit(hint, 40) : "") + ", input " + lit(input));
  }
  string report() const {
    string r = std::to_string(failures) + " of " + std::to_string(runs) + " inputs differ";
    for (const string &s : shown) r += "\n  " + s;
    return r;
  }
};

// ---- generation ------------------------------------------------------------------------

struct Gen {
  // The number sequence of mt19937 is fixed by the C++ standard, so one seed gives the same inputs
  // on each platform. The remainder in below is used in place of a library distribution, whose
  // results may vary.
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  // A bound of 0 gives 0 and draws no number, which avoids a division by zero.
  uint32_t below(uint32_t n) { return n ? (uint32_t)(rng() % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <size_t N>
  const char *pick(const char *const (&a)[N]) {
    return a[below(N)];
  }
};

// Repeated entries are weights: a plain line feed is picked three times out of seven.
const char *const k_eols[] = {"\n", "\n", "\n", "\r\n", "\r\n", "\r", "\n\r"};
const char *const k_spaces[] = {" ", " ", "", "\t", "  ", "\v", "\f", " \t "};

// Grouped around the limits of the number rules: the last scaled value and its neighbours, eight,
// nine and more digits, leading zeros, and forms without a digit at the start.
const char *const k_durations[] = {
    "-1",       "0",        "1",          "180",  "10.5",      "-",        "+5",
    "-0",       "2147483",  "2147484",    "2147485", "99999999", "999999999", "1234567890123",
    "00000000012345", "-2147484", " 7", "\t-3", "", "abc", "1e3", "-12", "5", "3600"};
// Several keys differ only in case, so that the lookup for the first match has something to choose
// from. The empty key and the one with a quote test where a key begins and ends.
const char *const k_keys[] = {"tvg-id",          "tvg-name",       "group-title", "GROUP-TITLE",
                              "Group-Title",     "tvg-logo",       "http-user-agent",
                              "http-referrer",   "http-referer",   "x",           "a\"b",
                              "k",               "",               "tvg-ID",      "catchup"};
// Besides normal values there are unclosed quotes, text glued to a closing quote and an overlong
// UTF-8 form, which the strict check of the JSON writer refuses.
const char *const k_values[] = {"\"a.b\"",     "\"News, World\"", "\"\"",        "\"unclosed",
                                "bare",        "",                "\"x\"y",      "\"with space\"",
                                "\"\xE4\xB8\xAD\xE6\x96\x87\"", "=", "\"a=b\"", "\"a,b,c\"",
                                "1",           "\"tab\there\"",   "\"\xC0\x80\"", "\"x\"\"y\""};
// Each title brings its own comma, so the entries without one give payloads in which no title
// should be found, or one cut at an earlier comma.
const char *const k_titles[] = {",CNN",
                                ", Channel, HD",
                                ",",
                                ",  spaced  ",
                                ",tt0111161",
                                ",TT1",
                                ", \"quoted\" title",
                                ",\xE4\xB8\xAD\xE6\x96\x87\xE5\x8F\xB0",
                                "",
                                ",a,b,c",
                                " Channel HD",
                                ",tt",
                                ",t",
                                ",\xED\xA0\x80 surrogate",
                                ",\xF4\x90\x80\x80 high",
                                ",back\\slash \x01 ctl \x7F",
                                ",line\xE2\x80\xA8sep \xF0\x9F\x93\xBA"};
const char *const k_extinf_heads[] = {"#EXTINF:", "#EXTINF:", "#EXTINF:", "#extinf:", "#ExtInf:",
                                      "#EXTINF",  "#EXTINF :", "#EXTINFO:", "#EXTINF::"};
const char *const k_directives[] = {
    "#EXTGRP:Sports",    "#EXTGRP:",       "#extgrp:  Kids  ", "#EXTGRP Sports",
    "#EXTVLCOPT:http-user-agent=x", "#PLAYLIST:name", "#EXTIMG:x.png", "#EXT-X-KEY",
    "# comment",         "#EXTM3U",        "#",                "#EXTINF",
    "#EXT-X-PROGRAM-DATE-TIME:x", "#extvlcopt", "#EXTGRP:News, World", "#KODIPROP:x"};
const char *const k_hls_markers[] = {"#EXT-X-TARGETDURATION:10", "#EXT-X-STREAM-INF:BANDWIDTH=1",
                                     "#EXT-X-MEDIA-SEQUENCE:0", "#EXT-X-ENDLIST", "#EXT-X-KEY:x",
                                     "#EXT-X-MAP:URI=x"};
const char *const k_locations[] = {"http://a/b.m3u8",  "  http://x/y  ", "\thttp://y", "rtsp://z/1",
                                   "file.ts",          "tt123",          "\xE4\xB8\xAD.ts",
                                   "a\"b,c",           "HTTPS://UP/X",   "udp://@239.0.0.1:1234",
                                   "http://h/p?q=1&r=\"2\""};
const char *const k_headers[] = {"#EXTM3U",
                                 "#EXTM3U",
                                 "#extm3u",
                                 "#EXTM3U x-tvg-url=\"http://e/g.xml\"",
                                 "  #EXTM3U  ",
                                 "#EXTM3Ux",
                                 "#EXTM3",
                                 "# comment",
                                 "http://not/header",
                                 "\v#EXTM3U"};

string extinf_payload(Gen &g) {
  string s = g.pick(k_spaces);
  s += g.pick(k_durations);
  // Most payloads have up to four attributes; four in a hundred get 60 to 71, to fall on both
  // sides of the limit of 64.
  int n = g.chance(4) ? 60 + (int)g.below(12) : (int)g.below(5);
  for (int i = 0; i < n; i++) {
    s += g.chance(85) ? g.pick(k_spaces) : "";
    if (g.chance(10)) {
      s += g.chance(50) ? "word" : "=lead";
      continue;
    }
    string key = g.pick(k_keys);
    if (n > 20 && key.empty()) key = "k";
    // The number makes the keys of a long line distinct, so that what is kept shows where the
    // limit cut.
    if (n > 20) key += std::to_string(i);
    s += key + "=" + g.pick(k_values);
  }
  s += g.pick(k_spaces);
  s += g.pick(k_titles);
  if (g.chance(10)) s += g.pick(k_spaces);
  return s;
}

string m3u_line(Gen &g) {
  // The bounds are running totals: 35 of 100 lines are "#EXTINF", 25 plain locations, 15
  // directives, and the rest HLS tags, blank lines and padded locations.
  uint32_t r = g.below(100);
  if (r < 35) return string(g.pick(k_extinf_heads)) + extinf_payload(g);
  if (r < 60) return g.pick(k_locations);
  if (r < 75) return g.pick(k_directives);
  // Real HLS markers make up about one line in a hundred. A single one makes the parser refuse the
  // whole list, and nothing else in it would then be tested.
  if (r < 80) return g.chance(20) ? g.pick(k_hls_markers) : "#EXT-X-VERSION:3";
  if (r < 90) return g.pick(k_spaces);
  return string(g.pick(k_spaces)) + g.pick(k_locations) + g.pick(k_spaces);
}

// Puts a NUL, a bare CR or another stray byte somewhere, now and then.
void sprinkle(Gen &g, string &s) {
  if (s.empty()) return;
  int n = (int)g.below(3);
  for (int i = 0; i < n; i++) {
    size_t at = g.below((uint32_t)s.size());
    static const char *const bytes[] = {"\0", "\r", "\n", "\"", ",", "\xEF\xBC\x8C", " "};
    const char *b = g.pick(bytes);
    // As a C string the NUL entry looks empty, so it is recognised by its first byte and inserted
    // as a string of length one.
    s.insert(at, b[0] ? string(b) : string(1, '\0'));
  }
}

string gen_m3u(Gen &g) {
  string s;
  if (g.chance(5)) s += "\xEF\xBB\xBF";
  while (g.chance(15)) s += string(g.pick(k_spaces)) + g.pick(k_eols);
  s += g.chance(85) ? "#EXTM3U" : g.pick(k_headers);
  // Some lists consist only of entries in the IMDb form. With random lines the rule would hardly
  // ever hold for a whole list.
  bool imdb = g.chance(8);
  int lines = (int)g.below(14);
  for (int i = 0; i < lines; i++) {
    s += g.pick(k_eols);
    if (imdb) {
      // The number is 0 in one case of five and 1990 to 2019 otherwise, and a tenth of the titles
      // start with "TT", so a list both meets and misses the rule now and then.
      s += "#EXTINF:" + std::to_string(g.below(5) == 0 ? 0 : 1990 + g.below(30)) + " a=\"b\"," +
           (g.chance(90) ? "tt" : "TT") + std::to_string(g.below(100000)) + g.pick(k_eols) +
           "http://m/" + std::to_string(i);
      continue;
    }
    s += m3u_line(g);
  }
  if (g.chance(60)) s += g.pick(k_eols);
  if (g.chance(20)) sprinkle(g, s);
  return s;
}

// Two names contain a separator themselves, so the split falls inside the name. The last one
// starts with a character that differs from the full-width comma only in its third byte and must
// not split.
const char *const k_stream_names[] = {"CCTV-1", "  Name  ", "", "\xE4\xB8\xAD\xE5\xA4\xAE", "a,b",
                                      "#genre#", "TV\xEF\xBC\x8C" "HD", "\xEF\xBC\x8D" "x"};
// Holds schemes in several cases, a scheme in the middle, and texts without a valid one that must
// be dropped.
const char *const k_stream_urls[] = {"http://a/b",  " https://s/x ", "rtsp://r",     "RTSP://R",
                                     "HTTP://UP",   "ftp://f",       "#genre#",      "",
                                     "x http://in", "http://a,b,c",  "http:/broken", "hTtPs://m/1"};
const char *const k_stream_seps[] = {",", ",", ", ", " , ", "\xEF\xBC\x8C", "\xEF\xBC\x8C ",
                                     "", "\t,\t"};

string gen_streaming(Gen &g) {
  string s;
  int lines = 1 + (int)g.below(12);
  for (int i = 0; i < lines; i++) {
    if (i) s += g.pick(k_eols);
    if (g.chance(10)) {
      s += g.pick(k_spaces);
      continue;
    }
    s += g.pick(k_spaces);
    s += g.pick(k_stream_names);
    s += g.pick(k_stream_seps);
    s += g.pick(k_stream_urls);
    s += g.pick(k_spaces);
  }
  if (g.chance(20)) sprinkle(g, s);
  return s;
}

const char *const k_cue_lines[] = {
    "FILE \"a b.wav\" WAVE",   "FILE a.wav WAVE",     "FILE \"x.flac\"",       "file \"q\" MP3",
    "FILE  \"two\" BINARY",    "FILE  lead.wav",      "FILE",                "FILE \"",               "FILE \"a\"b\" WAVE",
    "TRACK 01 AUDIO",          "track 2 audio",       "TRACK",                 "TRACK x MODE1/2352",
    "TRACK  03   AUDIO",       "TRACK 0000000000123 AUDIO",
    "INDEX 01 04:00:00",       "INDEX 00 03:58:40",   "index 1 1:2",           "INDEX x 00:00:00",
    "INDEX 01",                "INDEX 01 00:00:00 x", "INDEX 01 00:00:00  ",   "INDEX 02 99:99:99",
    "INDEX 1 999999999:0:0",   "INDEX 1 0::0",        "INDEX 1 :0:0",          "INDEX\t01 00:00:00",
    "PREGAP 00:02:00",         "POSTGAP 1:1:1",       "pregap bad",            "PREGAP",
    "TITLE \"Song\"",          "TITLE",               "TITLE \"\"",            "TITLE  \"lead\"",
    "TITLE \"unclosed",        "TITLE plain words",   "TITLE \"a\" tail",      "title \"lower\"",
    "PERFORMER \"P\"",         "SONGWRITER \"S\"",    "CATALOG 123",           "CDTEXTFILE \"c.cdt\"",
    "ISRC ABC",                "FLAGS DCP PRE",       "FLAGS \"q\"",           "REM GENRE Rock",
    "REM",                     "REM  spaced",         "garbage here",          "TITLE\t\"tab\"",
    "\"quoted line\"",         "INDEX 01 00:00:00\x01", "TITLE \"\xE4\xB8\xAD\"", "PERFORMER"};

string gen_cue(Gen &g) {
  string s;
  int lines = 1 + (int)g.below(16);
  // A quoted FILE line gives most sheets one of the three words detection asks for; without it
  // many would not reach the CUE parser under the automatic format.
  if (g.chance(70)) s += "FILE \"disc.wav\" WAVE\n";
  for (int i = 0; i < lines; i++) {
    if (i) s += g.pick(k_eols);
    if (g.chance(20)) s += g.pick(k_spaces);
    if (g.chance(3)) {
      // A track with more index points than are kept.
      s += "TRACK 09 AUDIO";
      // 34 index points against the 32 that are kept.
      for (int k = 0; k < 34; k++) s += "\n  INDEX " + std::to_string(k) + " 00:" + std::to_string(k) + ":00";
      continue;
    }
    s += g.pick(k_cue_lines);
    if (g.chance(10)) s += g.pick(k_spaces);
  }
  if (g.chance(20)) sprinkle(g, s);
  return s;
}

// ---- tests -----------------------------------------------------------------------------

struct OvplpModel : ::testing::Test {
  // The engine's state is global, so each test starts and ends with it cleared. The model is not
  // cleared here: a test must call run_both, whose parse clears it, before its first detect_both.
  void SetUp() override { ovplp_clear(); }
  void TearDown() override { ovplp_clear(); }
};

// The order matters: the corpus test picks among the first five, the codes of real formats, and
// the decoding test among all eight, so new entries need those bounds changed too.
const int k_formats[] = {OVPLP_FMT_AUTO, OVPLP_FMT_M3U, OVPLP_FMT_M3U8_HLS, OVPLP_FMT_STREAMING,
                         OVPLP_FMT_CUE,  OVPLP_FMT_UNKNOWN, 7, -2};

// The model itself against known answers, so that agreement with it means something.
TEST_F(OvplpModel, ModelGivesKnownAnswers) {
  using model::S;
  const string cnn = "#EXTM3U\n#EXTINF:-1 tvg-id=\"a.b\" group-title=\"News, World\",CNN\nu";
  ASSERT_EQ(model::parse(cnn.data(), cnn.size(), OVPLP_FMT_AUTO, nullptr), OVPLP_OK);
  ASSERT_EQ(S.items.size(), 1u);
  EXPECT_EQ(S.items[0].title, "CNN");
  EXPECT_EQ(S.items[0].dur_ms, -1);
  ASSERT_EQ(S.items[0].attrs.size(), 2u);
  EXPECT_EQ(S.items[0].attrs[1].v, "News, World");

  // The last scaled duration and the first unscaled one, next to each other.
  const string bound = "#EXTM3U\n#EXTINF:2147483,t\na\n#EXTINF:2147484,t\nb\n";
  ASSERT_EQ(model::parse(bound.data(), bound.size(), OVPLP_FMT_M3U, nullptr), OVPLP_OK);
  EXPECT_EQ(S.items[0].dur_ms, 2147483000);
  EXPECT_EQ(S.items[1].dur_ms, 2147484);

  const string cue = "TRACK 01 AUDIO\nINDEX 00 03:58:40\n";
  ASSERT_EQ(model::parse(cue.data(), cue.size(), OVPLP_FMT_CUE, nullptr), OVPLP_OK);
  // 13500 + 4350 + 40 = 17890 frames, which index_ms turns into 238533 milliseconds.
  EXPECT_EQ(S.tracks[0].idx[0].total, 3 * 4500 + 58 * 75 + 40);
  EXPECT_EQ(model::index_ms(S.tracks[0].idx[0].total), 238533);

  // A cleared state is not an empty document: format, count, IMDb flag and item list are still
  // written, and both sides must write the same.
  model::clear();
  const char *cleared =
      "{\"format\":\"m3u\",\"item_count\":0,\"imdb_date_playlist\":false,\"items\":[]}";
  EXPECT_EQ(model::result_json(), cleared);
  ovplp_clear();
  EXPECT_STREQ(ovplp_result_json(), cleared);

  // CR LF is one line end and a lone CR is one too, which gives four lines with the blank one. LF
  // CR counts as two ends, so "a\n\rb" has a blank line in the middle.
  EXPECT_EQ(model::split_lines("#EXTM3U\r\n\r\nhttp://a\rhttp://b").size(), 4u);
  EXPECT_EQ(model::split_lines("a\n\rb").size(), 3u);
}

// Rows written by hand around each rule; every row runs with several format codes.
TEST_F(OvplpModel, HandPickedInputsAgree) {
  const string long_line(5000, 'x');
  const vector<string> rows = {
      "",
      "#EXTM3U",
      "#extm3u\n#EXTINF:5,t\nu\n",
      " \t\r\n#EXTM3U\nu",
      "\v#EXTM3U\nhttp://a",
      "\f#EXTM3U\nhttp://a",
      "\xEF\xBB\xBF#EXTM3U\nu",
      "\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\nu",  // the second mark is text
      "#EXTM3U\n#EXTINF:-1 tvg-id=\"a.b\" group-title=\"News, World\",CNN\nhttp://x\n",
      "#EXTM3U\n#EXTINF:180,Movie\nm\n",
      "#EXTM3U\n#EXTINF:-1 Channel, HD\nu",
      "#EXTM3U\n#EXTINF:10.5,T\nu",
      "#EXTM3U\n#EXTINF:-1 a=\"unclosed, b=2,T\nu",
      "#EXTM3U\n#EXTINF:2147483,t\na\n#EXTINF:2147484,t\nb\n#EXTINF:99999999999,t\nc",
      "#EXTM3U\n#EXTINF:-1 k= =v bare x=\"\" y=z,T\nu",
      "#EXTM3U x-tvg-url=\"e\"\nu",
      "\n\n#EXTM3U\n",
      "# c\n#EXTM3U\nu",
      "#EXTM3U\n#EXTGRP:Sports\n#EXTINF:1,a\nu1\n#EXTINF:2,b\n#EXTGRP:Kids\nu2\n#EXTINF:3,c\nu3\n"
      "#EXTGRP:Z\n#EXTINF:4 group-title=\"own\",d\nu4\n",
      "#EXTM3U\n#EXTGRP:  \n#EXTINF:1,a\nu\n",
      "#EXTM3U\n#EXTINF:1,a\n#EXTINF:2,b\nu\n",
      "#EXTM3U\n  http://a  \n",
      "#EXTM3U\n#EXTINF:1990,tt1\nu\n#EXTINF:2001,tt2\nv\n",
      "#EXTM3U\n#EXTINF:1990,tt1\nu\n#EXTINF:2001,TT2\nv\n",
      "#EXTM3U\n#EXTINF:1990,tt1\nu\n#EXTINF:0,tt2\nv\n",
      "#EXTM3U\n#EXTINF:1990,tt1\nu\nbare\n",
      "#EXTM3U\nbare\n",
      "#EXTM3U\n#EXTINF\nu\n",
      "#EXTM3U\n#EXTINF:\nu\n",
      "#EXTM3U\n#EXT-X-KEY\nu",
      "#EXTM3U\n#EXT-X-KEY:x\nu",
      "#EXTM3U\n#EXT-X-TARGETDURATION:5\nu",
      "#EXTM3U\n#EXT\0-X-ENDLIST\nu",
      "#EXTM3U\n#EXTINF:-1 a=\"x\0y\",T\nu\0v\n",
      "#EXTM3U\r\n\r\nhttp://a\rhttp://b",
      "#EXTM3U\n\rhttp://a\n\r",
      "#EXTM3U\n#EXTINF:-1," + long_line + "\n" + long_line,
      "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
      "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
      "x\nFILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
      "PERFORMER \"P\"\nTITLE \"D\"\nFILE \"a b.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"one\"\n"
      "INDEX 01 00:00:00\nTRACK 02 AUDIO\nTITLE \"two\"\nINDEX 00 03:58:40\nINDEX 01 04:00:00\n",
      "INDEX 01 00:00:00\nPREGAP 0:0:1\nFLAGS DCP\nISRC x\nCATALOG 1\nREM GENRE Rock\nwhat now\n",
      "TRACK 1 AUDIO\nINDEX 1 1:2\nINDEX x 0:0:0\nINDEX 1\nINDEX 1 0:0:0 x\nINDEX 1 0:0:0  \n"
      "TITLE\nCATALOG 9\nFILE \"a b\"\nTRACK 2\n",
      "FILE  x.wav\nTRACK 1\nFILE \"a\" \nTRACK 2\nFILE \"\nTRACK 3\n",
      "FILE \"a b\"\nTRACK 1 AUDIO\nTITLE \"x\"y\"\nPERFORMER \"\nSONGWRITER \"a\" b\n",
      "CCTV,http://a\n\xE4\xB8\xAD\xEF\xBC\x8Chttp://b\nhttp://c\n,http://d\nx,#genre#\n"
      "ftp,ftp://f\nr,rtsp://r\nU,HTTP://UP\na,http://b,c\n",
      "name \xEF\xBC\x8D http://x",
      "http://a\0b\nc,http://d",
      "HTTP://" + long_line,
      "\xFF\xFE#\0E\0X\0T\0M\0\x33\0U\0\n\0u\0",
      "\xFE\xFF\0#\0E\0X\0T\0M\0\x33\0U\0\n\0u",
      "\xFF\xFE#\0E",  // odd length
      "#EXTM3U\n#EXTINF:-1,caf\xE9\nu\n",
      "#EXTM3U\n#EXTINF:-1,\xC0\x80\nu\n",
      "#EXTM3U\n#EXTINF:-1,\xED\xA0\x80\nu\n",
      "#EXTM3U\n#EXTINF:-1,\x81\x40\nu\n",
      "#EXTM3U\n#EXTINF:-1,a\x1F" "b\\c/d\x7F\nu\n",
  };
  vector<string> all = rows;
  // One below, at and one above the limit of 64 attributes, each once with a carried group and
  // once with a group-title at the end of the line. From 64 on, that last attribute no longer
  // fits.
  for (int n : {63, 64, 65}) {
    string attrs;
    for (int k = 0; k < n; k++) attrs += " k" + std::to_string(k) + "=\"v" + std::to_string(k) + "\"";
    all.push_back("#EXTM3U\n#EXTGRP:G\n#EXTINF:-1" + attrs + ",T\nu\n");
    all.push_back("#EXTM3U\n#EXTGRP:G\n#EXTINF:-1" + attrs + " group-title=\"own\",T\nu\n");
  }
  string many = "#EXTM3U\n";
  // 600 comment lines give 600 warnings, more than the 512 that are kept, while all 600 items must
  // still be there.
  for (int k = 0; k < 600; k++) many += "# c\n#EXTINF:1,t\nu" + std::to_string(k) + "\n";
  all.push_back(many);
  string tracks = "FILE \"a.wav\" WAVE\n";
  for (int k = 1; k <= 40; k++)
    tracks += "TRACK " + std::to_string(k) + " AUDIO\nTITLE \"t" + std::to_string(k) +
              "\"\nINDEX 01 " + std::to_string(k) + ":00:00\nREM x\n";
  all.push_back(tracks);
  // Numbers of eight, nine and ten digits, leading zeros, a negative zero and the limit of the
  // scaling.
  for (const char *d : {"99999999", "100000000", "123456789", "1234567890", "-99999999",
                        "2147483", "2147484", "000000000000000000001", "-0000"})
    all.push_back(string("#EXTM3U\n#EXTINF:") + d + ",T\nu\n");
  Tally tally;
  for (const string &r : all)
    for (int f : k_formats) tally.check(run_both(r, f), r, f);
  // Null with a length is refused as an invalid argument, null with length 0 is an empty text. The
  // input column only labels the two cases in the report.
  tally.check(run_both("abc", OVPLP_FMT_AUTO, nullptr, true), "(null, 3)", OVPLP_FMT_AUTO);
  tally.check(run_both("", OVPLP_FMT_AUTO, nullptr, true), "(null, 0)", OVPLP_FMT_AUTO);
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// Long multi-byte lines quoted in warnings: a warning keeps at most 511 bytes and never ends in
// a split character, so the result document is still written; the error text is cut at exactly
// 511 bytes, split character or not.
TEST_F(OvplpModel, WarningsCutAt511Bytes) {
  Tally tally;
  // "cue: REM " takes 9 bytes, so 502 remain for the value. With 0, 1 or 2 letters in front, the
  // cut falls after the first byte, between two characters or after the second byte of a
  // three-byte character.
  for (int pad = 0; pad < 3; pad++) {
    string s = "REM " + string((size_t)pad, 'a');
    for (int i = 0; i < 200; i++) s += "\xE4\xB8\xAD";
    string g = "\xE6\x96\x87" + s;  // a garbage line quoted whole
    tally.check(run_both(s, OVPLP_FMT_CUE), s, OVPLP_FMT_CUE);
    tally.check(run_both(g, OVPLP_FMT_CUE), g, OVPLP_FMT_CUE);
  }
  // "iconv " and 504 letters fill 510 bytes: the cut falls inside the two bytes of the letter e
  // with acute accent.
  const string hint = string(504, 'a') + "\xC3\xA9";
  tally.check(run_both("x", OVPLP_FMT_AUTO, hint.c_str()), "x", OVPLP_FMT_AUTO, hint.c_str());
  // "cue: REM " and 501 letters are 510 bytes, so byte 511 is the first half of the accented
  // letter. The warning must shrink to 510 bytes, where the error text above keeps the half.
  const string rem = "REM " + string(501, 'a') + "\xC3\xA9";
  tally.check(run_both(rem, OVPLP_FMT_CUE), rem, OVPLP_FMT_CUE);
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

TEST_F(OvplpModel, GeneratedM3uAgrees) {
  // A fixed seed: a failure can be repeated by running the test again. Any change in how often the
  // generator is asked changes all inputs that follow.
  Gen g(20240601);
  Tally tally;
  const int n = m3u_model::rounds(3000);
  for (int i = 0; i < n; i++) {
    string s = gen_m3u(g);
    // One list in five is parsed as M3U by force, so that headers which detection turns away still
    // reach the parser.
    int f = g.chance(80) ? OVPLP_FMT_AUTO : OVPLP_FMT_M3U;
    tally.check(run_both(s, f), s, f);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

TEST_F(OvplpModel, GeneratedExtinfPayloadsAgree) {
  Gen g(77);
  int bad = 0;
  string first;
  for (int i = 0; i < 4000; i++) {
    string pl = extinf_payload(g);
    if (g.chance(20)) sprinkle(g, pl);
    // The engine takes a C string here and stops at the first NUL, so the model must get the same
    // shortened text.
    pl = model::cstr(pl);
    int32_t md = 0;
    string mt;
    vector<model::KV> ma;
    model::parse_extinf(pl, md, mt, ma);
    int32_t ed = 0;
    char *et = nullptr;
    ovplp_kv kv[OVPLP_MAX_ATTRS];
    int nac = -1;
    parse_extinf(pl.c_str(), &ed, &et, kv, &nac);
    bool same = ed == md && et && mt == et && nac == (int)ma.size();
    // Stops at the first mismatch. The counts were compared before, so ma has an element for each
    // k.
    for (int k = 0; same && k < nac; k++)
      same = kv[k].key && kv[k].val && ma[k].k == kv[k].key && ma[k].v == kv[k].val;
    const char *ec = last_unquoted_comma(pl.c_str());
    size_t mc = model::last_unquoted_comma(pl, 0);
    // The engine returns a pointer and the model an offset; null and npos both mean that there is
    // no free comma.
    same = same && (ec ? (size_t)(ec - pl.c_str()) == mc : mc == string::npos);
    if (!same && bad++ == 0) first = lit(pl);
    free(et);
    // The engine's strings belong to the caller and are released whether or not the results
    // agreed.
    for (int k = 0; k < nac; k++) {
      free(kv[k].key);
      free(kv[k].val);
    }
  }
  EXPECT_EQ(bad, 0) << "first differing payload: " << first;
}

// Dense random lines of the bytes that steer the scanners, at every length up to a few blocks,
// so that block-wise searches meet their targets at every offset.
TEST_F(OvplpModel, DenseLinesAgree) {
  Gen g(8080);
  Tally tally;
  static const char *const bytes[] = {"\"", ",", "\r", "\n", "\0", "a", " ", "=", "\t",
                                      "\xE4\xB8\xAD", "\xEF\xBC\x8C", "#", ":", "-", "1", "h"};
  for (int i = 0; i < 1500; i++) {
    string body;
    int n = (int)g.below(90);
    for (int k = 0; k < n; k++) {
      const char *b = g.pick(bytes);
      body += b[0] ? string(b) : string(1, '\0');
    }
    // The same body is used in four surroundings, twice in three of them, so it meets the scanner
    // both behind other text and at the start of a line.
    uint32_t kind = g.below(4);
    string s;
    int f = OVPLP_FMT_AUTO;
    if (kind == 0) {
      s = "#EXTM3U\n#EXTINF:-1 a=" + body + "\nhttp://u\n";
    } else if (kind == 1) {
      s = "#EXTM3U\n#EXTINF:" + body + "\n" + body + "\n";
    } else if (kind == 2) {
      s = "http://x," + body + "\n" + body + ",http://y";
      f = OVPLP_FMT_STREAMING;
    } else {
      s = "TRACK 1 AUDIO\nTITLE " + body + "\n" + body;
      f = OVPLP_FMT_CUE;
    }
    tally.check(run_both(s, f), s, f);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// "#EXTINF" lines of every length up to past 512 bytes, followed by more or less text, so that
// a line read in whole 64-byte words meets its end, quotes and commas at every offset.
TEST_F(OvplpModel, ExtinfLinesOfEveryLengthAgree) {
  Gen g(6464);
  Tally tally;
  // Valid heads in several spellings, one that leaves a quote open, and near misses without the
  // colon or with a letter too many or too few.
  static const char *const heads[] = {"#EXTINF:", "#extinf:-1 ", " \t#EXTINF:", "\v#ExtInf:0,",
                                      "#EXTINF ",  "#EXTINF:-1 a=\"", "#EXTINFO:", "#EXTIN:"};
  static const char *const bytes[] = {"\"", ",", "a", " ", "=", "\t", "\xE4\xB8\xAD", "-", "1",
                                      "k=\"v w\" ", "\"", ",", "\r", "\0"};
  static const char *const ends[] = {"\n", "\r\n", "\r", ""};
  for (int i = 0; i < 3000; i++) {
    string s = g.chance(20) ? "#EXTM3U\n#EXTGRP:g\n" : "#EXTM3U\n";
    s += g.pick(heads);
    // The bound includes the header and the start of the line, so small values add nothing and
    // leave the head alone.
    size_t n = g.below(600);
    while (s.size() < n) {
      const char *b = g.pick(bytes);
      // Line ends and NULs stay rare: most lines run to their length.
      if ((b[0] == '\r' || !b[0]) && !g.chance(5)) continue;
      s += b[0] ? string(b) : string(1, '\0');
    }
    // With the empty end, the location that follows becomes part of the same line.
    s += g.pick(ends);
    if (g.chance(90)) s += "http://u/" + std::to_string(i) + "\n";
    // Up to three more lines, so that the distance from the "#EXTINF" line to the end of the whole
    // text varies too.
    for (uint32_t k = g.below(4); k > 0; k--) s += g.chance(50) ? "#EXTGRP:pad\n" : "# note\n";
    tally.check(run_both(s, OVPLP_FMT_AUTO), s, OVPLP_FMT_AUTO);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

TEST_F(OvplpModel, GeneratedStreamingListsAgree) {
  Gen g(4242);
  Tally tally;
  for (int i = 0; i < 2500; i++) {
    string s = gen_streaming(g);
    // Forced for three lists in ten, because a list without any scheme in its first 4096 bytes is
    // not detected as one.
    int f = g.chance(70) ? OVPLP_FMT_AUTO : OVPLP_FMT_STREAMING;
    tally.check(run_both(s, f), s, f);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

TEST_F(OvplpModel, GeneratedCueSheetsAgree) {
  Gen g(1975);
  Tally tally;
  for (int i = 0; i < 2500; i++) {
    string s = gen_cue(g);
    int f = g.chance(70) ? OVPLP_FMT_AUTO : OVPLP_FMT_CUE;
    tally.check(run_both(s, f), s, f);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// Markers placed on both sides of every window edge, behind a NUL, a mark or stray leading bytes.
TEST_F(OvplpModel, DetectionWindowsAgree) {
  Gen g(9001);
  Tally tally;
  static const char *const leads[] = {"", " ", "\t", "\n", "\r", "\v", "\f", "\xEF\xBB\xBF",
                                      " \n\t\r", "\0", "x"};
  static const char *const heads[] = {"#EXTM3U\n", "#extm3u\n", "", "", "#EXTM3", "FILE x\n"};
  static const char *const marks[] = {"#EXT-X-ENDLIST", "#EXT-X-KEY", "#EXT-X-KEY:", "#EXT-X-MAP:",
                                      "FILE \"", "\nFILE ", "TRACK ", "INDEX ", "HTTP://",
                                      "https://", "rtsp://", "Rtsp:/", "\0"};
  // The same three sizes as in looks_streaming, looks_cue and looks_hls above. If one of them
  // changes, this list and the table below must change too.
  static const size_t edges[] = {4096, 8192, 65536};
  // Each marker ending just inside and just outside its window.
  struct Edge {
    // before and after hold all that detection needs except the marker, so the detected format
    // depends on whether the marker lies inside the window.
    const char *marker;
    string before, after;
    size_t window;
  } edges_by_check[] = {
      {"#EXT-X-ENDLIST", "#EXTM3U\n", "\nu\n", 65536},
      {"#EXT-X-MAP:", "#EXTM3U\n", "\nu\n", 65536},
      {"FILE \"", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n", "a\" WAVE\n", 8192},
      {"\nFILE ", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n", "a WAVE\n", 8192},
      {"TRACK ", "FILE \"a\" WAVE\nINDEX 01 00:00:00\n", "01 AUDIO\n", 8192},
      {"INDEX ", "FILE \"a\" WAVE\nTRACK 01 AUDIO\n", "01 00:00:00\n", 8192},
      {"HTTP://", "name,", "host/x\n", 4096},
      {"rtsp://", "name,", "host/x\n", 4096},
  };
  for (const Edge &e : edges_by_check) {
    size_t m = strlen(e.marker);
    // end is the offset just behind the marker. Up to the window size the whole marker is seen,
    // from one byte more its last character is cut off.
    for (size_t end = e.window - 2; end <= e.window + 2; end++) {
      string s = e.before;
      while (s.size() + m < end) s += (s.size() % 97 == 0) ? '\n' : 'x';
      // Brings the text to the exact length at which the marker ends at end.
      s.resize(end - m, 'x');
      s += e.marker + e.after;
      tally.check(run_both(s, OVPLP_FMT_AUTO), s, OVPLP_FMT_AUTO);
      // A NUL just before the marker hides it.
      string z = s;
      // The window stops at the first NUL, so a marker behind it must not be found, wherever the
      // edge lies.
      z[end - m - 1] = '\0';
      tally.check(run_both(z, OVPLP_FMT_AUTO), z, OVPLP_FMT_AUTO);
    }
  }
  for (int i = 0; i < 700; i++) {
    string s = g.pick(leads);
    if (s.empty() && g.chance(10)) s.assign(1, '\0');
    s += g.pick(heads);
    int n = 1 + (int)g.below(4);
    for (int k = 0; k < n; k++) {
      size_t edge = edges[g.below(3)];
      // Up to 16 bytes before and 15 behind an edge, so that markers begin, end or are split
      // around it.
      size_t at = edge - 16 + g.below(32);
      if (g.chance(30)) at = g.below(200);
      while (s.size() < at)
        s += g.chance(50) ? string(120, 'f') + "\n" : "a line of filler text, with a comma\r\n";
      const char *m = g.pick(marks);
      s.insert(std::min(at, s.size()), m[0] ? string(m) : string(1, '\0'));
    }
    if (g.chance(30)) s += "\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    // Detection runs first, on top of what the round before left, which shows that it leaves the
    // items alone. The parse after it starts afresh.
    tally.check(detect_both(s), s, -1);
    tally.check(run_both(s, OVPLP_FMT_AUTO), s, OVPLP_FMT_AUTO);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// Bytes that are not UTF-8, marks, and every hint form.
TEST_F(OvplpModel, DecodingAgrees) {
  Gen g(31337);
  Tally tally;
  // Valid UTF-8, two-byte sequences of legacy encodings, lone lead and continuation bytes,
  // overlong forms, surrogates and code points that are too high, mixed so that each step of
  // decode gets its turn.
  static const char *const pieces[] = {
      "#EXTM3U\n", "#EXTINF:-1,", "http://a\n", "abc", "\xE4\xB8\xAD", "\xC3\xA9",
      "\xE9",      "\x81\x40",    "\xA4\xA4",   "\x80", "\xFF",         "\xC0\x80",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE4\xB8", "\x9D", "\n",
      "\r\n",      "\0",          "\xEF\xBB",   "\xFE", "\x8D\x81"};
  static const char *const hints[] = {nullptr, "", "utf8", "UTF-8", "Utf-8", "latin1", "ISO-8859-1",
                                      "gbk",   "GB18030", "cp936", "big5", "windows-1252", "CP1252",
                                      "utf-16le", "UTF16BE", "klingon", "ASCII", "koi8-r",
                                      "UTF-16", "UTF-32LE", "gb2312", "BIG5", "latin-1"};
  static const char *const marks[] = {"", "", "", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF", "\xEF\xBB"};
  for (int i = 0; i < 2500; i++) {
    string s = g.pick(marks);
    int n = (int)g.below(12);
    for (int k = 0; k < n; k++) {
      const char *p = g.pick(pieces);
      s += p[0] ? string(p) : string(1, '\0');
    }
    const char *h = g.pick(hints);
    // The second choice covers all eight entries of k_formats, the codes without a parser
    // included.
    int f = g.chance(70) ? OVPLP_FMT_AUTO : k_formats[g.below(8)];
    tally.check(run_both(s, f, h), s, f, h);
    if (g.chance(30)) tally.check(detect_both(s), s, -1);
  }
  // Texts of zero to three equal bytes, for each fifth byte value: the shortest inputs, where a
  // check for a mark could read past the end.
  for (int len = 0; len < 4; len++)
    for (int b = 0; b < 256; b += 5) {
      string s((size_t)len, (char)b);
      tally.check(run_both(s, OVPLP_FMT_AUTO), s, OVPLP_FMT_AUTO);
    }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// UTF-16 versions of generated lists: the mark goes through the converter with the text.
TEST_F(OvplpModel, Utf16InputsAgree) {
  Gen g(616);
  Tally tally;
  for (int i = 0; i < 300; i++) {
    string text = i % 2 ? gen_m3u(g) : gen_streaming(g);
    // Cut at the first NUL, so the UTF-16 version holds text only.
    text = model::cstr(text);
    // The byte order changes every two rounds and the kind of list every round, so both kinds are
    // tried in both orders.
    const char *to = i % 4 < 2 ? "UTF-16LE" : "UTF-16BE";
    string in;
    // Generated lists may hold bytes that are not UTF-8 and have no UTF-16 form; these rounds are
    // skipped.
    if (!model::convert_from_utf8_for_tests(to, text, in)) continue;
    in = string(i % 4 < 2 ? "\xFF\xFE" : "\xFE\xFF") + in;
    // Without its last byte the text ends in half a unit, and both sides must report the failed
    // conversion.
    if (g.chance(10)) in.pop_back();
    tally.check(run_both(in, OVPLP_FMT_AUTO), in, OVPLP_FMT_AUTO);
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// Tests of the real corpus: ctest runs them on their own and reports them skipped without it.
using OvplpModelCorpus = OvplpModel;

// Real-world files with small damage: line ends swapped, bytes inserted, pieces cut or doubled.
TEST_F(OvplpModelCorpus, MutatedCorpusAgrees) {
  const string root = OVIPTV_CORPUS_DIR;
  vector<string> kinds, names, files;
  if (!test_support::list_dir(root, &kinds)) GTEST_SKIP() << "no corpus at " << root;
  for (const string &kind : kinds) {
    string sub = root + "/" + kind;
    if (!test_support::list_dir(sub, &names)) continue;
    for (const string &name : names) files.push_back(sub + "/" + name);
  }
  // The order of a directory listing is not fixed. Sorting makes the random edits fall on the same
  // files in each run.
  std::sort(files.begin(), files.end());
  Gen g(5150);
  Tally tally;
  static const char *const inserts[] = {
      "\0", "\r", "\n\r", "\"", ",", "\xEF\xBC\x8C", "#EXTGRP:G\n", "#EXTINF:-1,\n", "\xEF\xBB\xBF",
      " ", "\t", "=", "#EXT-X-ENDLIST", "\xE9", "\xC0\x80", "tvg-id=\"", "#EXTM3U\n", "\n\n"};
  for (const string &path : files) {
    string body;
    if (!test_support::read_file(path, &body)) continue;
    // Each file is first compared unchanged, under each format that has a parser and under the
    // automatic one.
    for (int f0 : {OVPLP_FMT_AUTO, OVPLP_FMT_M3U, OVPLP_FMT_STREAMING, OVPLP_FMT_CUE})
      tally.check(run_both(body, f0), path, f0);
    // Large files get fewer rounds to keep the running time down.
    int rounds = body.size() > 500000 ? 2 : 16;
    for (int r = 0; r < rounds; r++) {
      string s = body;
      if (s.size() > 200000) {
        // A piece of 100000 bytes from a random place. It will usually start in the middle of a
        // line and lack the header, so a header is put in front.
        size_t from = g.below((uint32_t)(s.size() - 100000));
        s = "#EXTM3U\n" + s.substr(from, 100000);
      }
      int edits = 1 + (int)g.below(8);
      // An edit may leave nothing over, and then there is no position left to edit.
      for (int e = 0; e < edits && !s.empty(); e++) {
        size_t at = g.below((uint32_t)s.size());
        switch (g.below(6)) {
          case 0: {
            const char *p = g.pick(inserts);
            s.insert(at, p[0] ? string(p) : string(1, '\0'));
            break;
          }
          // Removes up to 39 bytes; near the end of the text erase stops by itself.
          case 1: s.erase(at, g.below(40)); break;
          case 2: {
            size_t nl = s.find('\n', at);
            // Swaps the next line feed for another line end, which can also split or join pairs
            // with a CR next to it.
            if (nl != string::npos) s.replace(nl, 1, g.pick(k_eols));
            break;
          }
          // Doubles a piece of up to 199 bytes in place.
          case 3: s.insert(at, s.substr(at, g.below(200))); break;
          case 4:
            for (size_t k = at; k < s.size() && k < at + 30; k++)
              s[k] = g.chance(50) ? model::upper(s[k]) : model::lower(s[k]);
            break;
          // Cuts the text off at the chosen position, which may be its very start.
          default: s.resize(at); break;
        }
      }
      // Only the first five entries of k_formats are used here, leaving out the codes without a
      // parser.
      int fmt = g.chance(70) ? OVPLP_FMT_AUTO : k_formats[g.below(5)];
      tally.check(run_both(s, fmt), path + " (mutated " + std::to_string(r) + ")", fmt);
    }
  }
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// Detection of a null text goes through the decoder like any other, which turns a null text
// into an empty decoded text; the items of the last parse stay.
TEST_F(OvplpModel, DetectOfNullTextEmptiesTheDecodedText) {
  const string text = "#EXTM3U\nhttp://u\n";
  ASSERT_EQ(ovplp_parse(text.data(), text.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  // The length makes no difference when the text is null: detection does not refuse the call,
  // unlike parsing, which reports an invalid argument for a length above 0.
  for (size_t len : {(size_t)0, (size_t)5}) {
    EXPECT_EQ(ovplp_detect(nullptr, len), OVPLP_FMT_UNKNOWN);
    ASSERT_NE(g_ov.utf8, nullptr);
    EXPECT_EQ(g_ov.utf8_len, 0u) << "len " << len;
    // The item and the format come from the parse before the loop and must survive both calls.
    EXPECT_EQ(ovplp_item_count(), 1);
    EXPECT_EQ(ovplp_detected_format(), OVPLP_FMT_M3U);
  }
}

// The file entry points: errors leave the previous results, a readable file parses like bytes.
TEST_F(OvplpModel, FileEntryPoints) {
  const string text = "#EXTM3U\n#EXTINF:-1 tvg-id=\"x\",T\nhttp://u\n";
  ASSERT_EQ(ovplp_parse(text.data(), text.size(), OVPLP_FMT_AUTO), OVPLP_OK);
  EXPECT_EQ(ovplp_parse_file_enc(nullptr, nullptr), OVPLP_ERR_INVALID_ARG);
  EXPECT_STREQ(ovplp_last_error(), "null path");
  EXPECT_EQ(ovplp_parse_file("/nonexistent/dir/file.m3u"), OVPLP_ERR_IO);
  EXPECT_EQ(string(ovplp_last_error()), string("io: ") + strerror(ENOENT));
  // Both calls failed before there was any text to parse, so the item of the first parse is still
  // there, next to the new error text.
  EXPECT_EQ(ovplp_item_count(), 1);
  EXPECT_STREQ(ovplp_item_title(0), "T");

  char path[] = "/tmp/ovplp_model_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The lone E9 is not UTF-8, so the outcome depends on the hint: fallbacks without one, a plain
  // conversion with latin1, an error with the unknown name.
  const string latin = "#EXTM3U\n#EXTINF:-1,caf\xE9\nhttp://u\n";
  ASSERT_EQ(write(fd, latin.data(), latin.size()), (ssize_t)latin.size());
  close(fd);
  Tally tally;
  for (const char *hint : {(const char *)nullptr, "latin1", "klingon"}) {
    int e = ovplp_parse_file_enc(path, hint);
    // The file entry points take no format, so the model is run with automatic detection.
    int m = model::parse(latin.data(), latin.size(), OVPLP_FMT_AUTO, hint);
    tally.check(e != m ? "status" : diff_state(), latin, OVPLP_FMT_AUTO, hint);
  }
  unlink(path);
  EXPECT_EQ(tally.failures, 0) << tally.report();
}

// Shared primitives named by the engine's design, against the plain forms.
TEST_F(OvplpModel, PrimitivesAgree) {
  Gen g(12);
  static const char *const bits[] = {"a", "A", " ", "\t", "\v", "\f", "\r", "\n", "\xC3\xA9",
                                     ",", "\xEF\xBC\x8C", "\"", "http://", "HTTPS://", "rtsp:/",
                                     "1", ":", "z", "Z", "\xC3\x89"};
  int bad = 0;
  string first;
  for (int i = 0; i < 5000; i++) {
    string a, b;
    int na = (int)g.below(6), nb = (int)g.below(6);
    for (int k = 0; k < na; k++) a += g.pick(bits);
    for (int k = 0; k < nb; k++) b += g.pick(bits);
    // Two random strings are seldom equal, so some are made equal on purpose to test the positive
    // answer.
    if (g.chance(30)) b = a;
    auto note = [&](bool ok, const char *what) {
      if (!ok && bad++ == 0) first = string(what) + " on " + lit(a) + ", " + lit(b);
    };
    // The C functions answer with an int; comparing with 0 reduces both sides to yes or no.
    note((str_ieq(a.c_str(), b.c_str()) != 0) == model::ieq(a, b), "str_ieq");
    note((str_istart(a.c_str(), b.c_str()) != 0) == model::istart(a, b), "str_istart");
    char *t = trim_copy(a.c_str());
    note(t && model::trim(a) == t, "trim_copy");
    free(t);
    // trim_inplace works on the buffer and does not change the length of the std::string, so the
    // result is read as a C string.
    string w = a;
    trim_inplace(&w[0]);
    note(model::trim(a) == w.c_str(), "trim_inplace");
    note((url_has_scheme(a.c_str()) != 0) == model::url_has_scheme(a), "url_has_scheme");
    char *q = strip_quotes(a.c_str());
    note(q && model::strip_quotes(a) == q, "strip_quotes");
    free(q);
    model::Index ix;
    int32_t m = 0, s = 0, fr = 0;
    note((parse_msf(a.c_str(), &m, &s, &fr) != 0) == model::msf(a, ix), "parse_msf");
    note((valid_utf8(a.data(), a.size()) != 0) == model::structural_utf8(a), "valid_utf8");
    // The lines of a text, with the cursor's own NUL after the last one.
    string text = a + "\n" + b;
    // Worked out first, because the cursor below hands out lines from the same buffer.
    vector<string> want = model::split_lines(text);
    lines_t L = {&text[0], text.size(), 0};
    vector<string> got;
    while (char *line = lines_next(&L)) got.push_back(line);
    vector<string> want_c;
    // The cursor returns C strings, which end at a NUL, so the expected lines are cut in the same
    // way.
    for (const string &l : want) want_c.push_back(model::cstr(l));
    note(got == want_c, "lines_next");
  }
  // The first and last values of each class of lead and continuation bytes, with ASCII letters
  // added so that the table has the 16 entries used below.
  static const unsigned char lead[] = {0x00, 0x41, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                       0xEF, 0xF0, 0xF4, 0xF7, 0xF8, 0xFF, 0x41, 0x41};
  for (int i = 0; i < 5000; i++) {
    string a;
    int n = (int)g.below(80);
    for (int k = 0; k < n; k++) a += (char)lead[g.below(16)];
    if (((valid_utf8(a.data(), a.size()) != 0) != model::structural_utf8(a)) && bad++ == 0)
      first = "valid_utf8 on " + lit(a);
  }
  EXPECT_EQ(bad, 0) << "first: " << first;
  static const char *const names[] = {"unknown", "unknown", "auto",    "m3u", "m3u8-hls",
                                      "streaming-list", "cue", "unknown", "unknown"};
  // The table starts at code -3, hence the shift by three. Only -1 to 3 have names of their own.
  for (int f = -3; f <= 5; f++) EXPECT_STREQ(ovplp_format_name(f), names[f + 3]) << f;
  // The two extreme codes must also lead to "unknown": the step from code to table index has to
  // hold up at both ends of the range.
  EXPECT_STREQ(ovplp_format_name(INT32_MIN), "unknown");
  EXPECT_STREQ(ovplp_format_name(INT32_MAX), "unknown");
  // Null rules: two nulls are equal, null and an empty text are not, a null prefix does not match,
  // and an empty prefix matches.
  EXPECT_EQ(str_ieq(nullptr, nullptr), 1);
  EXPECT_EQ(str_ieq(nullptr, ""), 0);
  EXPECT_EQ(str_istart("abc", nullptr), 0);
  EXPECT_EQ(str_istart("abc", ""), 1);
  // A null value gives a new empty string and not null, so the result is freed like any other.
  char *empty = strip_quotes(nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);
}

}  // namespace
