/* transport_check: runs one request through the libcurl transport and prints, as one JSON
 * object, what came back through the callbacks and in what order, so that the integration
 * driver can hold it against what the server sent.
 *
 *   transport_check [--method M] [--header LINE]... [--body TEXT] [--user U] [--password P]
 *                   [--timeout-ms N] [--connect-timeout-ms N] [--cap-timeout-ms N]
 *                   [--stall-ms N] [--stop-at-header NAME] [--stop-after-chunks N]
 *                   [--cacert FILE] [--io-get | --io-post TEXT [--content-type T]]
 *                   [--parallel N] URL
 *
 * --parallel N sends the request from N threads at once over one transport and prints how
 * many got a 200 with a body.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "curl_transport.h"

/* Upper bound on --header options; the array in main is sized by it and the parser checks it
   before storing. */
#define MAX_HEADERS 64

/* State that the header and body callbacks share through the request's user pointer. It tracks
   whether a comma is due, when to stop, and how much body has arrived. */
typedef struct out {
  FILE *f;
  int first_event;
  const char *stop_at_header;
  long stop_after_chunks;
  long chunks;
  size_t body_len;
} out;

static void put_str(FILE *f, const char *s, size_t n) {
  fputc('"', f);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') fprintf(f, "\\%c", c);
    else if (c < 0x20 || c >= 0x7F) fprintf(f, "\\u%04x", c); /* bytes, read back as latin-1 */
    else fputc(c, f);
  }
  fputc('"', f);
}

/* Puts a comma before every event but the first, which keeps the events array valid JSON. */
static void sep(out *o) {
  if (!o->first_event) fputc(',', o->f);
  o->first_event = 0;
}

static int on_header(void *user, const char *name, const char *value) {
  out *o = (out *)user;
  sep(o);
  fputs("[\"h\",", o->f);
  put_str(o->f, name, strlen(name));
  fputc(',', o->f);
  put_str(o->f, value, strlen(value));
  fputc(']', o->f);
  /* The header is printed before the stop is decided, so the matching one still shows up in the
     events. The comparison is case-sensitive, so NAME must be spelled as the transport delivers
     it. */
  return o->stop_at_header && strcmp(o->stop_at_header, name) == 0;
}

static int on_body(void *user, const void *data, size_t n) {
  out *o = (out *)user;
  sep(o);
  fputs("[\"b\",", o->f);
  put_str(o->f, (const char *)data, n);
  fputc(']', o->f);
  o->body_len += n;
  o->chunks++;
  /* A limit of 0 means no limit. With a limit of 2 the first chunk returns 0 and the second
     returns 1, after both have been printed and counted. */
  return o->stop_after_chunks > 0 && o->chunks >= o->stop_after_chunks;
}

/* One thread's request and results. Each thread writes only to its own job, so no lock is needed. */
typedef struct par_job {
  const velmora_http *h;
  velmora_http_request rq;
  long status;
  size_t body;
  int rc;
} par_job;

static int count_body(void *user, const void *data, size_t n) {
  (void)data;
  ((par_job *)user)->body += n;
  return 0;
}

static void *par_run(void *arg) {
  par_job *j = (par_job *)arg;
  char *err = NULL;
  /* The callback and user pointer are set on the job's own copy of the request, so body bytes are
     added to this job alone. */
  j->rq.on_body = count_body;
  j->rq.user = j;
  j->rc = j->h->request(j->h->ctx, &j->rq, &j->status, &err);
  if (err && j->h->free_buf) j->h->free_buf(j->h->ctx, err);
  return NULL;
}

static int run_parallel(const velmora_http *h, const velmora_http_request *rq, long n) {
  par_job *jobs = (par_job *)calloc((size_t)n, sizeof *jobs);
  pthread_t *th = (pthread_t *)calloc((size_t)n, sizeof *th);
  if (!jobs || !th) return 70;
  for (long i = 0; i < n; i++) {
    jobs[i].h = h;
    /* A shallow copy: the URL, header array and body are shared by all threads, and stay valid
       because main waits in this function until they are joined. */
    jobs[i].rq = *rq;
    if (pthread_create(&th[i], NULL, par_run, &jobs[i]) != 0) return 70;
  }
  long ok = 0;
  for (long i = 0; i < n; i++) {
    /* Joining first guarantees that the thread has finished writing its job before the results are
       read. */
    pthread_join(th[i], NULL);
    if (jobs[i].rc == 0 && jobs[i].status == 200 && jobs[i].body > 0) ok++;
  }
  printf("{\"parallel\":%ld,\"ok\":%ld}\n", n, ok);
  free(jobs);
  free(th);
  return 0;
}

static int usage(void) {
  fputs("transport_check: bad arguments (see the comment at the top of the source)\n", stderr);
  return 64;
}

int main(int argc, char **argv) {
  velmora_http_request rq;
  memset(&rq, 0, sizeof rq);
  /* Zeroing leaves each option that is not given at 0 or null; the size tells the transport which
     layout of the record the caller was built with. */
  rq.struct_size = (uint32_t)sizeof rq;
  rq.method = "GET";
  const char *headers[MAX_HEADERS];
  curl_transport_options opt;
  memset(&opt, 0, sizeof opt);
  out o = {stdout, 1, NULL, 0, 0, 0};
  int io_get = 0;
  const char *io_post = NULL, *ctype = NULL;
  long parallel = 0;

  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    /* Anything without a leading dash is taken as the URL, and the last one wins. Option values
       never get here, because the index is moved past them below, so a value may itself begin with
       a dash. */
    if (a[0] != '-') {
      rq.url = a;
      continue;
    }
    if (!strcmp(a, "--io-get")) {
      io_get = 1;
      continue;
    }
    /* Every option from here on needs a value. --io-get is handled earlier, which is why it may be
       the last argument. */
    if (!v) return usage();
    i++;
    if (!strcmp(a, "--method")) rq.method = v;
    else if (!strcmp(a, "--header")) {
      /* Checked before storing: the 64th header is accepted and a 65th ends in the usage error. */
      if (rq.header_count == MAX_HEADERS) return usage();
      headers[rq.header_count++] = v;
    } else if (!strcmp(a, "--body")) {
      rq.body = v;
      rq.body_len = strlen(v);
    } else if (!strcmp(a, "--user")) rq.username = v;
    else if (!strcmp(a, "--password")) rq.password = v;
    else if (!strcmp(a, "--timeout-ms")) rq.timeout_ms = atol(v);
    else if (!strcmp(a, "--connect-timeout-ms")) rq.connect_timeout_ms = atol(v);
    else if (!strcmp(a, "--cap-timeout-ms")) opt.max_timeout_ms = atol(v);
    else if (!strcmp(a, "--stall-ms")) rq.stall_ms = atol(v);
    else if (!strcmp(a, "--stop-at-header")) o.stop_at_header = v;
    else if (!strcmp(a, "--stop-after-chunks")) o.stop_after_chunks = atol(v);
    else if (!strcmp(a, "--cacert")) opt.cacert = v;
    else if (!strcmp(a, "--io-post")) io_post = v;
    else if (!strcmp(a, "--content-type")) ctype = v;
    else if (!strcmp(a, "--parallel")) parallel = atol(v);
    else return usage();
  }
  if (!rq.url) return usage();
  rq.headers = headers;

  curl_transport t;
  char *err = NULL;
  if (curl_transport_init(&t, &opt, &err) != 0) {
    fprintf(stderr, "transport_check: %s\n", err ? err : "init failed");
    /* An error from a failed init is released with plain free, unlike later ones, which go back
       through the transport's own free_buf. */
    free(err);
    return 70;
  }

  /* The simpler interface takes just the URL and, for a post, the text and content type. Options
     stored in the request record, such as --header or --timeout-ms, have no effect here. If both
     modes are given, --io-get wins. */
  if (io_get || io_post) {
    const velmora_io *io = curl_transport_io(&t);
    char *body = NULL;
    long code = 0;
    int rc = io_get ? io->http_get(io->ctx, rq.url, &body, &code, &err)
                    : io->http_post(io->ctx, rq.url, io_post, ctype, &body, &code, &err);
    printf("{\"rc\":%d,\"status\":%ld,\"body\":", rc, code);
    if (rc == 0 && body) put_str(stdout, body, strlen(body));
    else fputs("null", stdout);
    fputs(",\"err\":", stdout);
    if (err) put_str(stdout, err, strlen(err));
    else fputs("null", stdout);
    fputs("}\n", stdout);
    /* Body and error are released independently of rc, and before the cleanup, because free_buf
       needs the transport's context. */
    if (body) io->free_buf(io->ctx, body);
    if (err) io->free_buf(io->ctx, err);
    curl_transport_cleanup(&t);
    return 0;
  }

  const velmora_http *h = curl_transport_http(&t);
  /* Branches off before the printing callbacks are installed, since many threads writing events
     through one shared state would garble the output. */
  if (parallel > 0) {
    int prc = run_parallel(h, &rq, parallel);
    curl_transport_cleanup(&t);
    return prc;
  }
  rq.on_header = on_header;
  rq.on_body = on_body;
  rq.user = &o;
  /* Starts at -1 so the output shows when the transport never stored a status. */
  long status = -1;
  /* The array is opened before the request because the callbacks print their events while it runs;
     the printf after it closes the array and adds the totals. */
  fputs("{\"events\":[", stdout);
  int rc = h->request(h->ctx, &rq, &status, &err);
  printf("],\"rc\":%d,\"status\":%ld,\"body_len\":%zu,\"err\":", rc, status, o.body_len);
  if (err) put_str(stdout, err, strlen(err));
  else fputs("null", stdout);
  fputs("}\n", stdout);
  if (err && h->free_buf) h->free_buf(h->ctx, err);
  curl_transport_cleanup(&t);
  /* A failed request still exits with 0. The driver has to read rc and err from the JSON, as a
     nonzero exit is kept for bad arguments and failed setup. */
  return 0;
}
