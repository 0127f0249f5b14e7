// Decoding of an HTTP body sent in a content coding (the Content-Encoding
// of the answer), strict about where the coded body ends: the body must
// end exactly where its coding does.
//   - gzip (also x-gzip): one or more members back to back, each checked
//     by its CRC-32 and length;
//   - deflate: a zlib stream (checked by its Adler-32) or, when the body
//     does not begin with a zlib header, a bare deflate stream;
//   - br: one brotli stream;
//   - zstd: one or more frames back to back (skippable frames allowed);
//   - identity: the bytes as they are.
// A list of codings ("gzip, br") is undone from the last to the first.
// Failures raise ValueError with the coding's name in them:
//   "the answer's gzip body ends early"       the body ends inside the coding
//   "bytes after the end of the gzip body"    the body goes on after its end
//   "the answer's gzip body is damaged (...)" the coded bytes do not decode
// Output comes in pieces no larger than the caller asks for, so a body
// that decodes to much more than it weighs never sits in memory whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace base {

// True for a content coding name (any letter case) that ContentDecoder
// undoes: identity, gzip, x-gzip, deflate, br, zstd.
bool is_known_content_coding(std::string_view coding);

class ContentDecoder {
 public:
  // `content_encoding`: the field's value, a comma-separated list. Raises
  // ValueError naming a coding that is not undone here.
  explicit ContentDecoder(std::string_view content_encoding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes coded bytes from the front of `in` (advancing it past what was
  // used) into out[0, n); returns how many bytes were written. 0 means the
  // decoder needs more of the body: `in` is empty then. Call it again with
  // an empty `in` until it returns 0: it may hold decoded bytes still.
  size_t decode(BytesView& in, char* out, size_t n);
  // The body has ended (decode() returned 0 on the last of it): raises
  // when the coded body did not end exactly there.
  void finish();

  class Layer;  // one coding of the list

 private:
  // Decoded output of layer i, waiting to be fed to layer i + 1.
  struct Stage {
    std::string buf;
    size_t pos = 0;
  };
  size_t pull(size_t i, BytesView& in, char* out, size_t n);

  std::vector<std::unique_ptr<Layer>> layers_;  // the wire's coding first
  std::vector<Stage> stages_;                   // one fewer than layers_
};

}  // namespace base
