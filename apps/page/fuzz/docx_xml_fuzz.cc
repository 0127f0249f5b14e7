// libFuzzer target: the DOCX paragraph reader on arbitrary XML bytes.
#include <cstddef>
#include <cstdint>

#include "apps/page/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  page_fuzz::docx_xml_one(base::BytesView(reinterpret_cast<const char*>(data), size));
  return 0;
}
