// fuzz_fetch.h: one input of the fuzz target for the conditional fetch and its validators against a model. libFuzzer reaches it through
// fuzz_entry.cpp; the regression tests replay the seed corpus through it. A finding aborts.
#ifndef OVIPTV_FUZZ_FETCH_H
#define OVIPTV_FUZZ_FETCH_H

#include <stddef.h>
#include <stdint.h>

int fuzz_fetch_one_input(const uint8_t *data, size_t size);

#endif  // OVIPTV_FUZZ_FETCH_H
