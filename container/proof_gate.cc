#include "container/proof_gate.h"

#include <iostream>

#include "container/pack.h"
#include "core/errors.h"

namespace kz9 {

CodecFactory registry_codec_factory() {
  return [](const std::string& domain, const MakeCodecOptions& options) { return make_codec(domain, options); };
}

ProofGate::ProofGate(const CodecFactory& factory, const std::string& domain)
    : checker_(factory(domain, MakeCodecOptions{})) {}

Bytes ProofGate::decode(BytesView packed, size_t at) { return checker_->decode(unpack(packed, at)); }

void refuse_mismatch() {
  std::cout << REFUSAL_MISMATCH_LINE << "\n";
  std::cout.flush();
  throw base::ExitRequest{2};
}

}  // namespace kz9
