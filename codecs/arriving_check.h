// For fuzz entries and tests of codecs that take streams as they arrive:
// decodes a stream set whole, then again with each arriving stream handed
// over in small pieces from a producer thread, and tells whether the
// outcomes (the bytes, or the error's kind and text) agree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "core/arriving_stream.h"
#include "core/entropy.h"
#include "core/errors.h"

namespace kz9 {

// The first disagreement ("<stream>: ..."), or "" when every way agrees.
// `make` builds a fresh codec object for each decode; `pieces` are the
// piece sizes tried (a piece of one byte runs on the decoding thread).
inline std::string arriving_disagreement(const std::function<CodecPtr()>& make, const StreamSet& streams,
                                         const std::vector<size_t>& pieces = {1, 5, 4096}) {
  auto outcome = [](const std::function<void(Bytes&)>& decode) {
    Bytes out;
    try {
      decode(out);
    } catch (const base::Error& e) {
      return std::string("error ") + e.kind() + ": " + e.what();
    }
    return "bytes " + out;
  };
  const std::string whole = outcome([&](Bytes& out) { out = make()->decode(streams); });
  for (const std::string& name : make()->arriving_streams()) {
    const Bytes* body = streams.find(name);
    if (!body) continue;
    StreamSet rest;
    for (const auto& [n, data] : streams)
      if (n != name) rest.set(n, data);
    // Pieces of a few bytes cut entries everywhere; byte by byte runs on
    // the decoding thread (a thread hand-over a byte is slow to fuzz).
    for (size_t piece : pieces) {
      const std::string got = outcome([&](Bytes& out) {
        base::BackendReader reader(*body, base::B_STORED);
        base::ArrivingStream arriving([&reader](char* o, size_t n) { return reader.read(o, n); }, piece > 1,
                                          piece, 3);
        make()->decode_arriving(rest, name, arriving, [&out](BytesView p) { out.append(p); });
      });
      if (got != whole) return name + ": pieces of " + std::to_string(piece) + " give " + got.substr(0, 200);
    }
  }
  return "";
}

}  // namespace kz9
