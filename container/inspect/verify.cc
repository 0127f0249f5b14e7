#include "container/inspect/verify.h"

#include <algorithm>
#include <iostream>

#include "container/inspect/round_trip.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9 {

bool verify(const std::string& domain, const std::string& input_path, const std::optional<std::string>& template_csv,
            int preset, std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware) {
  return verify_with(registry_codec_factory(), domain, input_path, template_csv, preset, max_lines, delimiter,
                     quote_aware);
}

bool verify_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                 const std::optional<std::string>& template_csv, int preset, std::optional<int64_t> max_lines,
                 const std::string& delimiter, bool quote_aware) {
  const RoundTrip r =
      encode_pack_decode_with(factory, domain, input_path, template_csv, preset, max_lines, delimiter, quote_aware);
  const bool ok = r.decoded == r.encoded;
  std::cout << "[" << domain << "] " << base::base_name(input_path) << ": original=" << r.encoded.size()
            << "  kz9=" << r.packed.size() + 5 << "  LOSSLESS=" << (ok ? "True" : "False") << "\n";
  if (ok) {
    std::cout.flush();
    return true;
  }
  if (auto line = base::first_diff_line(r.encoded, r.decoded)) std::cout << *line << "\n";
  std::cout.flush();
  throw base::ExitRequest{2};
}

}  // namespace kz9
