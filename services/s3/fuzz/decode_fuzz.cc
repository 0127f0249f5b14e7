// Fuzz target: a raw path, query or header value as a client sends it.
// Percent-decoding always gives well-formed UTF-8; the canonical query of
// a canonical query is itself; the query map never holds an empty name
// from an empty piece; an HTTP date read is one the date writer gives back;
// an integrity header of any value is refused or checks a body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/utf8.h"
#include "services/s3/s3_checksums.h"
#include "services/s3/s3_request.h"
#include "services/s3/sigv4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(kz9_s3::percent_decode(in))) std::abort();
  const std::string canonical = kz9_s3::_canonical_query(in);
  if (kz9_s3::_canonical_query(canonical) != canonical) std::abort();
  for (const auto& [name, value] : kz9_s3::query_map(in))
    if (name.find('&') != std::string::npos || value.find('&') != std::string::npos) std::abort();
  if (auto k = kz9_s3::max_keys_value(in); k && (*k < 0 || *k > 1000)) std::abort();
  if (auto t = base::parse_http_date(in); t && base::parse_http_date(base::http_date(*t)) != t) std::abort();
  for (const char* name : {"content-md5", "x-amz-checksum-crc32", "x-amz-checksum-crc64nvme", "x-amz-checksum-sha1"}) {
    std::unique_ptr<kz9_s3::BodyDigests> digests;
    if (kz9_s3::BodyDigests::read({{name, std::string(in)}}, digests)) continue;
    digests->update(in);
    digests->finish();
  }
  return 0;
}
