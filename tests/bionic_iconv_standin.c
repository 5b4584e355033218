/* A stand-in for bionic's iconv at API 28, preloaded (LD_PRELOAD) to run the suite as the
 * target would: iconv_open accepts only bionic's names, matched with ASCII case and
 * punctuation ignored ("//IGNORE" and "//TRANSLIT" only on the target name), and refuses the
 * rest with EINVAL; the accepted ones are converted by glibc. The flush call (a null input
 * pointer), which crashes bionic on API 28 to 30, aborts here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

static const struct {
  const char *key, *glibc;
} k_names[] = {
    {"utf8", "UTF-8"},        {"ascii", "ASCII"},       {"usascii", "ASCII"},
    {"utf16le", "UTF-16LE"},  {"utf16be", "UTF-16BE"},  {"utf32le", "UTF-32LE"},
    {"utf32be", "UTF-32BE"},  {"wchart", "WCHAR_T"},
};

/* The glibc name for a bionic name, or NULL; the part after "//" is returned through *suffix
 * (only "ignore" and "translit" are accepted, and only where allowed). */
static const char *lookup(const char *name, int allow_suffix, const char **suffix) {
  char key[32];
  size_t k = 0;
  const char *p = name;
  *suffix = "";
  for (; *p; p++) {
    if (p[0] == '/' && p[1] == '/') break;
    unsigned char c = (unsigned char)*p;
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c + 32);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) continue;
    if (k + 1 >= sizeof key) return NULL;
    key[k++] = (char)c;
  }
  key[k] = 0;
  if (*p) {
    if (!allow_suffix) return NULL;
    if (strcmp(p, "//IGNORE") == 0 || strcmp(p, "//TRANSLIT") == 0)
      *suffix = p;
    else
      return NULL;
  }
  for (size_t i = 0; i < sizeof k_names / sizeof k_names[0]; i++)
    if (strcmp(key, k_names[i].key) == 0) return k_names[i].glibc;
  return NULL;
}

static void *real(const char *sym) {
  void *f = dlsym(RTLD_NEXT, sym);
  if (!f) abort();
  return f;
}

iconv_t iconv_open(const char *to, const char *from) {
  const char *suffix, *ignored;
  const char *t = to ? lookup(to, 1, &suffix) : NULL;
  const char *f = from ? lookup(from, 0, &ignored) : NULL;
  if (!t || !f) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  char target[48];
  strcpy(target, t);
  strcat(target, suffix);
  iconv_t (*open_fn)(const char *, const char *) =
      (iconv_t (*)(const char *, const char *))real("iconv_open");
  return open_fn(target, f);
}

size_t iconv(iconv_t cd, char **in, size_t *inleft, char **out, size_t *outleft) {
  if (!in || !*in) abort();
  size_t (*fn)(iconv_t, char **, size_t *, char **, size_t *) =
      (size_t (*)(iconv_t, char **, size_t *, char **, size_t *))real("iconv");
  return fn(cd, in, inleft, out, outleft);
}

int iconv_close(iconv_t cd) {
  int (*fn)(iconv_t) = (int (*)(iconv_t))real("iconv_close");
  return fn(cd);
}
