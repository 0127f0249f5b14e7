#include "container/proof_gate.h"

#include <iostream>

#include "container/output_sink.h"
#include "container/pack.h"
#include "core/errors.h"

namespace kz9 {

CodecFactory registry_codec_factory() {
  return [](const std::string& domain, const MakeCodecOptions& options) { return make_codec(domain, options); };
}

ProofGate::ProofGate(const CodecFactory& factory, const std::string& domain)
    : checker_(factory(domain, MakeCodecOptions{})) {}

Bytes ProofGate::decode(BytesView packed, size_t at) { return checker_->decode(unpack(packed, at)); }

void refuse_mismatch(const std::string& output_path) {
  std::ostream& out = progress_stream(output_path);
  out << REFUSAL_MISMATCH_LINE << "\n";
  out.flush();
  throw base::ExitRequest{2};
}

}  // namespace kz9
