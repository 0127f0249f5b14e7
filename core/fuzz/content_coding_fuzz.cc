// libFuzzer target: the content-coding decoder on arbitrary bodies. The
// first byte picks the coding, the second the size of the pieces the body
// comes in. Every body decodes or is refused with ValueError, and the
// outcome (the words, and the bytes of a body that decodes) is the same
// whether the body comes whole or in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/content_coding.h"
#include "core/errors.h"

namespace {

// Decoded bytes beyond this are not followed (a small body may decode to
// gigabytes); such a body is not compared.
constexpr size_t kMaxOut = size_t{1} << 24;

struct Outcome {
  std::string out, error;
  bool capped = false;
};

Outcome decode_in_pieces(const std::string& coding, base::BytesView body, size_t piece) {
  Outcome o;
  try {
    base::ContentDecoder dec(coding);
    char buf[4096];
    for (size_t at = 0; at <= body.size(); at += piece) {
      base::BytesView in = body.substr(std::min(at, body.size()), piece);
      while (size_t k = dec.decode(in, buf, sizeof buf)) {
        o.out.append(buf, k);
        if (o.out.size() > kMaxOut) {
          o.capped = true;
          return o;
        }
      }
      if (!in.empty()) {
        std::fprintf(stderr, "the decoder left input unread\n");
        std::abort();
      }
    }
    dec.finish();
  } catch (const base::ValueError& e) {
    o.error = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kCodings[] = {"gzip", "deflate", "br", "zstd", "gzip, br", "identity"};
  const std::string coding = kCodings[data[0] % (sizeof kCodings / sizeof kCodings[0])];
  const size_t piece = 1 + data[1] % 17;
  const base::BytesView body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Outcome whole = decode_in_pieces(coding, body, body.size() + 1);
  const Outcome pieces = decode_in_pieces(coding, body, piece);
  if (whole.capped || pieces.capped) return 0;
  // A refused body may have handed on more or fewer of its bytes before
  // the refusal, never other ones.
  const std::string& shorter = whole.out.size() < pieces.out.size() ? whole.out : pieces.out;
  const std::string& longer = whole.out.size() < pieces.out.size() ? pieces.out : whole.out;
  const bool same_bytes = whole.error.empty() ? whole.out == pieces.out : longer.compare(0, shorter.size(), shorter) == 0;
  // The refusal must agree, without the decoder's own detail on damaged
  // bytes, which depends on how far it got. With two codings, which of
  // them fails first on a damaged body depends on that too.
  const bool layered = coding.find(',') != std::string::npos;
  auto words = [](const std::string& e) { return e.substr(0, e.find(" (")); };
  const bool same_words =
      layered ? whole.error.empty() == pieces.error.empty() : words(whole.error) == words(pieces.error);
  if (!same_bytes || !same_words) {
    std::fprintf(stderr, "%s: whole gives %zu bytes '%s', pieces of %zu give %zu bytes '%s'\n", coding.c_str(),
                 whole.out.size(), whole.error.c_str(), piece, pieces.out.size(), pieces.error.c_str());
    std::abort();
  }
  return 0;
}
