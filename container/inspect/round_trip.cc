#include "container/inspect/round_trip.h"

#include "container/pack.h"
#include "container/proof_gate.h"
#include "core/errors.h"

namespace kz9 {

RoundTrip encode_pack_decode(const std::string& domain, const std::string& input_path,
                             const std::optional<std::string>& template_csv, int preset,
                             std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware) {
  return encode_pack_decode_with(registry_codec_factory(), domain, input_path, template_csv, preset, max_lines,
                                 delimiter, quote_aware);
}

RoundTrip encode_pack_decode_with(const CodecFactory& factory, const std::string& domain,
                                  const std::string& input_path, const std::optional<std::string>& template_csv,
                                  int preset, std::optional<int64_t> max_lines, const std::string& delimiter,
                                  bool quote_aware) {
  if (max_lines && *max_lines < 0)
    throw base::ValueError("a line limit must not be negative: " + std::to_string(*max_lines));
  MakeCodecOptions enc_opts;
  enc_opts.template_csv = template_csv;
  enc_opts.delimiter = delimiter;
  enc_opts.quote_aware = quote_aware;
  CodecPtr encoder = factory(domain, enc_opts);
  std::optional<uint64_t> limit;
  if (max_lines) limit = static_cast<uint64_t>(*max_lines);
  EncodeResult enc = encoder->encode(input_path, limit);
  if (!enc.raw) throw base::ValueError("codec '" + domain + "' returned no copy of the encoded bytes");

  RoundTrip r;
  // Every stream through xz, whatever the codec asks to store: the figure
  // is the size of the streams as this preset compresses them.
  r.packed = pack(enc.streams, preset).blob;
  enc.streams = StreamSet();  // the packed copy is all that is needed from here on

  r.decoded = ProofGate(factory, domain).decode(r.packed, 0);
  r.encoded = std::move(*enc.raw);
  return r;
}

}  // namespace kz9
