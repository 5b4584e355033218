/*
 * Turns a playlist listing into one probed verdict per channel and reports the result.
 * check_command runs the stages in order: a Collector lists and resolves channels, an array of
 * targets borrows their strings, the supplied probe reports through on_done, and a printer renders
 * the filled records. Targets and callback share one index into the channel vector, so that vector
 * must keep its size and strings from building the targets until the probe returns. A failure
 * while collecting ends the run before anything is probed.
 */
#include "oviptv_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "ovrch.h"
#include "yyjson.h"

namespace {

// Indexed by the numeric verdict, in the same order as the four counters of print_table; a
// reordering must change both.
const char *const kVerdicts[] = {"alive", "dead", "timeout", "unchecked"};

// The initial values describe a channel without a probe result: it prints as "-", "-" and
// unchecked.
struct Channel {
  std::string id, name, url, user_agent, referer;
  int verdict = OVIPTV_PROBE_UNCHECKED;
  long status = 0;   // 0: no HTTP answer
  long time_ms = -1; // -1: not probed
  std::string detail;
};

int unreadable(const std::string &what) {
  std::fprintf(stderr, "oviptv: %s: the library's answer is not the expected JSON\n",
               printable(what).c_str());
  return kExitSoftware;
}

// Gathers channels in listing order and stops at the first failure, returning its exit status.
struct Collector {
  const Context &cx;
  std::string what;
  std::vector<Channel> channels;
  std::unordered_set<std::string> seen; // a channel listed twice is probed once

  // Adds the channels of one listing; folders in it are listed in turn when `descend`.
  int take(const Answer &a, bool descend) {
    if (a.rc != OVRCH_OK) return cx.fail(what, a);
    Doc d(a.text);
    if (!yyjson_is_arr(d.root())) return unreadable(what);
    size_t idx, max;
    yyjson_val *e;
    yyjson_arr_foreach(d.root(), idx, max, e) {
      int rc = 0;
      std::string id = str_of(e, "id");
      if (yyjson_get_bool(yyjson_obj_get(e, "folder"))) {
        // The nested call passes false, so descent ends after one level and a folder inside a
        // folder adds nothing.
        if (descend) rc = take(lib_list(cx.lib, cx.settings, id), false);
      } else if (seen.insert(id).second) {
        rc = add(id, str_of(e, "name"));
      }
      if (rc != 0) return rc;
    }
    return 0;
  }

  int add(const std::string &id, const std::string &name) {
    // Each channel costs one stream call, because the headers to send are read from that answer.
    Answer a = lib_stream(cx.lib, cx.settings, entry_json(id));
    if (a.rc != OVRCH_OK) return cx.fail(what + ": stream " + id, a);
    Doc d(a.text);
    if (!yyjson_is_obj(d.root())) return unreadable(what + ": stream " + id);
    yyjson_val *headers = yyjson_obj_get(d.root(), "headers");
    Channel c;
    c.id = id;
    c.name = name;
    c.url = str_of(d.root(), "url");
    // When the answer has no headers object, str_of yields "" for both fields.
    c.user_agent = str_of(headers, "User-Agent");
    c.referer = str_of(headers, "Referer");
    channels.push_back(std::move(c));
    return 0;
  }
};

struct Progress {
  std::vector<Channel> &channels;
  bool shown;
  size_t finished = 0;

  void show() const {
    if (!shown) return;
    // The carriage return redraws the same line, and the escape sequence erases what a longer
    // earlier text left behind.
    std::fprintf(stderr, "\rchecked %zu of %zu\033[K", finished, channels.size());
    std::fflush(stderr);
  }
};

// Stores one result in the record at the probe's index. No lock is taken, so calls must not
// overlap.
void on_done(void *user, size_t index, int verdict, long status, long time_ms,
             const char *detail) {
  auto *p = static_cast<Progress *>(user);
  Channel &c = p->channels[index];
  c.verdict = verdict;
  c.status = status;
  c.time_ms = time_ms;
  c.detail = detail;
  p->finished++;
  p->show();
}

void print_table(const std::vector<Channel> &channels) {
  Table t;
  t.add({"ID", "NAME", "STATUS", "TIME", "VERDICT", "DETAIL"});
  for (const Channel &c : channels) {
    std::vector<std::string> row{c.id, c.name, c.status ? std::to_string(c.status) : "-",
                                 c.time_ms >= 0 ? std::to_string(c.time_ms) + " ms" : "-",
                                 kVerdicts[c.verdict]};
    // Without a detail the verdict ends the line, unpadded.
    if (!c.detail.empty()) row.push_back(c.detail);
    t.add(std::move(row));
  }
  t.print();
  // One counter per verdict value: a channel with verdict 1 raises n[1], which is printed as dead.
  size_t n[4] = {0, 0, 0, 0};
  for (const Channel &c : channels) n[c.verdict]++;
  std::printf("%zu channel%s: %zu alive, %zu dead, %zu timeout, %zu unchecked\n",
              channels.size(), channels.size() == 1 ? "" : "s", n[0], n[1], n[2], n[3]);
}

int print_json(const std::vector<Channel> &channels) {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *arr = d ? yyjson_mut_arr(d) : nullptr;
  char *s = nullptr;
  if (arr) {
    yyjson_mut_doc_set_root(d, arr);
    for (const Channel &c : channels) {
      yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, arr);
      yyjson_mut_obj_add_strncpy(d, o, "id", c.id.data(), c.id.size());
      yyjson_mut_obj_add_strncpy(d, o, "name", c.name.data(), c.name.size());
      yyjson_mut_obj_add_strncpy(d, o, "url", c.url.data(), c.url.size());
      if (c.status) yyjson_mut_obj_add_int(d, o, "status", c.status);
      else yyjson_mut_obj_add_null(d, o, "status");
      if (c.time_ms >= 0) yyjson_mut_obj_add_int(d, o, "time_ms", c.time_ms);
      else yyjson_mut_obj_add_null(d, o, "time_ms");
      // This call stores the pointer without copying, which suits literals that live as long as
      // the program.
      yyjson_mut_obj_add_str(d, o, "verdict", kVerdicts[c.verdict]);
      yyjson_mut_obj_add_strncpy(d, o, "detail", c.detail.data(), c.detail.size());
    }
    // A detail may quote server text cut anywhere; it must not cost the whole answer.
    s = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
  }
  // The written text is a separate allocation, so it outlives the document and is freed after
  // printing.
  yyjson_mut_doc_free(d);
  if (!s) {
    std::fprintf(stderr, "oviptv: check: out of memory\n");
    return kExitSoftware;
  }
  std::printf("%s\n", s);
  free(s);
  return 0;
}

} // namespace

int check_command(const Context &cx, const std::string &folder, oviptv_probe_run_fn probe) {
  Collector col{cx, folder.empty() ? "check" : "check " + folder, {}, {}};
  int rc = folder.empty() ? col.take(lib_list(cx.lib, cx.settings, ""), true)
                          : col.take(cx.list_folder(folder), false);
  if (rc != 0) return rc;

  std::vector<oviptv_probe_target> targets;
  // The targets hold pointers into the channels' strings, not copies.
  targets.reserve(col.channels.size());
  for (const Channel &c : col.channels)
    targets.push_back({c.url.c_str(), c.user_agent.c_str(), c.referer.c_str()});
  const std::string ua = "oviptv/" OVIPTV_TOOL_VERSION;
  oviptv_probe_options po{cx.opt.jobs, cx.opt.probe_timeout_ms,
                          cx.opt.cacert.empty() ? nullptr : cx.opt.cacert.c_str(), ua.c_str()};
  Progress progress{col.channels, isatty(STDERR_FILENO) == 1};
  progress.show();
  char *err = nullptr;
  int prc = probe(targets.data(), targets.size(), &po, on_done, &progress, &err);
  if (progress.shown) std::fputs("\r\033[K", stderr);
  if (prc != 0) {
    std::fprintf(stderr, "oviptv: check: %s\n", err ? err : "cannot set up libcurl");
    free(err);
    return kExitUnavailable;
  }

  if (cx.opt.json) {
    if (int jrc = print_json(col.channels)) return jrc;
  } else {
    print_table(col.channels);
  }
  // Runs after the report, so a failed check still prints it. Unchecked channels do not count:
  // five alive and one unchecked give 0, a single timeout gives 20.
  for (const Channel &c : col.channels)
    if (c.verdict == OVIPTV_PROBE_DEAD || c.verdict == OVIPTV_PROBE_TIMEOUT)
      return kExitCheckFailed;
  return 0;
}
