// The proof gate: nothing is written, and no figure is reported, until the
// packed stream set decodes to exactly the bytes that were encoded. The
// gate decodes as decompress and the framed reader will, with a codec built
// from the domain name alone (a decode never needs the options the encode
// was made with), so a file the gate passes is one decompress restores.
// Whole-file, streaming and queryable compress and verify all use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "codecs/codec.h"
#include "container/registry.h"
#include "core/bytes.h"
#include "core/refusal.h"
#include "core/sha256.h"

namespace kz9 {

// Builds a codec object for a domain; make_codec in production, a test
// codec in tests.
using CodecFactory = std::function<CodecPtr(const std::string& domain, const MakeCodecOptions& options)>;

// The registry's make_codec as a factory.
CodecFactory registry_codec_factory();

// `inner` with the table codec's header decision made by the caller: its
// first row is the header exactly when `header` holds, never guessed.
// Other codecs come from `inner` as they are.
CodecFactory table_header_factory(CodecFactory inner, bool header);

// The refusal the table codec gives a first row said to be the header
// (table_header_factory with `header`) that is no row of the table
// `delimiter` cuts the input into (ValueError "the first line cannot be the
// header: ..."), for an input another codec archives: read from `bytes`
// when given, else from the file at `path`. Returns when the first line
// can be the header.
void check_table_header_row(const std::optional<BytesView>& bytes, const std::string& path,
                            const std::string& delimiter);

inline constexpr const char* REFUSAL_MISMATCH_LINE = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch";

class FileComparer;

class ProofGate {
 public:
  // Builds the checking codec: `factory`(domain, default options).
  ProofGate(const CodecFactory& factory, const std::string& domain);

  ProofGate(const ProofGate&) = delete;
  ProofGate& operator=(const ProofGate&) = delete;

  // What the reader rebuilds from the packed stream set starting at byte
  // `at` of `packed`. Container and codec errors pass unchanged.
  Bytes decode(BytesView packed, size_t at = 0);

  // True when decode(packed, at) equals `original` byte for byte. The
  // decoder's output is compared as it hands it on, so a codec that
  // decodes in pieces never holds the whole of it.
  bool proves(BytesView packed, size_t at, BytesView original);

  // The same against a file that is read again block by block as the
  // decoder hands its output on (see FileComparer), so neither the
  // original nor the decoded output is ever held whole.
  bool proves(BytesView packed, size_t at, FileComparer& original);

 private:
  StreamSet streams(BytesView packed, size_t at) const;

  CodecPtr checker_;  // one object decodes every stream set in turn
};

// Compares output that arrives piece by piece with the bytes of a file,
// read in blocks of `block` bytes as the pieces need them, and hashes every
// byte it reads, so a proof against a large input costs one block of it.
class FileComparer {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  // Opens the file (FileNotFoundError/OSError).
  explicit FileComparer(const std::string& path, size_t block = kBlock);
  ~FileComparer();
  FileComparer(const FileComparer&) = delete;
  FileComparer& operator=(const FileComparer&) = delete;

  // Compares the next piece of output with the next bytes of the file;
  // after a difference the rest is ignored.
  void feed(BytesView piece);
  // True when every piece matched and the file ends where they end.
  // Reads and hashes whatever of the file is left. REQUIRES: called once,
  // after the last feed().
  bool finish();
  // SHA-256 of the bytes of the file. REQUIRES: finish() returned true.
  Bytes digest();
  // Bytes of the file read so far (its size once finish() returned true).
  uint64_t bytes_read() const { return offset_; }

 private:
  // Reads the next block; false at the end of the file.
  bool refill();

  int fd_ = -1;
  size_t block_size_;     // bytes of one read
  Bytes block_;           // the last block read
  size_t pos_ = 0;        // bytes of block_ already compared
  uint64_t offset_ = 0;   // file offset of the byte after block_
  bool same_ = true;      // no difference seen
  base::Sha256 hash_;     // over every byte read
};

// The refusal of a run that writes `output_path`: `text` (whole lines) is
// shown where the run's report goes, on standard error when the archive
// itself goes to standard output.
base::ProofRefused refusal(std::string text, const std::string& output_path);

// Raises refusal(REFUSAL_MISMATCH_LINE) for `output_path`: the proof
// failed and callers have written nothing. Prints nothing itself.
[[noreturn]] void refuse_mismatch(const std::string& output_path);

}  // namespace kz9
