// The plug-in as the tool sees it: loaded with dlopen, used through its exports only.
#pragma once

#include <string>

#include "velmora-io.h"

struct Lib {
  void *handle = nullptr;
  const char *(*version)() = nullptr;
  const char *(*last_error)() = nullptr;
  const char *(*result_json)() = nullptr;
  int (*validate)(const char *, char *, int) = nullptr;
  int (*list)(const char *, const char *, char *, int) = nullptr;
  int (*stream_url)(const char *, const char *, char *, int) = nullptr;
  int (*set_io)(const velmora_io *) = nullptr;
  void (*cache_clear)() = nullptr;
  int (*cache_set_max_age)(int) = nullptr;
  const char *(*stats_json)() = nullptr;
};

// Loads `requested`, or the plug-in next to this program, or the one the loader finds.
bool load_lib(const std::string &requested, Lib &lib, std::string &err);

// The directory of this program, "" when it cannot be told.
std::string self_dir();

struct Answer {
  int rc = 0;
  std::string text;  // the answer document on success
  std::string error; // the library's message on failure
};

// The three operations; an answer larger than the buffer is read whole from the result text.
Answer lib_validate(const Lib &lib, const std::string &settings);
Answer lib_list(const Lib &lib, const std::string &settings, const std::string &folder);
Answer lib_stream(const Lib &lib, const std::string &settings, const std::string &entry);

// The library's built-in playlist URL, learnt by letting it ask for its default playlist.
// Leaves one entry in the cache: call it only when no command follows.
std::string lib_default_url(const Lib &lib);
