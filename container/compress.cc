#include "container/compress.h"


#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>

#include "container/backends.h"
#include "container/integrity.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/resources.h"
#include "core/text.h"
#include "core/value.h"

namespace kz9 {

CodecFactory registry_codec_factory() {
  return [](const std::string& domain, const MakeCodecOptions& options) { return make_codec(domain, options); };
}

bool is_queryable_domain(const std::string& domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

unsigned extra_encode_threads() {
  // A preset-9 xz encoder takes about 674 MiB: run a second one beside the
  // pack only when 1 GiB is free for it.
  return kz9_core::encode_workers(2, uint64_t{1} << 30) - 1;
}

std::string share_text(uint64_t written, uint64_t original) {
  if (original == 0) return "empty input";
  return base::fixed(static_cast<double>(written) / static_cast<double>(original) * 100.0, 2) + "% of original";
}

uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options) {
  return compress_with(registry_codec_factory(), domain, input_path, output_path, options);
}

uint64_t compress_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                       const std::string& output_path, const CompressOptions& o) {
  MakeCodecOptions mo;
  mo.template_csv = o.template_csv;
  mo.delimiter = o.delimiter;
  mo.quote_aware = o.quote_aware;
  mo.row_group = o.row_group;
  mo.bloom = o.bloom;
  mo.block_backend = o.block_backend;
  CodecPtr codec = factory(domain, mo);
  const auto t0 = std::chrono::steady_clock::now();

  EncodeResult enc = codec->encode(input_path, o.max_lines);
  if (!enc.raw) throw base::ValueError("codec '" + domain + "' returned no encoded bytes");
  const Bytes& original = *enc.raw;

  // The raw alternative does not depend on the structured encode: build it
  // on its own thread while the streams are packed and proven.
  auto raw_payload = [&original, &o] { return _backend_compress(original, o.backend, o.preset); };
  std::future<Bytes> raw_future;
  if (extra_encode_threads() > 0) raw_future = std::async(std::launch::async, raw_payload);

  Bytes structured;
  {
    Packed packed = pack(enc.streams, o.preset, o.backend, codec->stored_streams);
    structured.reserve(MAGIC.size() + 1 + packed.blob.size());
    structured.append(MAGIC);
    structured.push_back(static_cast<char>(CODEC_ID.at(domain)));
    structured.append(packed.blob);
  }
  enc.streams = StreamSet();  // the encoded streams are no longer needed

  // Verification gate: decode exactly as decompress will, with a codec
  // built from the domain name alone.
  {
    CodecPtr verifier = factory(domain, MakeCodecOptions{});
    Bytes decoded = verifier->decode(unpack(structured, MAGIC.size() + 1));
    if (decoded != original) {
      std::cout << REFUSAL_MISMATCH_LINE << "\n";
      std::cout.flush();
      if (raw_future.valid()) raw_future.wait();
      throw base::ExitRequest{2};
    }
  }

  Bytes raw_body = raw_future.valid() ? raw_future.get() : raw_payload();
  Bytes raw;
  raw.reserve(MAGIC.size() + 2 + raw_body.size());
  raw.append(MAGIC);
  raw.push_back(static_cast<char>(RAW_ID));
  raw.push_back(static_cast<char>(o.backend));
  raw.append(raw_body);
  raw_body.clear();
  raw_body.shrink_to_fit();

  const bool queryable = is_queryable_domain(domain);
  const bool raw_shorter = raw.size() < structured.size();
  const Bytes* chosen = &structured;
  std::string method = domain + " transform";
  if (raw_shorter && o.keep_queryable && queryable) {
    method = domain + " transform (kept queryable; raw would be " + base::group_u(raw.size()) + " B)";
  } else if (raw_shorter) {
    chosen = &raw;
    method = "RAW-LZMA fallback";
    if (queryable && !o.quiet) std::cout << RAW_NOTE_LINE << "\n";
  }
  Bytes out = _append_integrity(*chosen, original);
  base::write_file_atomic(output_path, out);
  const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  if (!o.quiet) {
    std::cout << "[" << domain << "] " << base::base_name(input_path) << "\n"
              << "  original : " << base::grouped_field(static_cast<int64_t>(original.size()), 14) << " bytes\n"
              << "  KZ-9     : " << base::grouped_field(static_cast<int64_t>(out.size()), 14) << " bytes  ("
              << share_text(out.size(), original.size()) << ")  [" << method << "]\n"
              << "  vs structured " << base::group_u(structured.size()) << " / raw-lzma " << base::group_u(raw.size())
              << "\n"
              << "  stats    : " << base::repr(enc.stats) << "\n"
              << "  LOSSLESS (byte-for-byte): True   (" << base::fixed(dt, 1) << "s)\n";
    std::cout.flush();
  }
  return out.size();
}

}  // namespace kz9
