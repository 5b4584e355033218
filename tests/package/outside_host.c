/* A host built outside the tree against the installed headers only: it loads the installed
 * plug-in with dlopen, serves a playlist through a transport of its own and prints what the
 * handler table answers. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <oviptv.h>
#include <velmora-http.h>

#ifndef OVIPTV_PLUGIN
#error "build with -DOVIPTV_PLUGIN=\"/path/to/the/plug-in.so\""
#endif

static const char kPlaylist[] =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"one.tv\" group-title=\"News\",One\n"
    "http://streams.example.com/one.m3u8\n"
    "#EXTINF:-1 group-title=\"Sport\",Two\n"
    "http://streams.example.com/two.m3u8\n";

static int serve(void *ctx, const velmora_http_request *rq, long *status, char **err) {
  (void)ctx;
  *err = NULL;
  if (strcmp(rq->url, "http://playlists.example.com/tv.m3u") != 0) {
    *err = malloc(16);
    if (*err) strcpy(*err, "no such route");
    return -1;
  }
  *status = 200;
  if (rq->on_header && rq->on_header(rq->user, ":status", "200")) return 0;
  if (rq->on_body) rq->on_body(rq->user, kPlaylist, sizeof kPlaylist - 1);
  return 0;
}

/* The library issues its requests through the transport; the blocking call is never used. */
static int no_get(void *ctx, const char *url, char **body, long *code, char **err) {
  (void)ctx, (void)url, (void)body, (void)code;
  *err = NULL;
  return -1;
}

static void release(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

int main(void) {
  void *so = dlopen(OVIPTV_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    fprintf(stderr, "outside_host: %s\n", dlerror());
    return 1;
  }
  /* ISO C has no cast from an object pointer to a function pointer; POSIX makes the bytes fit. */
  const ovrch_handler *(*get)(void) = NULL;
  const char *(*version)(void) = NULL;
  void *p = dlsym(so, "ovrch_get");
  memcpy(&get, &p, sizeof p);
  p = dlsym(so, "oviptv_version");
  memcpy(&version, &p, sizeof p);
  if (!get || !version) {
    fprintf(stderr, "outside_host: ovrch_get or oviptv_version missing\n");
    return 1;
  }
  const ovrch_handler *h = get();

  velmora_http http = {sizeof(velmora_http), VELMORA_HTTP_ABI, NULL, serve, release};
  velmora_io_http_ctx ctx = {VELMORA_IO_HTTP_MAGIC, sizeof(velmora_io_http_ctx), &http, NULL};
  velmora_io io = {&ctx, no_get, NULL, release};
  const char *settings = "{\"URL\":\"http://playlists.example.com/tv.m3u\"}";

  static char out[1 << 16];
  printf("version %s, runtime type %s\n", version(), h->runtime_type);
  int rc = h->list(&io, settings, NULL, out, (int)sizeof out);
  printf("list / -> %d %s\n", rc, out);
  int rc2 = h->list(&io, settings, "/News", out, (int)sizeof out);
  printf("list /News -> %d %s\n", rc2, out);
  return rc == OVRCH_OK && rc2 == OVRCH_OK ? 0 : 1;
}
