/*
 * Answers HTTP requests for one made-up URL from a file held in memory. offline_load fills the
 * path and buffer, and offline_serve then hooks serve and release into the file's own transport
 * table. That table points back at its OfflineFile, which must therefore outlive every request.
 */
#include "oviptv_offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The library refuses bodies over 64 MiB; one byte more is all it takes to see that.
constexpr size_t kReadCap = (size_t{64} << 20) + 1;
constexpr char kHost[] = "http://offline.invalid";

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Uses malloc because release hands the message back to free. Null when memory runs out.
char *dup_msg(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int serve(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  auto *f = static_cast<OfflineFile *>(ctx);
  *status = 0;
  *err = nullptr;
  bool head = std::strcmp(rq->method, "HEAD") == 0;
  if (std::strcmp(rq->url, f->url.c_str()) != 0 || (!head && std::strcmp(rq->method, "GET"))) {
    *err = dup_msg("offline: only " + f->path + " is served, and there is no network");
    return -1;
  }
  *status = 200;
  char len[32];
  std::snprintf(len, sizeof len, "%zu", f->size);
  // A nonzero result from the callback ends the answer early, but the request still counts as
  // done, with status 200.
  if (rq->on_header && (rq->on_header(rq->user, ":status", "200") ||
                        rq->on_header(rq->user, "Content-Length", len)))
    return 0;
  if (!head && rq->on_body && f->size) rq->on_body(rq->user, f->data, f->size);
  return 0;
}

void release(void *, void *p) { std::free(p); }

// A regular file is read at its size, in one allocation and normally one read; anything
// else (a pipe) grows by doubling up to the cap.
bool read_all(int fd, OfflineFile &f, size_t size) {
  // Size 0 means the length is unknown. The buffer then doubles from 64 KiB to 64 MiB, and the
  // last step adds the single byte up to kReadCap.
  size_t cap = size ? size : 64 * 1024;
  f.data = static_cast<char *>(std::malloc(cap));
  if (!f.data) return errno = ENOMEM, false;
  for (;;) {
    if (f.size == cap) {
      // A file that grew after fstat is cut at its earlier size; one that shrank ends at the zero
      // read below.
      if (size || cap >= kReadCap) return true;
      size_t bigger = cap * 2 < kReadCap ? cap * 2 : kReadCap;
      char *p = static_cast<char *>(std::realloc(f.data, bigger));
      // A failed realloc leaves the old block in f.data, where the destructor frees it.
      if (!p) return errno = ENOMEM, false;
      f.data = p;
      cap = bigger;
    }
    ssize_t n = read(fd, f.data + f.size, cap - f.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    f.size += static_cast<size_t>(n);
  }
}

} // namespace

OfflineFile::~OfflineFile() { std::free(data); }

std::string offline_url(const std::string &path) {
  std::string abs = path;
  // Fails for a path that doesn't exist; the name is then used as given, with a leading slash.
  char *real = realpath(path.c_str(), nullptr);
  if (real) {
    abs = real;
    std::free(real);
  }
  if (abs.empty() || abs[0] != '/') abs = "/" + abs;
  static const char hex[] = "0123456789ABCDEF";
  std::string url = kHost;
  for (unsigned char c : abs) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~/", c);
    // strchr also matches the terminating NUL, hence the extra test on c.
    if (keep && c) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // A space, 0x20, becomes %20.
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

bool offline_load(const std::string &path, OfflineFile &f, std::string &err) {
  f.path = path;
  Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    err = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = path + ": " + std::strerror(EISDIR);
    return false;
  }
  size_t want = 0;
  if (S_ISREG(st.st_mode)) {
    want = static_cast<uint64_t>(st.st_size) < kReadCap ? static_cast<size_t>(st.st_size)
                                                         : kReadCap;
    // Caught here because read_all takes 0 as an unknown length.
    if (want == 0) {
      err = path + " is empty";
      return false;
    }
  }
  if (!read_all(fd.fd, f, want)) {
    err = path + ": " + std::strerror(errno);
    return false;
  }
  // Reached by a pipe that closes without sending anything.
  if (f.size == 0) {
    err = path + " is empty";
    return false;
  }
  return true;
}

void offline_serve(OfflineFile &f, const std::string &url) {
  f.url = url;
  f.http.struct_size = sizeof f.http;
  f.http.abi = VELMORA_HTTP_ABI;
  f.http.ctx = &f;
  f.http.request = serve;
  f.http.free_buf = release;
}
