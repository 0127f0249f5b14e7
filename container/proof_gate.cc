/*
 * Proves a packed stream set by decoding it again and comparing the result with the original, held
 * in memory or read back from its file. ProofGate builds one checking codec with default options,
 * unpacks the streams for it and passes the decoded pieces to a comparison. With a file, those
 * pieces go through FileComparer::feed, then finish() settles the verdict and digest() gives the
 * hash of the bytes read. A failed proof becomes a ProofRefused error through refuse_mismatch.
 */
#include "container/proof_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "codecs/qcsv/queryable_columnar.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "core/byte_source.h"
#include "core/errors.h"

namespace kz9 {

CodecFactory registry_codec_factory() {
  return [](const std::string& domain, const MakeCodecOptions& options) { return make_codec(domain, options); };
}

CodecFactory table_header_factory(CodecFactory inner, bool header) {
  return [inner = std::move(inner), header](const std::string& domain, const MakeCodecOptions& options) {
    CodecPtr codec = inner(domain, options);
    // MakeCodecOptions has no header field, so the decision is set on the finished object; the
    // cast is null for other codecs, which pass through untouched.
    if (auto* t = dynamic_cast<qcsv_codec::QueryableColumnar*>(codec.get())) {
      t->guess_header = false;
      t->first_row_header = header;
    }
    return codec;
  };
}

void check_table_header_row(const std::optional<BytesView>& bytes, const std::string& path,
                            const std::string& delimiter) {
  if (bytes) qcsv_codec::check_header_row(*bytes, delimiter);
  else qcsv_codec::check_header_row_file(path, delimiter);
}

ProofGate::ProofGate(const CodecFactory& factory, const std::string& domain)
    : checker_(factory(domain, MakeCodecOptions{})) {}

// `packed` outlives every decode here: a codec that reads lent streams
// gets the stored ones without a copy.
StreamSet ProofGate::streams(BytesView packed, size_t at) const {
  return checker_->reads_lent_streams() ? unpack_lent(packed, at) : unpack(packed, at);
}

Bytes ProofGate::decode(BytesView packed, size_t at) { return checker_->decode(streams(packed, at)); }

bool ProofGate::proves(BytesView packed, size_t at, BytesView original) {
  bool same = true;
  size_t pos = 0;  // bytes of `original` matched so far
  checker_->decode_into(streams(packed, at), [&](BytesView piece) {
    if (!same) return;
    // The size test comes first so memcmp cannot read past the original. With 10 bytes in all and
    // 8 matched, a piece of 3 exceeds the 2 left and fails. While `same` holds, pos is at most
    // original.size(), so the subtraction cannot wrap.
    same = piece.size() <= original.size() - pos && std::memcmp(piece.data(), original.data() + pos, piece.size()) == 0;
    pos += piece.size();
  });
  // Catches output that matched but stopped early, which no piece comparison would notice.
  return same && pos == original.size();
}

bool ProofGate::proves(BytesView packed, size_t at, FileComparer& original) {
  checker_->decode_into(streams(packed, at), [&original](BytesView piece) { original.feed(piece); });
  return original.finish();
}

// A block of 0 is raised to 1, since a zero-byte read would look like the end of the file.
FileComparer::FileComparer(const std::string& path, size_t block) : block_size_(block ? block : 1) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) base::raise_errno(errno, path);
}

FileComparer::~FileComparer() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileComparer::refill() {
  block_.resize(block_size_);
  // Shrinks the block to the bytes actually read, so a short last block ends where the file does
  // and an empty one means the end.
  block_.resize(base::pread_full(fd_, block_.data(), block_.size(), offset_));
  offset_ += block_.size();
  pos_ = 0;
  hash_.update(block_);
  return !block_.empty();
}

void FileComparer::feed(BytesView piece) {
  while (same_ && !piece.empty()) {
    // Both sides start at 0, so the first non-empty piece triggers the first read.
    if (pos_ == block_.size() && !refill()) {
      same_ = false;  // the output runs past the end of the file
      break;
    }
    const size_t n = std::min(piece.size(), block_.size() - pos_);
    if (std::memcmp(piece.data(), block_.data() + pos_, n) != 0) same_ = false;
    pos_ += n;
    piece.remove_prefix(n);
  }
}

bool FileComparer::finish() {
  if (!same_) return false;
  if (pos_ < block_.size()) return same_ = false;  // the file holds more than the output
  // One more read must come back empty. For 8 matching bytes in blocks of 4, this is the third
  // read, and it tells a file that ends here from a longer one.
  if (refill()) return same_ = false;
  return true;
}

Bytes FileComparer::digest() { return hash_.digest(); }

base::ProofRefused refusal(std::string text, const std::string& output_path) {
  return base::ProofRefused(std::move(text), &progress_stream(output_path) == &std::cerr);
}

void refuse_mismatch(const std::string& output_path) {
  throw refusal(std::string(REFUSAL_MISMATCH_LINE) + "\n", output_path);
}

}  // namespace kz9
