// Fuzz target: any input must round-trip through QueryableColumnar, and
// both writers must give the same streams. The first byte picks the
// delimiter, the quote mode and the row-group size (1 to 3 rows, or the
// writer's own choice under a byte cap of 16 to 79 bytes, so that small
// tables get groups of several sizes); the rest is the table.
// One flipped bit in the blocks (at a place the input picks) must make
// decode and query fail with one of the system's errors, or give the
// undamaged answer: never other bytes. The check of a first row said to be
// the header refuses exactly the tables the writer told so refuses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "codecs/qcsv/queryable_columnar.h"
#include "core/errors.h"
#include "core/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // One input file per process, removed when the process exits.
  static const struct Input {
    std::string path = "/tmp/qcsv_roundtrip_fuzz." + std::to_string(getpid());
    ~Input() { std::remove(path.c_str()); }
  } input;
  const std::string& path = input.path;
  const char* delims[] = {",", "\t", "::", "\""};
  uint8_t opt = data[0];
  std::string table(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::write_file(path, table);
  const uint64_t rg = (opt >> 2) & 3;  // 0: chosen by the writer
  qcsv_codec::QueryableColumnar codec(delims[opt & 3], rg, (opt & 16) != 0, (opt & 32) != 0);
  codec.max_group_bytes = 16 + table.size() % 64;
  auto enc = codec.encode(path);
  if (!enc.raw || *enc.raw != table) abort();
  if (qcsv_codec::QueryableColumnar().decode(enc.streams) != table) abort();
  if (!(opt & 16) && codec.encode_streaming(path, std::nullopt).streams != enc.streams) abort();
  const kz9::QueryResult answer = codec.query(enc.streams);
  {
    const auto refused = [](const std::function<void()>& run) {
      try {
        run();
      } catch (const base::ValueError& e) {
        if (std::string(e.what()).rfind(qcsv_codec::FIRST_LINE_NOT_A_ROW, 0) != 0) throw;
        return true;
      }
      return false;
    };
    qcsv_codec::QueryableColumnar told(delims[opt & 3], rg, false, (opt & 32) != 0);
    told.first_row_header = true;
    if (refused([&] { told.encode(path); }) != refused([&] { qcsv_codec::check_header_row(table, delims[opt & 3]); }))
      abort();
  }

  base::Bytes blocks = enc.streams.at("blocks");
  if (!blocks.empty()) {
    const size_t at = std::hash<std::string>{}(table) % blocks.size();
    blocks[at] = static_cast<char>(static_cast<uint8_t>(blocks[at]) ^ (1u << (opt >> 5)));
    kz9::StreamSet damaged = enc.streams;
    damaged.set("blocks", blocks);
    try {
      if (qcsv_codec::QueryableColumnar().decode(damaged) != table) abort();
    } catch (const base::Error&) {
    }
    try {
      if (codec.query(damaged).rows != answer.rows) abort();
    } catch (const base::Error&) {
    }
  }
  return 0;
}
