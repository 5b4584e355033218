// fuzz_small.h: one input of the fuzz target for the small parsers and helpers (ranges, redaction, headers, URLs). libFuzzer reaches it through
// fuzz_entry.cpp; the regression tests replay the seed corpus through it. A finding aborts.
#ifndef OVIPTV_FUZZ_SMALL_H
#define OVIPTV_FUZZ_SMALL_H

#include <stddef.h>
#include <stdint.h>

int fuzz_small_one_input(const uint8_t *data, size_t size);

#endif  // OVIPTV_FUZZ_SMALL_H
