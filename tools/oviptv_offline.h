// --offline FILE: a transport inside the tool that answers one URL of its own with the file.
#pragma once

#include <cstddef>
#include <string>

#include "velmora-http.h"

struct OfflineFile {
  std::string path;
  std::string url; // the URL the file is served under
  char *data = nullptr;
  size_t size = 0;
  velmora_http http{};

  OfflineFile() = default;
  OfflineFile(const OfflineFile &) = delete;
  OfflineFile &operator=(const OfflineFile &) = delete;
  ~OfflineFile();
};

// A URL that names the file, so that the library's messages name it too. Its host is under
// ".invalid", which never resolves.
std::string offline_url(const std::string &path);

// Reads the file once, at its size (at most one byte over the library's body limit, which
// then refuses it). False with a message naming the file when it cannot be read or is empty.
bool offline_load(const std::string &path, OfflineFile &f, std::string &err);

// Serves f.data under `url` (GET and HEAD); every other request fails without a network.
void offline_serve(OfflineFile &f, const std::string &url);
