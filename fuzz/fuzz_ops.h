// fuzz_ops.h: one input of the fuzz target for the source operations over a scripted host transport. libFuzzer reaches it through
// fuzz_entry.cpp; the regression tests replay the seed corpus through it. A finding aborts.
#ifndef OVIPTV_FUZZ_OPS_H
#define OVIPTV_FUZZ_OPS_H

#include <stddef.h>
#include <stdint.h>

int fuzz_ops_one_input(const uint8_t *data, size_t size);

#endif  // OVIPTV_FUZZ_OPS_H
