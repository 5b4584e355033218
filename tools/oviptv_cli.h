// What the commands of oviptv share: the options, the loaded library and the transport tap.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "oviptv_lib.h"
#include "oviptv_probe.h"
#include "oviptv_tap.h"
#include "yyjson.h"

// Exit statuses of the tool's own (sysexits.h); 1 to 9 are the library's codes negated.
constexpr int kExitUsage = 64;       // EX_USAGE: the command line
constexpr int kExitNoInput = 66;     // EX_NOINPUT: --offline or --cacert file unusable
constexpr int kExitUnavailable = 69; // EX_UNAVAILABLE: library, transport or player missing
constexpr int kExitSoftware = 70;    // EX_SOFTWARE: an answer the tool cannot read
constexpr int kExitIo = 74;          // EX_IOERR: standard output cannot be written

struct Options {
  std::string url, lib, offline, cacert, player;
  std::vector<std::string> player_args;
  bool json = false;
  long timeout_ms = 0, connect_timeout_ms = 0;
  int max_age = -1;
  int jobs = 8;                 // check: streams probed at once
  long probe_timeout_ms = 8000; // check: for all requests of one channel together
};

struct Context {
  const Lib &lib;
  const Options &opt;
  Tap &tap;
  std::string settings; // the settings document every operation gets
  // From the libcurl module, loaded only when a command probes streams; nullptr otherwise.
  oviptv_probe_run_fn probe = nullptr;

  // Prints why `what` failed, in the tool's words where it can tell more than the library's
  // message, and returns the exit status.
  int fail(const std::string &what, const Answer &a) const;

  // The channels (or folders) of `folder`; a folder may also be named as it is displayed,
  // with "∕" for "/", when no folder has that exact id.
  Answer list_folder(const std::string &folder) const;
};

// A parsed answer of the library; root() is nullptr when it is not JSON.
struct Doc {
  yyjson_doc *doc = nullptr;
  explicit Doc(const std::string &s) : doc(yyjson_read(s.data(), s.size(), 0)) {}
  ~Doc() { yyjson_doc_free(doc); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;
  yyjson_val *root() const { return doc ? yyjson_doc_get_root(doc) : nullptr; }
};

// The string member `key` of `obj`, "" when there is none.
std::string str_of(yyjson_val *obj, const char *key);

// The entry document of the stream operation: a channel id, or an absolute URL as it is.
std::string entry_json(const std::string &id);

// Control characters of playlist text would reach the terminal as commands: shown as "?".
std::string printable(std::string_view s);

// Terminal columns taken by UTF-8 text (the library hands out valid UTF-8).
size_t display_width(std::string_view s);

// Rows of cells printed in aligned columns; cells pass through printable().
struct Table {
  std::vector<std::vector<std::string>> rows;
  std::string indent;

  void add(std::vector<std::string> row) {
    for (auto &cell : row) cell = printable(cell);
    rows.push_back(std::move(row));
  }

  std::vector<size_t> widths() const {
    std::vector<size_t> w;
    for (const auto &r : rows) {
      if (w.size() < r.size()) w.resize(r.size(), 0);
      for (size_t i = 0; i < r.size(); i++) w[i] = std::max(w[i], display_width(r[i]));
    }
    return w;
  }

  // Prints row `i` padded to `w`; the last cell is not padded.
  void print_row(size_t i, const std::vector<size_t> &w) const {
    std::string line = indent;
    const auto &r = rows[i];
    for (size_t c = 0; c < r.size(); c++) {
      line += r[c];
      if (c + 1 < r.size()) line.append(w[c] - display_width(r[c]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }

  void print() const {
    auto w = widths();
    for (size_t i = 0; i < rows.size(); i++) print_row(i, w);
  }
};

// The URL without user information, with query and fragment replaced, as the library shows it.
std::string redact_url(std::string_view url);
