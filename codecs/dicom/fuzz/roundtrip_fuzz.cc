/*
 * Hands each libFuzzer input to roundtrip_one, which aborts on a mismatch.
 */
#include <cstddef>
#include <cstdint>

#include "codecs/dicom/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dicom_fuzz::roundtrip_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
