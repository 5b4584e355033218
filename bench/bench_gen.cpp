/*
 * Builds playlist text in malloc'd buffers that the caller must free; a null return means failure.
 * One path strings together pseudo-random entries until the next would pass the target size,
 * drawing everything from one seeded state, so adding or moving a draw changes all later text. The
 * other first searches for pairs of colliding 4-byte blocks, then spells out every combination of
 * them as keys of equal length.
 */
#include "bench_gen.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// One draw r picks the group, both words and the two letters from different parts of its bits, so
// these choices are not independent. The finished text must fit in e->text, because n adds up the
// lengths snprintf reports and is later used as a copy size.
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
    // The nprev test comes first, so the first entry is always made fresh and the modulo below
    // never divides by zero.
    if (nprev > 0 && next(&s) % 100 == 0)  // about 1% repeat a recent entry exactly
      e = prev[next(&s) % (uint32_t)nprev];
    else
      make_entry(&s, i, &e);
    // The entry that would overflow is dropped and ends the list, so n never exceeds target and
    // the final NUL fits in the extra byte.
    if (n + (size_t)e.n > target) break;
    memcpy(buf + n, e.text, (size_t)e.n);
    n += (size_t)e.n;
    count++;
    // Fills 64 slots, then overwrites the oldest: each pass stores one entry, so i = 64 lands in
    // slot 0 and i = 65 in slot 1.
    prev[nprev < 64 ? nprev++ : (int)(i % 64)] = e;
  }
  buf[n] = '\0';
  *len = n;
  if (entries) *entries = count;
  return buf;
}

// Pairs of 4-byte blocks meeting on the low 24 bits of FNV-1a from one state: only the low bits
// of the state decide the low bits of the result, so one block of each pair, in any choice,
// gives strings sharing those bits.
static uint64_t fnv_bytes(uint64_t h, const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)s[i]) * 0x100000001b3ull;
  return h;
}

// m must stay below 32 for the shift that counts the entries; m = 17 gives 131072 keys, each the
// prefix plus 4 * 17 = 68 bytes.
char *bench_flood(int groups, int m, int ordinary, size_t *len) {
  const char *prefix = groups ? "G" : "http://flood.example/";
  const size_t pl = strlen(prefix);
  std::vector<std::pair<std::string, std::string>> pairs;
  uint64_t h = fnv_bytes(0xcbf29ce484222325ull, prefix, pl);
  uint32_t x = 12345;
  auto next = [&x]() { return x = x * 1103515245u + 12345u; };
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Maps a 24-bit hash tail to the index in blocks plus one, so that 0 can mean not seen.
  std::vector<uint32_t> seen_at(1u << 24, 0);
  std::vector<std::string> blocks;
  while ((int)pairs.size() < m) {
    // Tails found from the previous state say nothing about the new h, so each search starts
    // empty. With 2^24 tails, a match is expected after roughly 5000 draws.
    std::fill(seen_at.begin(), seen_at.end(), 0);
    blocks.clear();
    for (;;) {
      char b[4];
      // The low bits of this generator repeat with short periods, so the upper half is used.
      for (char &c : b) c = kAlnum[(next() >> 16) % 36];
      uint32_t low = (uint32_t)(fnv_bytes(h, b, 4) & 0xFFFFFF);
      // A block drawn twice matches its own tail, which would give a pair of identical strings, so
      // equal blocks don't count.
      if (seen_at[low] && blocks[seen_at[low] - 1] != std::string(b, 4)) {
        pairs.emplace_back(blocks[seen_at[low] - 1], std::string(b, 4));
        h = fnv_bytes(h, b, 4);
        break;
      }
      blocks.emplace_back(b, 4);
      seen_at[low] = (uint32_t)blocks.size();
    }
  }
  std::string out = "#EXTM3U\n";
  for (uint32_t i = 0; i < (1u << m); i++) {
    std::string key = prefix;
    for (int j = 0; j < m; j++) {
      if (ordinary)
        for (int k = 0; k < 4; k++) key += (char)('a' + (next() >> 16) % 26);
      else
        key += (i >> j & 1) ? pairs[j].second : pairs[j].first;
    }
    if (groups)
      out += "#EXTINF:-1 group-title=\"" + key + "\",C\nhttp://one.example/s\n";
    else
      out += "#EXTINF:-1,C\n" + key + "\n";
  }
  char *t = (char *)malloc(out.size() + 1);
  if (!t) return nullptr;
  memcpy(t, out.c_str(), out.size() + 1);
  *len = out.size();
  return t;
}
