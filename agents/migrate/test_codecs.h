// Codecs for the migrator's tests, reached through the codec-factory
// seam, under real domain names (the container records their ids): "log"
// sleeps in its encode for 4 s, "vcf" decodes one byte too many (the gate
// refuses it); every other domain is the registry's.
#pragma once

#include <chrono>
#include <thread>

#include "container/pipeline_test_codecs.h"
#include "container/proof_gate.h"

namespace kz9_migrate::testing {

class SleepyCodec : public kz9::testing_codecs::TestCodec {
 public:
  SleepyCodec() : TestCodec({}, nullptr) {}
  kz9::EncodeResult encode_bytes(base::BytesView input) override {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return TestCodec::encode_bytes(input);
  }
};

inline kz9::CodecFactory factory() {
  kz9::CodecFactory registry = kz9::registry_codec_factory();
  return [registry](const std::string& domain, const kz9::MakeCodecOptions& o) -> kz9::CodecPtr {
    if (domain == "log") return std::make_unique<SleepyCodec>();
    if (domain == "vcf") {
      kz9::testing_codecs::Behaviour b;
      b.corrupt_decode = true;
      return std::make_unique<kz9::testing_codecs::TestCodec>(b, nullptr);
    }
    return registry(domain, o);
  };
}

}  // namespace kz9_migrate::testing
