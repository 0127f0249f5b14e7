#include "container/inspect/verify.h"

#include <algorithm>
#include <iostream>

#include "container/inspect/round_trip.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9 {

std::optional<std::string> first_diff_line(base::BytesView expected, base::BytesView actual) {
  const size_t n = std::min(expected.size(), actual.size());
  const auto hit = std::mismatch(expected.begin(), expected.begin() + n, actual.begin());
  if (hit.first == expected.begin() + n) return std::nullopt;
  const size_t i = static_cast<size_t>(hit.first - expected.begin());
  const size_t lo = i > 30 ? i - 30 : 0;
  const size_t hi = i + 30;
  auto window = [&](base::BytesView b) { return b.substr(lo, std::min(hi, b.size()) - lo); };
  return "  first diff @ " + std::to_string(i) + ": " + base::bytes_literal(window(expected)) + " vs " +
         base::bytes_literal(window(actual));
}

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
  if (auto line = first_diff_line(r.encoded, r.decoded)) std::cout << *line << "\n";
  std::cout.flush();
  throw base::ExitRequest{2};
}

}  // namespace kz9
