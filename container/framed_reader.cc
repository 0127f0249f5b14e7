#include "container/framed.h"

#include "core/errors.h"

namespace kz9 {

void decompress_stream(BytesView blob, const std::string& output_path, const std::optional<Bytes>& expected) {
  (void)blob;
  (void)output_path;
  (void)expected;
  throw base::NotImplementedError("decompress_stream");
}

Bytes decode_framed(BytesView blob) {
  (void)blob;
  throw base::NotImplementedError("decode_framed");
}

}  // namespace kz9
