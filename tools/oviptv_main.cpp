// oviptv: a command-line front end over the IPTV M3U source library.
//
// Loads the shared library with dlopen, installs a transport as its backend (libcurl, loaded
// only when the network is used, or the file given with --offline) and runs commands in order
// in one process, so a later command sees what an earlier one left in the cache
// ("validate validate stats").
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "curl_transport.h"
#include "oviptv_check.h"
#include "oviptv_cli.h"
#include "oviptv_offline.h"
#include "oviptv_play.h"
#include "ovrch.h"
#include "velmora-http.h"
#include "yyjson.h"

namespace {

// Downloads below 1 MiB received draw no progress line.
constexpr uint64_t kProgressFrom = 1u << 20;
// Minimum time between two redraws, so that small chunks do not flood the terminal.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// The library follows this many redirects; one more 3xx in a row is a loop.
constexpr int kMaxRedirects = 8;

// ---- JSON ----------------------------------------------------------------------------------

std::string text_of(yyjson_val *v) {
  // Strings come out bare and other values as their JSON text: "a" gives a, while true and 5 stay
  // true and 5.
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  size_t n = 0;
  char *s = yyjson_val_write(v, 0, &n);
  std::string out = s ? std::string(s, n) : std::string();
  free(s);
  return out;
}

std::string settings_json(const std::string &url) {
  // With no URL given, the settings stay empty and the library falls back to its own default
  // playlist.
  if (url.empty()) return "{}";
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_obj_add_strncpy(d, root, "URL", url.data(), url.size());
  char *s = yyjson_mut_write(d, 0, nullptr);
  std::string out = s ? s : "{}";
  free(s);
  yyjson_mut_doc_free(d);
  return out;
}

// ---- tables --------------------------------------------------------------------------------

bool is_wide(uint32_t c) {
  // Ranges that display_width counts as two columns, mainly East Asian scripts, fullwidth forms
  // and emoji. U+4E2D, for example, falls in 4E00 to 9FFF.
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool is_zero_width(uint32_t c) {
  // Combining marks, zero-width and direction marks, variation selectors and the byte order mark
  // add no column.
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

} // namespace

// Terminal columns taken by UTF-8 text (the library hands out valid UTF-8).
size_t display_width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, which relies on the input being valid UTF-8.
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text is shortened, so the loop below cannot read past
    // it.
    if (i + len > s.size()) len = s.size() - i;
    // The mask keeps the payload bits of the lead byte. For E4 B8 AD, len is 3 and the mask 0x0F:
    // 4, then 0x138, then 0x4E2D, which is wide and adds 2.
    uint32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; k++) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    w += is_zero_width(c) ? 0 : is_wide(c) ? 2 : 1;
    i += len;
  }
  return w;
}

namespace {

std::string or_dash(std::string s) { return s.empty() ? "-" : s; }

// ---- progress ------------------------------------------------------------------------------

struct Progress {
  bool enabled = false;
  // True while a progress line is on the screen and has to be erased.
  bool shown = false;
  // True once `start` holds the time of the current download's first chunk.
  bool started = false;
  std::chrono::steady_clock::time_point start, last;
};

std::string mib(uint64_t n) {
  // Binary units with one decimal: 1572864 bytes give "1.5 MiB".
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  return b;
}

// Progress callback of the transport. The Progress record is reset at the end of each download, so
// one record serves all requests of the run in turn.
void on_progress(void *user, uint64_t received, int64_t expected, int finished) {
  auto *p = static_cast<Progress *>(user);
  auto now = std::chrono::steady_clock::now();
  if (finished) {
    // Erases only a line that was drawn, so quiet downloads leave no escape sequences on standard
    // error.
    if (p->shown) std::fputs("\r\033[K", stderr);
    p->shown = p->started = false;
    return;
  }
  // Timing begins with the first chunk, even below the display threshold, so the rate covers all
  // received bytes but not the time to connect.
  if (!p->started) {
    p->started = true;
    p->start = now;
  }
  if (!p->enabled || received < kProgressFrom) return;
  // The first drawing is not throttled; `last` has no meaning until `shown` is set.
  if (p->shown && now - p->last < kProgressEvery) return;
  p->last = now;
  p->shown = true;
  double secs = std::chrono::duration<double>(now - p->start).count();
  std::string line = "\rdownloading " + mib(received);
  // An unknown length arrives as -1 and leaves out the total.
  if (expected > 0) line += " of " + mib(static_cast<uint64_t>(expected));
  // The test avoids dividing by zero when the very first chunk already passes the threshold. 3 MiB
  // after 2 seconds shows 1.5 MiB/s.
  if (secs > 0.0) line += " (" + mib(static_cast<uint64_t>(received / secs)) + "/s)";
  std::fprintf(stderr, "%s\033[K", line.c_str());
  std::fflush(stderr);
}

bool is_html(std::string_view content_type) {
  // Parameters are cut off before comparing: "Text/HTML ; charset=utf-8" becomes "Text/HTML",
  // which matches regardless of case. Without a semicolon, `end` is npos and the whole value is
  // kept.
  size_t end = content_type.find(';');
  std::string_view type = content_type.substr(0, end);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type.size() == 9 && strncasecmp(type.data(), "text/html", 9) == 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// The libcurl code of a transport message "curl error N: ...", or -1.
int curl_code(const std::string &msg) {
  int code = -1;
  return std::sscanf(msg.c_str(), "curl error %d:", &code) == 1 ? code : -1;
}

bool stdout_failed() {
  // Clearing errno keeps write_error from naming an unrelated earlier failure.
  errno = 0;
  // Flushing brings out errors that buffering would hide, such as a full disk; ferror also catches
  // one from an earlier printf.
  return std::fflush(stdout) != 0 || std::ferror(stdout);
}

// Call it right after stdout_failed, whose errno it turns into the message.
int write_error() {
  std::fprintf(stderr, "oviptv: write error: %s\n",
               errno ? std::strerror(errno) : "standard output cannot be written");
  return kExitIo;
}

// A --cacert file must be readable and hold at least one PEM certificate; libcurl would only
// say so at the first https request, with an error of its own.
bool cacert_usable(const std::string &path, std::string &err) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return err = path + ": " + std::strerror(errno), false;
  std::string text;
  char buf[4096];
  size_t n;
  // Reading stops once 16 MiB are held, so a file without an end, such as a device, cannot use up
  // memory.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (size_t{16} << 20))
    text.append(buf, n);
  bool bad = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  std::fclose(f);
  if (bad) return err = path + ": " + std::strerror(e), false;
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return err = path + ": no PEM certificate in it", false;
  return true;
}

} // namespace

std::string str_of(yyjson_val *obj, const char *key) {
  // yyjson accepts a null object or a missing key and returns null, so callers can pass the result
  // of a failed lookup straight in.
  yyjson_val *v = yyjson_obj_get(obj, key);
  // Using the stored length keeps text after an embedded NUL.
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

std::string entry_json(const std::string &id) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  // An absolute URL is played as it is; anything else is a channel id.
  const char *key = id.find("://") != std::string::npos ? "stream_url" : "id";
  // The id is written through the JSON library, so quotes and backslashes in it are escaped rather
  // than breaking the document.
  yyjson_mut_obj_add_strncpy(d, root, key, id.data(), id.size());
  char *s = yyjson_mut_write(d, 0, nullptr);
  std::string out = s ? s : "{}";
  free(s);
  yyjson_mut_doc_free(d);
  return out;
}

// Playlist text is untrusted: control characters (C0, DEL, C1) would reach the terminal as
// commands, so they are shown as "?".
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The byte after the current one, or 0 at the end, which never falls in the range tested
    // below.
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (b < 0x20 || b == 0x7F) {
      out += '?';
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += '?';
      i++;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}


std::string redact_url(std::string_view url) {
  std::string out;
  size_t colon = url.find("://");
  size_t rest = 0;
  if (colon != std::string_view::npos && colon > 0 &&
      url.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    size_t a = colon + 3;
    size_t end = url.find_first_of("/?#", a);
    if (end == std::string_view::npos) end = url.size();
    // The last "@" ends the user information, so a password that itself contains "@" is dropped
    // whole.
    size_t at = url.substr(a, end - a).rfind('@');
    out.append(url.substr(0, a));
    out.append(url.substr(at == std::string_view::npos ? a : a + at + 1, end - a -
                          (at == std::string_view::npos ? 0 : at + 1)));
    rest = end;
  }
  // The search starts behind the authority and finds whichever of "?" and "#" comes first;
  // everything from there on is replaced.
  size_t cut = url.find_first_of("?#", rest);
  out.append(url.substr(rest, cut == std::string_view::npos ? url.npos : cut - rest));
  if (cut != std::string_view::npos) out += "?<redacted>";
  return out;
}

// Combines the library's code with what the tap recorded about the transport. The specific cases
// come first, and the library's own message is the fallback. Text that comes from the server or
// playlist passes through printable before it reaches the terminal.
int Context::fail(const std::string &what, const Answer &a) const {
  const TapRecord &r = tap.rec;
  std::string shown = printable(redact_url(r.chain_url));
  // A successful HTTP status with an HTML body points to a login or error page, which a bare parse
  // error would not reveal.
  if (a.rc == OVRCH_E_PROTOCOL && r.status >= 200 && r.status < 300 && is_html(r.content_type)) {
    std::fprintf(stderr, "oviptv: the server sent an HTML page, not a playlist: %s\n",
                 shown.c_str());
    // Library codes are negative, so negating one gives the exit status: -5 becomes 5.
    return -a.rc;
  }
  // Eight redirects in a row are still followed, so a final 3xx counts as a loop from the ninth
  // on. Other protocol errors that end on a 3xx fall through to the general message.
  if (a.rc == OVRCH_E_PROTOCOL && r.status >= 300 && r.status < 400 &&
      r.redirects_in_row > kMaxRedirects) {
    std::fprintf(stderr, "oviptv: too many redirects: %s\n", shown.c_str());
    return -a.rc;
  }
  if (a.rc == OVRCH_E_NETWORK && r.failed) {
    if (starts_with(r.failure, "unsupported Content-Encoding: ")) {
      std::fprintf(stderr, "oviptv: %s\n", printable(r.failure).c_str());
      return -a.rc;
    }
    // A message without a curl code gives -1, which matches neither case below.
    int code = curl_code(r.failure);
    // Only the URL the user typed is bad input; a bad redirect target is the server's fault.
    if (code == 3 && r.url == r.chain_url && r.redirects_in_row == 0) {
      std::fprintf(stderr, "oviptv: %s: malformed URL: %s\n", printable(what).c_str(),
                   printable(a.error).c_str());
      return -OVRCH_E_CONFIG;
    }
    // Code 77 is libcurl's report of an unusable CA file. Without --cacert the system's file is at
    // fault, and the general message applies.
    if (code == 77 && !opt.cacert.empty()) {
      std::fprintf(stderr, "oviptv: --cacert: %s: not a usable file of certificates (%s)\n",
                   printable(opt.cacert).c_str(), printable(a.error).c_str());
      return kExitNoInput;
    }
  }
  std::fprintf(stderr, "oviptv: %s: %s\n", printable(what).c_str(), printable(a.error).c_str());
  return -a.rc;
}

// Tries the text as an id first and consults the displayed names only after "not found", so an
// exact id wins over a folder displayed under the same text.
Answer Context::list_folder(const std::string &folder) const {
  Answer a = lib_list(lib, settings, folder);
  if (a.rc != OVRCH_E_NOTFOUND || folder.empty()) return a;
  Answer root = lib_list(lib, settings, "");
  // If this listing failed, its text is empty, the document has no root and the loop does not run.
  Doc d(root.text);
  std::string_view want(folder);
  // Displayed names are compared without a leading slash, so "/News" looks for "News".
  if (!want.empty() && want[0] == '/') want.remove_prefix(1);
  size_t idx, max;
  yyjson_val *e;
  yyjson_arr_foreach(d.root(), idx, max, e) {
    if (yyjson_get_bool(yyjson_obj_get(e, "folder")) && str_of(e, "name") == want)
      return lib_list(lib, settings, str_of(e, "id"));
  }
  // No name matched: the first answer is returned, so the error speaks of the folder as it was
  // typed.
  return a;
}

namespace {

// ---- commands ------------------------------------------------------------------------------

struct Runner {
  // Each command method below returns an exit status, 0 on success, and prints its own errors.
  // With --json the answer is passed on as text before any parsing, so its bytes stay as the
  // library wrote them.
  const Context &cx;

  static int unreadable(const std::string &what) {
    std::fprintf(stderr, "oviptv: %s: the library's answer is not the expected JSON\n",
                 what.c_str());
    return kExitSoftware;
  }

  // The cell count must match the layout of the caller: four columns under the heading row of
  // list_cmd, three in tree.
  static void add_channel_row(Table &t, yyjson_val *c, bool with_tvg) {
    std::vector<std::string> row{str_of(c, "id"), str_of(c, "name")};
    if (with_tvg) row.push_back(or_dash(str_of(c, "tvg_id")));
    row.push_back(str_of(c, "stream_url"));
    t.add(std::move(row));
  }

  int validate() const {
    Answer a = lib_validate(cx.lib, cx.settings);
    if (a.rc != OVRCH_OK) return cx.fail("validate", a);
    if (cx.opt.json) return std::printf("%s\n", a.text.c_str()), 0;
    Doc d(a.text);
    if (!yyjson_is_obj(d.root())) return unreadable("validate");
    std::printf("playlist is valid; settings as completed by the library:\n");
    Table t;
    t.indent = "  ";
    size_t idx, max;
    yyjson_val *k, *v;
    // Each member becomes a row of key and value; a nested value appears as compact JSON in one
    // cell.
    yyjson_obj_foreach(d.root(), idx, max, k, v) t.add({text_of(k), text_of(v)});
    t.print();
    return 0;
  }

  int list_cmd(const std::string &folder) const {
    std::string what = folder.empty() ? "list" : "list " + folder;
    Answer a = cx.list_folder(folder);
    if (a.rc != OVRCH_OK) return cx.fail(what, a);
    if (cx.opt.json) return std::printf("%s\n", a.text.c_str()), 0;
    Doc d(a.text);
    yyjson_val *arr = d.root();
    if (!yyjson_is_arr(arr)) return unreadable(what);
    // Handled before the first entry is examined, since an empty array has none to choose the
    // layout from.
    if (yyjson_arr_size(arr) == 0) return std::printf("(empty)\n"), 0;
    Table t;
    // The first entry decides the layout for the whole listing, folders or channels.
    bool folders = yyjson_get_bool(yyjson_obj_get(yyjson_arr_get_first(arr), "folder"));
    if (folders) t.add({"FOLDER", "CHANNELS"});
    else t.add({"ID", "NAME", "TVG-ID", "STREAM URL"});
    size_t idx, max;
    yyjson_val *e;
    yyjson_arr_foreach(arr, idx, max, e) {
      if (folders)
        t.add({str_of(e, "id"), std::to_string(yyjson_get_sint(yyjson_obj_get(e, "count")))});
      else add_channel_row(t, e, true);
    }
    t.print();
    return 0;
  }

  // Collects everything first and prints at the end, so a folder that fails leaves an error
  // message but no partial tree on standard output.
  int tree() const {
    Answer root = lib_list(cx.lib, cx.settings, "");
    if (root.rc != OVRCH_OK) return cx.fail("tree", root);
    Doc d(root.text);
    yyjson_val *arr = d.root();
    if (!yyjson_is_arr(arr)) return unreadable("tree");
    // On an empty playlist there is no first entry, so `grouped` is false and the output is the
    // heading "/ (0)".
    bool grouped = yyjson_get_bool(yyjson_obj_get(yyjson_arr_get_first(arr), "folder"));

    // One table for all channels keeps the columns aligned across folders; the folder
    // headings are printed between its rows.
    Table t;
    t.indent = "  ";
    std::vector<std::pair<size_t, std::string>> headings;
    std::vector<std::string> json_parts;
    size_t nfolders = 0, nchannels = 0;
    // Records the row number at which a level begins, then appends its channels. Two folders with
    // 2 and 3 channels get headings at rows 0 and 2.
    auto add_level = [&](yyjson_val *channels, const std::string &heading) {
      headings.emplace_back(t.rows.size(), heading);
      size_t idx, max;
      yyjson_val *c;
      yyjson_arr_foreach(channels, idx, max, c) {
        add_channel_row(t, c, false);
        nchannels++;
      }
    };
    std::vector<std::unique_ptr<Doc>> keep;
    int rc = 0;
    if (!grouped) {
      add_level(arr, "/ (" + std::to_string(yyjson_arr_size(arr)) + ")");
      if (cx.opt.json) json_parts.push_back(root.text);
    } else {
      size_t idx, max;
      yyjson_val *f;
      yyjson_arr_foreach(arr, idx, max, f) {
        std::string id = str_of(f, "id");
        Answer a = lib_list(cx.lib, cx.settings, id);
        if (a.rc != OVRCH_OK) {
          rc = cx.fail("tree " + id, a);
          break;
        }
        // The raw answer is enough for JSON output, so parsing, counting and table rows are
        // skipped.
        if (cx.opt.json) {
          json_parts.push_back(a.text);
          continue;
        }
        keep.push_back(std::make_unique<Doc>(a.text));
        Doc *fd = keep.back().get();
        if (!yyjson_is_arr(fd->root())) {
          rc = unreadable("tree " + id);
          break;
        }
        nfolders++;
        add_level(fd->root(), id + " (" + std::to_string(yyjson_arr_size(fd->root())) + ")");
      }
    }
    if (rc == 0 && cx.opt.json) {
      // The root answer, then each folder's answer, one document a line.
      if (grouped) std::printf("%s\n", root.text.c_str());
      for (const auto &p : json_parts) std::printf("%s\n", p.c_str());
    } else if (rc == 0) {
      // Widths are measured over all folders at once, before the first row is printed.
      auto w = t.widths();
      size_t h = 0;
      // Runs one step past the last row, so the heading of an empty last folder is printed too.
      for (size_t i = 0; i <= t.rows.size(); i++) {
        // A loop rather than a single test, because empty folders share a row number: with sizes
        // 0, 0 and 2, all three headings stand at row 0.
        while (h < headings.size() && headings[h].first == i)
          std::printf("%s\n", printable(headings[h++].second).c_str());
        if (i < t.rows.size()) t.print_row(i, w);
      }
      std::printf("%zu folder%s, %zu channel%s\n", nfolders, nfolders == 1 ? "" : "s", nchannels,
                  nchannels == 1 ? "" : "s");
    }
    return rc;
  }

  int stream(const std::string &id) const {
    // Accepts an absolute URL as well as a channel id; entry_json picks the matching key.
    std::string entry = entry_json(id);
    Answer a = lib_stream(cx.lib, cx.settings, entry);
    if (a.rc != OVRCH_OK) return cx.fail("stream " + id, a);
    if (cx.opt.json) return std::printf("%s\n", a.text.c_str()), 0;
    Doc d(a.text);
    if (!yyjson_is_obj(d.root())) return unreadable("stream " + id);
    Table t;
    t.add({"URL", str_of(d.root(), "url")});
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_val *headers = yyjson_obj_get(d.root(), "headers");
    // Headers are optional; without an object the table has just the URL row.
    if (yyjson_is_obj(headers)) {
      yyjson_obj_foreach(headers, idx, max, k, v) t.add({text_of(k), text_of(v)});
    }
    t.print();
    return 0;
  }

  int stats() const {
    // Copied at once, so the text no longer depends on the library's own storage.
    std::string s = cx.lib.stats_json();
    if (cx.opt.json) return std::printf("%s\n", s.c_str()), 0;
    Doc d(s);
    if (!yyjson_is_obj(d.root())) return unreadable("stats");
    Table t;
    size_t i1, m1, i2, m2;
    yyjson_val *k1, *v1, *k2, *v2;
    yyjson_obj_foreach(d.root(), i1, m1, k1, v1) {
      // Plain members become one row. An object is flattened by one level, so member "b" of "a" is
      // shown as "a.b"; anything deeper stays JSON text.
      if (!yyjson_is_obj(v1)) {
        t.add({text_of(k1), text_of(v1)});
        continue;
      }
      yyjson_obj_foreach(v1, i2, m2, k2, v2) t.add({text_of(k1) + "." + text_of(k2), text_of(v2)});
    }
    t.print();
    return 0;
  }

  // Resolves the channel, checks its URL, finds a player and then runs it, in that order, so a
  // refused URL is reported whether or not a player is installed.
  int play(const std::string &id) const {
    std::string what = "play " + id;
    Answer a = lib_stream(cx.lib, cx.settings, entry_json(id));
    if (a.rc != OVRCH_OK) return cx.fail(what, a);
    Doc d(a.text);
    if (!yyjson_is_obj(d.root())) return unreadable(what);
    std::string url = str_of(d.root(), "url");
    yyjson_val *headers = yyjson_obj_get(d.root(), "headers");
    // The URL may come from the playlist, so its scheme is checked before it becomes an argument
    // of another program.
    if (!is_stream_url(url)) {
      std::fprintf(stderr,
                   "oviptv: %s: %s is not a network stream (http, https, rtmp, rtmps, rtsp, "
                   "rtp, udp, mms, srt); it is not handed to a player\n",
                   printable(what).c_str(), printable(url).c_str());
      // A URL typed by the user is bad input; one from the playlist makes the channel unusable.
      return id.find("://") != std::string::npos ? -OVRCH_E_CONFIG : -OVRCH_E_PROTOCOL;
    }
    const Player *chosen = nullptr;
    std::string path;
    for (const Player &p : players()) {
      // With --player the other names are skipped, so there is no fallback to a different player.
      if (!cx.opt.player.empty() && cx.opt.player != p.name) continue;
      // Candidates are tried in the order of players(), and the first one found on PATH is used.
      path = find_on_path(p.name);
      if (!path.empty()) {
        chosen = &p;
        break;
      }
    }
    if (!chosen) {
      std::fprintf(stderr, "oviptv: %s: %s found on PATH\n", printable(what).c_str(),
                   cx.opt.player.empty() ? "none of mpv, vlc, ffplay"
                                         : (cx.opt.player + " not").c_str());
      return kExitUnavailable;
    }
    auto argv = player_argv(*chosen, url, str_of(headers, "User-Agent"),
                            str_of(headers, "Referer"), cx.opt.player_args);
    // Flushed before the player starts, so the output of earlier commands appears ahead of the
    // player's own.
    if (stdout_failed()) return write_error();
    std::string err;
    int st = run_player(path, argv, err);
    // A negative value means the player could not be run, with the reason in `err`. Other values
    // are its exit status, and a nonzero one ends the command sequence in main.
    if (st < 0) {
      std::fprintf(stderr, "oviptv: %s: %s\n", printable(what).c_str(), err.c_str());
      return kExitUnavailable;
    }
    return st;
  }
};

// ---- the command line ----------------------------------------------------------------------

enum class Arg { none, optional, required };

// One row of the command table, which drives both parsing and running: `arg` tells parse_args
// whether to take a following word, and `run` receives that word or "".
struct CommandSpec {
  const char *name;
  Arg arg;
  const char *missing; // the usage error when a required argument is missing
  int (*run)(const Runner &r, const std::string &arg);
};

// The lambdas capture nothing, so they convert to plain function pointers. A new command needs an
// entry here and a line in print_usage.
const CommandSpec kCommands[] = {
    {"validate", Arg::none, nullptr, [](const Runner &r, const std::string &) {
       return r.validate();
     }},
    {"list", Arg::optional, nullptr, [](const Runner &r, const std::string &a) {
       return r.list_cmd(a);
     }},
    {"tree", Arg::none, nullptr, [](const Runner &r, const std::string &) { return r.tree(); }},
    {"stream", Arg::required, "stream needs a channel ID",
     [](const Runner &r, const std::string &a) { return r.stream(a); }},
    {"stats", Arg::none, nullptr, [](const Runner &r, const std::string &) { return r.stats(); }},
    {"play", Arg::required, "play needs a channel ID",
     [](const Runner &r, const std::string &a) { return r.play(a); }},
    {"check", Arg::optional, nullptr,
     [](const Runner &r, const std::string &a) { return check_command(r.cx, a, r.cx.probe); }},
};

// Returns a pointer into the static table, or nullptr. parse_args also uses it to tell an optional
// argument from the next command.
const CommandSpec *command_named(std::string_view s) {
  for (const CommandSpec &c : kCommands)
    if (s == c.name) return &c;
  return nullptr;
}

struct Command {
  const CommandSpec *spec;
  std::string arg;
};

int usage_error(const std::string &msg) {
  std::fprintf(stderr, "oviptv: %s\n(oviptv --help shows the usage)\n", msg.c_str());
  return kExitUsage;
}

// Accepts a whole decimal number within lo and hi. Empty text leaves `end` at the start, "5x"
// leaves it on the "x", and a value too large for long sets errno; each returns false with `out`
// unchanged.
bool parse_long(const std::string &s, long lo, long hi, long &out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

int set_ms(long &field, const std::string &name, const std::string &v) {
  // The upper limit is 24 hours in milliseconds: 24 * 3600 * 1000. Zero is refused, because in the
  // options it stands for no limit given.
  if (!parse_long(v, 1, 86400000L, field))
    return usage_error(name + " takes a number of milliseconds from 1 to 86400000");
  return 0;
}

int set_count(long &field, const std::string &name, const std::string &v, long hi) {
  if (!parse_long(v, 1, hi, field))
    return usage_error(name + " takes a number from 1 to " + std::to_string(hi));
  return 0;
}

// One row of the option table. parse_args separates name from value, and `set` checks the value
// and stores it.
struct OptionSpec {
  const char *name;
  bool takes_value;
  int (*set)(Options &o, const std::string &value); // 0, or the exit status of a usage error
};

// The flag setters use the comma operator to assign and return 0 in one expression. When an option
// is repeated, its later value replaces the earlier one.
const OptionSpec kOptions[] = {
    {"--json", false, [](Options &o, const std::string &) { return o.json = true, 0; }},
    {"--url", true, [](Options &o, const std::string &v) { return o.url = v, 0; }},
    {"--lib", true, [](Options &o, const std::string &v) { return o.lib = v, 0; }},
    {"--offline", true, [](Options &o, const std::string &v) { return o.offline = v, 0; }},
    {"--cacert", true, [](Options &o, const std::string &v) { return o.cacert = v, 0; }},
    {"--timeout-ms", true,
     [](Options &o, const std::string &v) { return set_ms(o.timeout_ms, "--timeout-ms", v); }},
    {"--connect-timeout-ms", true,
     [](Options &o, const std::string &v) {
       return set_ms(o.connect_timeout_ms, "--connect-timeout-ms", v);
     }},
    {"--max-age", true,
     [](Options &o, const std::string &v) {
       long n = 0;
       // The upper bound is the largest 32-bit int, so the cast below loses nothing. 0 is a valid
       // age; the default -1 means the option was not given.
       if (!parse_long(v, 0, 2147483647L, n))
         return usage_error("--max-age takes a number of seconds, 0 or more");
       o.max_age = static_cast<int>(n);
       return 0;
     }},
    {"--jobs", true,
     [](Options &o, const std::string &v) {
       // Parsed as a long because the shared helper works on longs; the limit of 256 makes the
       // narrowing to int exact.
       long n = 0;
       // More probes at once than this only exhaust descriptors and the servers' patience.
       if (int rc = set_count(n, "--jobs", v, 256)) return rc;
       o.jobs = static_cast<int>(n);
       return 0;
     }},
    {"--probe-timeout-ms", true,
     [](Options &o, const std::string &v) {
       return set_ms(o.probe_timeout_ms, "--probe-timeout-ms", v);
     }},
    {"--player", true,
     [](Options &o, const std::string &v) {
       // An unknown name fails here as a usage error, before the library is loaded or a playlist
       // fetched.
       if (!player_named(v)) return usage_error("--player takes mpv, vlc or ffplay");
       return o.player = v, 0;
     }},
    {"--player-args", true,
     [](Options &o, const std::string &v) {
       std::string err;
       if (!split_words(v, o.player_args, err))
         return usage_error("--player-args: " + err);
       return 0;
     }},
};

enum class Parsed { run, help, version };

// Returns 0 with what to do in `what`, or the exit status of a usage error.
int parse_args(int argc, char **argv, Options &o, std::vector<Command> &cmds, Parsed &what) {
  // Options may stand anywhere between the commands, so the first pass handles them and gathers
  // the other words, and the second pass groups those words into commands.
  std::vector<std::string> words;
  bool options_end = false;
  what = Parsed::run;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An empty argument counts as a word, which also keeps a[0] from being examined on it. After
    // "--" every argument is a word, even with a leading dash.
    if (options_end || a.empty() || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // Help ends parsing at once, so later arguments go unchecked. --version keeps scanning, so a
    // bad option after it is still an error and a later --help takes over.
    if (a == "-h" || a == "--help") {
      what = Parsed::help;
      return 0;
    }
    if (a == "--version") {
      what = Parsed::version;
      continue;
    }
    size_t eq = a.find('=');
    // Without "=", `eq` is npos and the whole argument is the name.
    std::string name = a.substr(0, eq);
    const OptionSpec *spec = nullptr;
    for (const OptionSpec &s : kOptions)
      if (name == s.name) spec = &s;
    if (!spec) return usage_error("unknown option " + a);
    std::string value;
    if (eq != std::string::npos) {
      if (!spec->takes_value) return usage_error(name + " takes no value");
      value = a.substr(eq + 1);
    } else if (spec->takes_value) {
      if (i + 1 >= argc) return usage_error(name + " needs a value");
      // The next argument is taken as it is, even with a leading dash, so "--player-args
      // --mute=yes" works.
      value = argv[++i];
    }
    if (int rc = spec->set(o, value)) return rc;
  }
  for (size_t i = 0; i < words.size(); i++) {
    Command c{command_named(words[i]), {}};
    if (!c.spec) return usage_error("unknown command \"" + words[i] + "\"");
    // A required argument takes the next word even when it is spelt like a command.
    if (c.spec->arg == Arg::required) {
      if (i + 1 >= words.size()) return usage_error(c.spec->missing);
      // Advancing the index uses up the argument. "validate list News stats" gives three commands:
      // "News" is no command and goes to list, while "stats" is one and starts its own entry.
      c.arg = words[++i];
    } else if (c.spec->arg == Arg::optional && i + 1 < words.size() &&
               !command_named(words[i + 1])) {
      c.arg = words[++i];
    }
    cmds.push_back(c);
  }
  // --version needs no command, so this applies to a normal run alone.
  if (cmds.empty() && what == Parsed::run) return usage_error("no command given");
  return 0;
}

void print_usage(const std::string &default_url) {
  // The whole text is one printf format with a single %s for the default URL; a literal percent
  // sign added to it must be written as %%.
  std::printf(
      "usage: oviptv [OPTIONS] COMMAND [ARG] [COMMAND [ARG]...]\n"
      "\n"
      "Commands run in order in one process and share the library's cache:\n"
      "  validate        fetch the playlist afresh and show the completed settings\n"
      "  list [FOLDER]   the folders, or the channels of FOLDER (\"/News\" or \"News\")\n"
      "  tree            every folder with its channel count and its channels\n"
      "  stream ID       the URL to play for channel ID, with the headers to send\n"
      "                  (ID is the 16-digit id from list or tree)\n"
      "  play ID         start a player (mpv, vlc or ffplay, the first on PATH) on channel ID\n"
      "                  with the headers the playlist asks for; exits with its status\n"
      "  stats           the library's cache and HTTP statistics so far\n"
      "  check [FOLDER]  probe the stream of every channel (of FOLDER) and tell which answer:\n"
      "                  alive, dead, timeout, or unchecked (not http or https)\n"
      "A FOLDER that is spelt like a command is written with its leading \"/\".\n"
      "\n"
      "Options:\n"
      "  --url URL               playlist URL (default: %s)\n"
      "  --json                  print the library's JSON answers unchanged\n"
      "  --lib PATH              the library to load (default: next to this program, then\n"
      "                          the installed plug-in)\n"
      "  --offline FILE          serve FILE as the playlist, without a network\n"
      "  --cacert FILE           trust the certificate authorities in FILE (PEM) for https\n"
      "  --timeout-ms N          cap every request's overall time limit at N ms\n"
      "  --connect-timeout-ms N  cap every request's connection time limit at N ms\n"
      "  --max-age SECONDS       how long a fetched playlist is served from the cache\n"
      "  --jobs N                check: streams probed at once (default 8)\n"
      "  --probe-timeout-ms N    check: time allowed for one channel (default 8000)\n"
      "  --player NAME           play with mpv, vlc or ffplay\n"
      "  --player-args \"ARGS\"    more arguments for the player, split into words like a\n"
      "                          shell does (quotes, backslashes), never run by one\n"
      "  -h, --help              this text\n"
      "  --version               versions of the tool and the library\n"
      "\n"
      "Examples:\n"
      "  oviptv list                                   the folders of the default playlist\n"
      "  oviptv --url https://example.com/tv.m3u tree   every channel of a playlist\n"
      "  oviptv --offline tv.m3u play 1f63ab263f49f060 --player mpv --player-args \"--mute=yes\"\n"
      "\n"
      "Exit status: 0 on success; 1 to 9 for the library's status codes -1 to -9\n"
      "(1 access refused, 2 not found, 3 rate limited, 4 network, 5 unusable playlist,\n"
      "6 not supported, 8 bad input, a malformed URL included, 9 buffer); 64 usage,\n"
      "66 --offline or --cacert file unreadable or empty, 69 library, transport or player\n"
      "not available, 70 unreadable answer, 74 standard output not writable;\n"
      "20 check found a channel dead or timed out.\n"
      "play exits with the player's own status (128 + N when signal N ended it).\n",
      default_url.empty() ? "the library's built-in playlist" : default_url.c_str());
}

// ---- transports ----------------------------------------------------------------------------

// libcurl and what it pulls in are loaded only when the network is used.
struct CurlModule {
  // The pointers stay null until load_curl fills them. Their types must agree with the C
  // declarations of the module, since dlsym checks nothing.
  void *handle = nullptr;
  int (*init)(curl_transport *, const curl_transport_options *, char **) = nullptr;
  void (*cleanup)(curl_transport *) = nullptr;
  const velmora_http *(*http)(curl_transport *) = nullptr;
  oviptv_probe_run_fn probe = nullptr;
};

// Looks beside the program, then in the module directory there. The first file that exists
// decides: if it cannot be loaded or lacks a symbol, the second place is not tried and `err` tells
// why.
bool load_curl(CurlModule &m, std::string &err) {
  std::string dir = self_dir();
  for (std::string path : {dir + "/" OVIPTV_CURL_MODULE, dir + "/" OVIPTV_CURL_MODULE_DIR
                                                             "/" OVIPTV_CURL_MODULE}) {
    // A missing file is no error yet; the message after the loop covers the case where both are
    // missing.
    if (access(path.c_str(), F_OK) != 0) continue;
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
      const char *e = dlerror();
      err = e ? e : path + ": cannot be loaded";
      return false;
    }
    m.init = reinterpret_cast<decltype(m.init)>(dlsym(m.handle, "curl_transport_init"));
    m.cleanup = reinterpret_cast<decltype(m.cleanup)>(dlsym(m.handle, "curl_transport_cleanup"));
    m.http = reinterpret_cast<decltype(m.http)>(dlsym(m.handle, "curl_transport_http"));
    m.probe = reinterpret_cast<decltype(m.probe)>(dlsym(m.handle, "oviptv_probe_run"));
    // All four entry points are required, even for a run that does not probe, so later code can
    // call them without testing each.
    if (m.init && m.cleanup && m.http && m.probe) return true;
    err = path + ": not the libcurl transport of oviptv";
    return false;
  }
  err = OVIPTV_CURL_MODULE " not found next to oviptv or in " + dir + "/" OVIPTV_CURL_MODULE_DIR;
  return false;
}

} // namespace

// Sets up in a fixed order: options, library, files and transport, tap, backend, then the
// commands. Each failing step returns its own exit status before a command has run.
int main(int argc, char **argv) {
  Options opt;
  std::vector<Command> cmds;
  Parsed what = Parsed::run;
  if (int rc = parse_args(argc, argv, opt, cmds, what)) return rc;

  Lib lib;
  std::string err;
  // Loaded before help is handled, because the help text shows the library's default URL. If
  // loading fails, help is still printed, with a general phrase in its place.
  bool loaded = load_lib(opt.lib, lib, err);
  if (what == Parsed::help) {
    // The lookup leaves an entry in the cache, which does no harm here because the program ends
    // without running a command.
    print_usage(loaded ? lib_default_url(lib) : std::string());
    return stdout_failed() ? write_error() : 0;
  }
  if (!loaded) {
    std::fprintf(stderr, "oviptv: cannot load the library: %s\n", err.c_str());
    return kExitUnavailable;
  }
  if (what == Parsed::version) {
    std::printf("oviptv %s (library %s)\n", OVIPTV_TOOL_VERSION, lib.version());
    return stdout_failed() ? write_error() : 0;
  }
  // A negative value means the option was absent, and the library keeps its own setting.
  if (opt.max_age >= 0) lib.cache_set_max_age(opt.max_age);

  Progress progress;
  progress.enabled = isatty(STDERR_FILENO) == 1;
  OfflineFile file;
  CurlModule curl;
  // Holds nothing usable until init succeeds; have_transport records that, so cleanup is not run
  // on an unset record.
  curl_transport transport;
  bool have_transport = false;
  Tap tap;
  std::string url = opt.url;
  // check reaches the streams over the network even when the playlist comes from a file.
  bool probes = std::any_of(cmds.begin(), cmds.end(), [](const Command &c) {
    return std::string_view(c.spec->name) == "check";
  });

  // Read before the network setup, so an unusable file is reported ahead of any libcurl problem.
  if (!opt.offline.empty() && !offline_load(opt.offline, file, err)) {
    std::fprintf(stderr, "oviptv: --offline: %s\n", err.c_str());
    return kExitNoInput;
  }
  // A purely offline run skips this block, so it works without the libcurl module and ignores
  // --cacert.
  if (opt.offline.empty() || probes) {
    if (!opt.cacert.empty() && !cacert_usable(opt.cacert, err)) {
      std::fprintf(stderr, "oviptv: --cacert: %s\n", err.c_str());
      return kExitNoInput;
    }
    if (!load_curl(curl, err)) {
      std::fprintf(stderr, "oviptv: cannot load the libcurl transport: %s\n", err.c_str());
      return kExitUnavailable;
    }
  }
  if (!opt.offline.empty()) {
    // Without --url a name is made from the file. The same URL goes to offline_serve and into the
    // settings, so what the library asks for matches what is served.
    if (url.empty()) url = offline_url(opt.offline);
    offline_serve(file, url);
    // The tap stands between library and transport in both branches, which gives Context::fail a
    // record to consult either way.
    tap_init(tap, &file.http);
  } else {
    curl_transport_options to{};
    to.cacert = opt.cacert.empty() ? nullptr : opt.cacert.c_str();
    // 0, the default, sets no cap; the transport applies a limit for values above 0.
    to.max_timeout_ms = opt.timeout_ms;
    to.max_connect_timeout_ms = opt.connect_timeout_ms;
    to.progress = on_progress;
    to.progress_user = &progress;
    char *terr = nullptr;
    if (curl.init(&transport, &to, &terr) != 0) {
      std::fprintf(stderr, "oviptv: %s\n", terr ? terr : "cannot set up libcurl");
      // On failure the message belongs to the caller. free accepts null, so the fallback text
      // needs no separate path.
      free(terr);
      return kExitUnavailable;
    }
    have_transport = true;
    tap_init(tap, curl.http(&transport));
  }
  // Has to precede the first command, since the commands fetch through this backend.
  lib.set_io(&tap.io);

  // curl.probe is null when the module was not loaded. The check command gets a real pointer,
  // because its presence in the list forces the load above.
  Context cx{lib, opt, tap, settings_json(url), curl.probe};
  Runner r{cx};
  int rc = 0;
  for (const Command &c : cmds) {
    // Starts each command with an empty record, so a failure is not explained by responses an
    // earlier command received.
    tap.rec = TapRecord{};
    rc = c.spec->run(r, c.arg);
    // Checked after each command. A write error replaces the command's own status, since its
    // output did not arrive in full.
    if (stdout_failed()) rc = write_error();
    // The first failure ends the sequence and becomes the exit status; the remaining commands do
    // not run.
    if (rc != 0) break;
  }
  // The library lets go of the backend before the transport is released; in the other order it
  // would still hold pointers into a record already cleaned up.
  lib.set_io(nullptr);
  if (have_transport) curl.cleanup(&transport);
  return rc;
}
