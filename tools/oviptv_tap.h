// A transport in front of the real one that notes what the last responses looked like, so
// the tool can explain a failure in its own words (an HTML page, a redirect loop) while the
// library's messages stay as they are.
#pragma once

#include <string>

#include "velmora-http.h"
#include "velmora-io.h"

struct TapRecord {
  std::string url;              // of the last request
  std::string chain_url;        // the first request of the last redirect chain
  long status = 0;              // of the last response, 0 when the request failed
  std::string content_type;     // of the last response
  std::string content_encoding; // of the last response
  int redirects_in_row = 0;     // 3xx answers since the last other outcome
  bool failed = false;          // the last request got no response
  std::string failure;          // the transport's message when it failed
};

struct Tap {
  velmora_http http{};
  velmora_io_http_ctx ctx{};
  velmora_io io{};
  const velmora_http *inner = nullptr;
  TapRecord rec;
};

// Puts `tap` in front of `inner`; tap.io is the backend to install.
void tap_init(Tap &tap, const velmora_http *inner);
