/*
 * Feeds arbitrary bytes to the codec in two ways: as a damaged set of streams to decode and query,
 * and as an input file to encode and restore. The first tolerates the codec's own errors by
 * running each call through a wrapper that swallows base::Error, while the second lets such errors
 * out and aborts on a mismatch. The calls for damaged streams share one stream set, and each runs
 * whether or not an earlier one failed.
 */
#include "codecs/qndjson/fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codecs/qndjson/queryable_json.h"
#include "core/errors.h"
#include "core/files.h"

namespace qndjson_fuzz {

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "qjson fuzz fault: %s\n", what);
  std::abort();
}

// Runs f; the codec's own error kinds are expected answers to bad input.
template <typename F>
void expect_clean(F&& f) {
  // Only base::Error is swallowed; another exception type passes through to the caller.
  try {
    f();
  } catch (const base::Error&) {
  }
}

}  // namespace

void decode_one(base::BytesView data) {
  static const char* names[] = {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"};
  kz9::StreamSet streams;
  size_t k = 0, start = 0;
  while (k < 7) {
    size_t cut = data.find("\xFF\xFE", start);
    // With fewer than six markers the later streams stay unset rather than empty: "A\xFF\xFEB"
    // sets meta to A and template to B, and no others. Bytes after a seventh marker are dropped.
    streams.set(names[k++], base::Bytes(data.substr(start, cut == base::BytesView::npos ? cut : cut - start)));
    if (cut == base::BytesView::npos) break;
    start = cut + 2;
  }
  qndjson_codec::QueryableJSON codec;
  expect_clean([&] { codec.decode(streams); });
  expect_clean([&] { codec.field_names(streams); });
  expect_clean([&] { codec.query(streams); });
  expect_clean([&] {
    codec.query(streams, {{0, kz9::Predicate::range(-5, 1000)}}, std::vector<int64_t>{0, 0});
  });
  const base::Bytes* blocks = streams.find("blocks");
  base::BytesView b = blocks ? base::BytesView(*blocks) : base::BytesView();
  expect_clean([&] {
    codec.query(streams, {{0, kz9::Predicate::eq("x")}}, std::nullopt, [&](uint64_t off, uint64_t clen) {
      // The bounds check comes first because substr throws std::out_of_range for an offset past
      // the end, which expect_clean would not catch; a too large clen is merely cut short.
      return off < b.size() ? base::Bytes(b.substr(off, clen)) : base::Bytes();
    });
  });
}

void roundtrip_one(base::BytesView data) {
  // One directory serves all calls, so each input overwrites the file of the one before.
  static base::TempDir dir("qjson-fuzz");
  const std::string path = dir.path() + "/in.ndjson";
  base::write_file(path, data);
  // Sizes run from 1 to 4, so short inputs still fill several groups: '{' is 123, 123 % 4 is 3,
  // giving 4. Zero, for empty input, selects the codec's default.
  uint64_t rg = data.empty() ? 0 : 1 + static_cast<unsigned char>(data[0]) % 4;
  qndjson_codec::QueryableJSON codec(rg);
  kz9::EncodeResult mem = codec.encode(path);
  kz9::EncodeResult str = codec.encode_streaming(path, std::nullopt);
  if (!(mem.streams == str.streams)) fault("the two writers disagree");
  if (!mem.raw || *mem.raw != data) fault("encoded bytes differ from the input");
  // A codec with the default row group can decode this, because the size used is read from "meta".
  if (qndjson_codec::QueryableJSON().decode(mem.streams) != data) fault("decode is not exact");
  codec.query(mem.streams);  // every structured row must read back
}

}  // namespace qndjson_fuzz
