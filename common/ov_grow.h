/* ov_grow.h: the one checked doubling grower of the three units' malloc'd arrays (C++ only,
 * header-only, private to the library: each unit takes it into its own namespace). */
#ifndef OV_GROW_H
#define OV_GROW_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

namespace ov_grow {
/* The capacity that holds `want`: cap (cap0 when it is 0) doubled until it does; 0 when it
 * would pass `max`. */
inline size_t grown_cap(size_t cap, size_t cap0, size_t want, size_t max) {
  size_t c = cap ? cap : cap0;
  while (c < want) {
    if (c > max / 2) return 0;
    c *= 2;
  }
  return c > max ? 0 : c;
}
/* Grows the malloc'd array *p of `elem`-byte elements to hold `want` by that rule. false, with
 * *p and *cap unchanged, when the capacity would pass `max` elements or the allocation fails. */
template <typename N>
inline bool grow(void **p, N *cap, size_t want, size_t cap0, size_t elem, size_t max) {
  size_t c = grown_cap(static_cast<size_t>(*cap), cap0, want, max);
  if (c == 0 || c > SIZE_MAX / elem) return false;
  void *q = realloc(*p, c * elem);
  if (!q) return false;
  *p = q;
  *cap = static_cast<N>(c);
  return true;
}
template <typename T, typename N>
inline bool grow(T **p, N *cap, size_t want, size_t cap0, size_t max) {
  void *v = *p;
  if (!grow(&v, cap, want, cap0, sizeof(T), max)) return false;
  *p = static_cast<T *>(v);
  return true;
}
}  // namespace ov_grow

#endif /* OV_GROW_H */
