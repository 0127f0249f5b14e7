// The proof gate: nothing is written, and no figure is reported, until the
// packed stream set decodes to exactly the bytes that were encoded. The
// gate decodes as decompress and the framed reader will, with a codec built
// from the domain name alone (a decode never needs the options the encode
// was made with), so a file the gate passes is one decompress restores.
// Whole-file, streaming and queryable compress and verify all use it.
#pragma once

#include <functional>
#include <string>

#include "codecs/codec.h"
#include "container/registry.h"
#include "core/bytes.h"

namespace kz9 {

// Builds a codec object for a domain; make_codec in production, a test
// codec in tests.
using CodecFactory = std::function<CodecPtr(const std::string& domain, const MakeCodecOptions& options)>;

// The registry's make_codec as a factory.
CodecFactory registry_codec_factory();

inline constexpr const char* REFUSAL_MISMATCH_LINE = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch";

class ProofGate {
 public:
  // Builds the checking codec: `factory`(domain, default options).
  ProofGate(const CodecFactory& factory, const std::string& domain);

  ProofGate(const ProofGate&) = delete;
  ProofGate& operator=(const ProofGate&) = delete;

  // What the reader rebuilds from the packed stream set starting at byte
  // `at` of `packed`. Container and codec errors pass unchanged.
  Bytes decode(BytesView packed, size_t at = 0);

  // True when decode(packed, at) equals `original` byte for byte.
  bool proves(BytesView packed, size_t at, BytesView original) { return decode(packed, at) == original; }

 private:
  CodecPtr checker_;  // one object decodes every stream set in turn
};

// Prints the refusal line where the operation's report goes (standard error
// when the archive itself goes to standard output) and ends the operation with
// status 2 (base::ExitRequest); callers have written nothing.
[[noreturn]] void refuse_mismatch(const std::string& output_path);

}  // namespace kz9
