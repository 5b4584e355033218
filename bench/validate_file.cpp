// A host's whole run on one playlist file, for paired runs against the reference programs:
// read the file, script it into the in-memory transport, validate, list the root.
// Prints the time of the validate alone and of the whole run inside the process.
//   oviptv_validate_file FILE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "oviptv.h"
#include "velmora-http-exports.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: oviptv_validate_file FILE\n");
    return 2;
  }
  double t0 = now_s();
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *text = (char *)malloc((size_t)n + 1);
  if (!text || fread(text, 1, (size_t)n, f) != (size_t)n) return 1;
  text[n] = '\0';
  fclose(f);
  const char *settings = "{\"URL\":\"http://bench.example/file.m3u\"}";
  oviptv_use_fake();
  char hdrs[96];
  snprintf(hdrs, sizeof hdrs, "ETag: \"f\"\nContent-Length: %ld\n", n);  // as a server sends
  velmora_fake_set("GET", "http://bench.example/file.m3u", 200, hdrs, text, (size_t)n);
  free(text);  // the route keeps its own copy, as a server would
  static char out[1 << 20];
  double tv = now_s();
  int rc = oviptv_validate(settings, out, sizeof out);
  double tv1 = now_s();
  if (rc != 0) {
    fprintf(stderr, "validate: %d %s\n", rc, oviptv_last_error());
    return 1;
  }
  rc = oviptv_list(settings, "/", out, sizeof out);
  if (rc != 0) {
    fprintf(stderr, "list: %d %s\n", rc, oviptv_last_error());
    return 1;
  }
  printf("validate_s=%.6f run_s=%.6f\n", tv1 - tv, now_s() - t0);
  return 0;
}
