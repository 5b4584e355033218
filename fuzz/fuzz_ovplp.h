// fuzz_ovplp.h: one input of the fuzz target for the parser engine over any text, format and encoding hint. libFuzzer reaches it through
// fuzz_entry.cpp; the regression tests replay the seed corpus through it. A finding aborts.
#ifndef OVIPTV_FUZZ_OVPLP_H
#define OVIPTV_FUZZ_OVPLP_H

#include <stddef.h>
#include <stdint.h>

int fuzz_ovplp_one_input(const uint8_t *data, size_t size);

#endif  // OVIPTV_FUZZ_OVPLP_H
