// The libFuzzer entry of one fuzz target: OVIPTV_FUZZ_ONE names its one-input function,
// OVIPTV_FUZZ_HEADER the header declaring it.
#include <stddef.h>
#include <stdint.h>

#include OVIPTV_FUZZ_HEADER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return OVIPTV_FUZZ_ONE(data, size);
}
