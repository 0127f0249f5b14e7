#include "container/integrity.h"

#include <unistd.h>

#include <iostream>

#include "core/sha256.h"

namespace kz9 {

Bytes integrity_trailer(BytesView digest) {
  Bytes out;
  out.reserve(INTEG_LEN);
  out.append(digest);
  out.append(INTEG_MAGIC);
  return out;
}

Bytes _append_integrity(BytesView blob, BytesView original) {
  Bytes out;
  out.reserve(blob.size() + INTEG_LEN);
  out.append(blob);
  out.append(base::sha256(original));
  out.append(INTEG_MAGIC);
  return out;
}

SplitIntegrity _split_integrity(BytesView blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - INTEG_MAGIC.size()) == INTEG_MAGIC) {
    return {blob.substr(0, blob.size() - INTEG_LEN), Bytes(blob.substr(blob.size() - INTEG_LEN, DIGEST_LEN))};
  }
  return {blob, std::nullopt};
}

bool integrity_matches(BytesView data, const std::optional<Bytes>& expected) {
  return !expected || base::sha256(data) == *expected;
}

void _verify_integrity(BytesView data, const std::optional<Bytes>& expected, const std::string& output_path) {
  if (!expected) {
    std::cout << INTEGRITY_ABSENT_LINE << std::endl;
    return;
  }
  if (base::sha256(data) != *expected) {
    ::unlink(output_path.c_str());  // a failure to remove is ignored
    throw KZ9Error(INTEGRITY_FAILED_TEXT);
  }
  std::cout << INTEGRITY_VERIFIED_LINE << std::endl;
}

}  // namespace kz9
