#include "container/decompress.h"

#include "core/errors.h"

namespace kz9 {

namespace {
BundleExtractor& bundle_extractor() {
  static BundleExtractor extractor;
  return extractor;
}
}  // namespace

void set_bundle_extractor(BundleExtractor extractor) { bundle_extractor() = std::move(extractor); }

void decompress(const std::string& input_path, const std::string& output_path) {
  (void)input_path;
  (void)output_path;
  throw base::NotImplementedError("decompress");
}

Bytes decompress_bytes(BytesView file) {
  (void)file;
  throw base::NotImplementedError("decompress_bytes");
}

}  // namespace kz9
