/*
 * Turns raw fuzz bytes into codec calls and aborts when a result is wrong. One entry cuts the
 * bytes into streams and compares whole decoding with piecewise decoding, and the other encodes
 * them as a log and expects the same bytes back.
 */
#include "codecs/sshlog/fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>

#include "codecs/arriving_check.h"
#include "codecs/sshlog/lossless_ssh.h"
#include "core/errors.h"
#include "core/lines.h"

namespace sshlog_fuzz {

void decode_one(base::BytesView data) {
  base::StreamSet streams;
  size_t start = 0;
  for (const char* name : sshlog_codec::STREAM_NAMES) {
    // Input ending in 0xFE still yields one last empty stream, because start then equals the size.
    // Only the next step moves start past it and ends the loop.
    if (start > data.size()) break;
    size_t sep = data.find('\xfe', start);
    size_t end = sep == base::BytesView::npos ? data.size() : sep;
    streams.set(name, base::Bytes(data.substr(start, end - start)));
    start = end + 1;
  }
  // Decoded whole, or with any line-entry stream arriving in pieces: the
  // same bytes or the same error.
  const std::string differs = kz9::arriving_disagreement(
      [] { return std::make_unique<sshlog_codec::LosslessSSH>(); }, streams);
  if (!differs.empty()) {
    std::fprintf(stderr, "arriving decode differs: %s\n", differs.c_str());
    std::abort();
  }
}

void roundtrip_one(base::BytesView data) {
  // Being static, the encoder loads the template CSV once and not for every input.
  static sshlog_codec::LosslessSSH encoder(std::string(KZ9_SOURCE_DIR) +
                                           "/codecs/sshlog/templates/sshd_templates.csv");
  base::SplitLines split = base::split_lines(data);
  kz9::LinesResult r = encoder.encode_lines(split.lines, split.trailing_nl);
  if (sshlog_codec::LosslessSSH().decode(r.streams) != data) {
    std::fprintf(stderr, "round trip mismatch\n");
    std::abort();
  }
}

}  // namespace sshlog_fuzz
