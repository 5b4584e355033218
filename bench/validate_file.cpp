// A host's whole run on one playlist file, for paired runs against the reference programs:
// read the file, script it into the in-memory transport, validate, list the root.
// Prints the time of the validate alone and of the whole run inside the process. With --refetch,
// then the times of five more validates, each after the server's body changed (one letter of the
// first title, a new ETag): the refetches of a host that keeps a list it holds up to date.
//   oviptv_validate_file [--refetch] FILE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "oviptv.h"
#include "velmora-http-exports.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Toggles the case of the first ASCII letter of the first #EXTINF line's title: the same length,
// every entry kept, another body.
constexpr int kRefetches = 5;

bool change_first_title(char *text) {
  char *e = strstr(text, "#EXTINF");
  if (!e) return false;
  char *eol = e + strcspn(e, "\n");
  char *c = eol;
  while (c > e && *c != ',') c--;  // the title follows the line's last comma
  for (char *q = c; c > e && q < eol; q++) {
    if ((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z') {
      *q ^= 0x20;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  bool refetch = argc == 3 && strcmp(argv[1], "--refetch") == 0;
  if (argc != 2 && !refetch) {
    fprintf(stderr, "usage: oviptv_validate_file [--refetch] FILE\n");
    return 2;
  }
  const char *path = argv[argc - 1];
  double t0 = now_s();
  FILE *f = fopen(path, "rb");
  if (!f) {
    perror(path);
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
  if (!refetch) {  // the route keeps its own copy, as a server would
    free(text);
    text = NULL;
  }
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
  double run = now_s() - t0;
  if (!refetch) {
    printf("validate_s=%.6f run_s=%.6f\n", tv1 - tv, run);
    return 0;
  }
  printf("validate_s=%.6f run_s=%.6f refetch_s=", tv1 - tv, run);
  for (int i = 0; i < kRefetches; i++) {
    if (!change_first_title(text)) {
      fprintf(stderr, "no #EXTINF title with a letter to change\n");
      return 1;
    }
    snprintf(hdrs, sizeof hdrs, "ETag: \"g%d\"\nContent-Length: %ld\n", i, n);
    velmora_fake_set("GET", "http://bench.example/file.m3u", 200, hdrs, text, (size_t)n);
    double tr = now_s();
    rc = oviptv_validate(settings, out, sizeof out);
    double tr1 = now_s();
    if (rc != 0) {
      fprintf(stderr, "refetch: %d %s\n", rc, oviptv_last_error());
      return 1;
    }
    printf("%s%.6f", i ? "," : "", tr1 - tr);
  }
  printf("\n");
  free(text);
  return 0;
}
