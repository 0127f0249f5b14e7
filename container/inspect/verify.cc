#include "container/inspect/verify.h"

#include "container/inspect/round_trip.h"
#include "core/text.h"

namespace kz9 {

VerifyResult verify(const std::string& domain, const std::string& input_path,
                    const std::optional<std::string>& template_csv, int preset, std::optional<int64_t> max_lines,
                    const std::string& delimiter, bool quote_aware) {
  return verify_with(registry_codec_factory(), domain, input_path, template_csv, preset, max_lines, delimiter,
                     quote_aware);
}

VerifyResult verify_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                         const std::optional<std::string>& template_csv, int preset,
                         std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware) {
  const RoundTrip r =
      encode_pack_decode_with(factory, domain, input_path, template_csv, preset, max_lines, delimiter, quote_aware);
  VerifyResult v;
  v.original = r.encoded.size();
  v.kz9 = r.packed.size() + 5;
  v.lossless = r.decoded == r.encoded;
  if (!v.lossless) v.first_diff = base::first_diff_line(r.encoded, r.decoded);
  return v;
}

}  // namespace kz9
