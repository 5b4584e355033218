#include "bench_gen.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char *const kGroups[40] = {
    "Новости", "Спорт", "Кино", "Música", "Deportes", "Noticias", "Niños", "Documentales",
    "Ελληνικά", "日本のテレビ", "中文频道", "한국 방송", "Türkçe", "Français", "Actualités", "Sport",
    "Kids", "Movies", "Music", "Religious", "Shopping", "Weather", "Entertainment", "Lifestyle",
    "Comedy", "Cooking", "Travel", "Science", "Business", "Education", "Culture", "Outdoor",
    "Classic", "Series", "Animation", "Auto", "Family", "General", "Legislative", "Undefined"};

const char *const kWords[16] = {"Channel", "Télé", "Канал", "Sports", "News", "Cine", "Música",
                                 "Kids", "Info", "Plus", "Max", "Один", "Vida", "Mundo", "Arte",
                                 "Zona"};

uint32_t next(uint64_t *s) {  // SplitMix64, top bits
  uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return (uint32_t)((z ^ (z >> 31)) >> 32);
}

struct Entry {
  char text[768];
  int n;
};

void make_entry(uint64_t *s, size_t i, Entry *e) {
  uint32_t r = next(s);
  const char *g = kGroups[r % 40];
  const char *w1 = kWords[(r >> 8) % 16], *w2 = kWords[(r >> 12) % 16];
  unsigned cid = (unsigned)i;
  int n = snprintf(e->text, sizeof e->text,
                   "#EXTINF:-1 tvg-id=\"%s%u.%c%c\" tvg-name=\"%s %s %u\" "
                   "tvg-logo=\"https://i.imgur.example/%08x.png\" group-title=\"%s\",%s %s %u HD\n",
                   w1, cid, 'a' + (int)(r % 26), 'a' + (int)((r >> 5) % 26), w1, w2, cid,
                   next(s), g, w1, w2, cid);
  if (next(s) % 20 == 0)  // about 5% carry player options
    n += snprintf(e->text + n, sizeof e->text - (size_t)n,
                  "#EXTVLCOPT:http-user-agent=Mozilla/5.0 (SMART-TV; Linux) Player/%u\n"
                  "#EXTVLCOPT:http-referrer=https://portal%u.example/\n",
                  r % 97, r % 13);
  n += snprintf(e->text + n, sizeof e->text - (size_t)n,
                "http://cdn%u.stream.example:8080/live/%08x/%u/index.m3u8?tk=%08x\n", r % 50, next(s), cid,
                next(s));
  e->n = n;
}

}  // namespace

char *bench_playlist(size_t target, uint32_t seed, size_t *len, size_t *entries) {
  const char head[] = "#EXTM3U x-tvg-url=\"https://epg.example/guide.xml\"\n";
  char *buf = (char *)malloc(target + 1);
  if (!buf || target < sizeof head) {
    free(buf);
    return nullptr;
  }
  memcpy(buf, head, sizeof head - 1);
  size_t n = sizeof head - 1, count = 0;
  uint64_t s = seed;
  Entry e, prev[64];
  int nprev = 0;
  for (size_t i = 0;; i++) {
    if (nprev > 0 && next(&s) % 100 == 0)  // about 1% repeat a recent entry exactly
      e = prev[next(&s) % (uint32_t)nprev];
    else
      make_entry(&s, i, &e);
    if (n + (size_t)e.n > target) break;
    memcpy(buf + n, e.text, (size_t)e.n);
    n += (size_t)e.n;
    count++;
    prev[nprev < 64 ? nprev++ : (int)(i % 64)] = e;
  }
  buf[n] = '\0';
  *len = n;
  if (entries) *entries = count;
  return buf;
}
