#include "container/backends.h"

#include <lzma.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <thread>
#include <tuple>

#include "container/test_support.h"
#include "core/files.h"
#include "core/progress.h"

namespace kz9 {
namespace {

using kz9_test::noise;
using kz9_test::raised;
using kz9_test::shell;

const Bytes kText = [] {
  Bytes t;
  for (int i = 0; i < 2000; ++i) t += "Dec 14 05:32:07 host sshd[" + std::to_string(1000 + i % 97) + "]: Accepted publickey\n";
  return t;
}();

// Restores the ceiling after a test lowers it.
struct ScopedCeiling {
  explicit ScopedCeiling(uint64_t c) { set_backend_decode_ceiling(c); }
  ~ScopedCeiling() { set_backend_decode_ceiling(MAX_BACKEND_OUT); }
};

TEST(Backends, Constants) {
  EXPECT_EQ(MAX_BACKEND_OUT, 17179869184ULL);
  EXPECT_EQ(backend_decode_ceiling(), MAX_BACKEND_OUT);
  EXPECT_EQ(INTEG_LEN, 36u);
  EXPECT_TRUE(STREAMABLE.count("columnar"));
  for (const char* d : {"qcolumnar", "qjson", "qjson2", "jsondoc", "osm", "dicom", "embed"}) {
    EXPECT_FALSE(STREAMABLE.count(d)) << d;
    EXPECT_FALSE(is_streamable(d)) << d;
  }
  for (const auto& d : STREAMABLE) EXPECT_TRUE(is_streamable(d)) << d;
}

TEST(Backends, RoundTripEveryIdAndPreset) {
  struct Case {
    int backend, preset;
  };
  for (Case c : {Case{B_XZ, 0}, Case{B_XZ, 6}, Case{B_XZ, 9}, Case{B_ZSTD, 3}, Case{B_ZSTD, 19}, Case{B_STORED, 9},
                 Case{7, 6}, Case{255, 1}}) {
    for (const Bytes& data : {Bytes(), Bytes("x"), kText, noise(70000)}) {
      Bytes payload = _backend_compress(data, c.backend, c.preset);
      EXPECT_EQ(_backend_decompress(payload, c.backend), data) << c.backend << "/" << c.preset << " size " << data.size();
    }
  }
  EXPECT_EQ(_backend_compress(kText, B_STORED, 9), kText);
  // Ids 3..255 write xz: the payload starts with the xz magic.
  EXPECT_EQ(_backend_compress("abc", 7, 6).substr(0, 6), Bytes("\xfd" "7zXZ\x00", 6));
}

TEST(Backends, ZstdLevelFollowsPreset) {
  // One frame at the level, with its content checksum.
  auto at_level = [](const Bytes& d, int level) {
    Bytes out(ZSTD_compressBound(d.size()), '\0');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    out.resize(ZSTD_compress2(cctx, out.data(), out.size(), d.data(), d.size()));
    ZSTD_freeCCtx(cctx);
    return out;
  };
  Bytes data = kText + noise(5000) + kText;
  for (int preset : {0, 3, 9}) EXPECT_EQ(_backend_compress(data, B_ZSTD, preset), at_level(data, 3)) << preset;
  EXPECT_EQ(_backend_compress(data, B_ZSTD, 10), at_level(data, 10));
  EXPECT_EQ(_backend_compress(data, B_ZSTD, 19), at_level(data, 19));
  EXPECT_NE(at_level(data, 3), at_level(data, 19));
}

TEST(Backends, XzPresetOutOfRangeIsTheLibraryError) {
  EXPECT_EQ(raised([] { _backend_compress("abc", B_XZ, 10); }).kind, "LZMAError");
  EXPECT_EQ(raised([] { _backend_compress("abc", B_XZ, -1); }).kind, "LZMAError");
}

// A zstd frame written by a streaming compressor records no content size.
Bytes zstd_without_size(const Bytes& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue);  // the size is unknown when the frame starts
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

// The payload read piecewise, `piece` bytes a read: the bytes, or the
// error, as the whole decode gives them.
Bytes read_pieces(const Bytes& payload, int backend, size_t piece) {
  base::BackendReader reader(payload, backend);
  Bytes out, buf(piece, '\0');
  for (size_t n; (n = reader.read(buf.data(), piece)) > 0;) {
    out.append(buf.data(), n);
    if (n < piece) {
      EXPECT_EQ(reader.read(buf.data(), piece), 0u) << "a short read ends the payload";
      break;
    }
  }
  return out;
}

// Both ways of decoding `payload` agree: same bytes or same error, in
// pieces of one byte, an odd size and a large one (or those given).
void expect_piecewise_agrees(const Bytes& payload, int backend, const std::string& what,
                             std::initializer_list<size_t> pieces = {1, 777, size_t{1} << 16}) {
  Bytes whole;
  const auto w = raised([&] { whole = _backend_decompress(payload, backend); });
  for (size_t piece : pieces) {
    Bytes got;
    const auto r = raised([&] { got = read_pieces(payload, backend, piece); });
    EXPECT_EQ(r.kind, w.kind) << what << ", pieces of " << piece;
    EXPECT_EQ(r.text, w.text) << what << ", pieces of " << piece;
    if (w.kind.empty()) {
      EXPECT_EQ(got, whole) << what << ", pieces of " << piece;
    }
  }
}

TEST(Backends, MalformedPayloads) {
  Bytes xz = _backend_compress(kText, B_XZ, 6);
  Bytes zs = _backend_compress(kText, B_ZSTD, 3);
  struct Case {
    const char* what;
    Bytes payload;
    int backend;
    const char* text;  // nullptr: decodes to kText
  };
  const Case cases[] = {
      {"random bytes as xz", noise(300), B_XZ, "corrupt backend stream (LZMAError)"},
      {"random bytes as id 9", noise(300), 9, "corrupt backend stream (LZMAError)"},
      {"random bytes as zstd", noise(300), B_ZSTD, "corrupt zstd stream"},
      {"empty zstd", "", B_ZSTD, "corrupt zstd stream"},
      {"xz cut inside its stream", xz.substr(0, xz.size() - 20), B_XZ, "corrupt backend stream (LZMAError)"},
      {"xz cut in half", xz.substr(0, xz.size() / 2), B_XZ, "corrupt backend stream (LZMAError)"},
      {"zstd cut inside its frame", zs.substr(0, zs.size() - 5), B_ZSTD, "corrupt zstd stream"},
      {"xz with a flipped byte", [&] { Bytes b = xz; b[b.size() / 2] ^= 0x55; return b; }(), B_XZ,
       "corrupt backend stream (LZMAError)"},
      {"empty xz", "", B_XZ, "corrupt backend stream (LZMAError)"},
      {"xz followed by junk", xz + "junk after the stream", B_XZ, "trailing bytes after the backend stream"},
      {"xz followed by a second stream", xz + _backend_compress("more", B_XZ, 6), B_XZ,
       "trailing bytes after the backend stream"},
      {"xz followed by one zero byte", xz + Bytes(1, '\0'), B_XZ, "trailing bytes after the backend stream"},
      {"zstd followed by junk", zs + "junk", B_ZSTD, "trailing bytes after the backend stream"},
      {"zstd followed by a second frame", zs + _backend_compress("more", B_ZSTD, 3), B_ZSTD,
       "trailing bytes after the backend stream"},
      {"zstd without content size followed by junk", zstd_without_size(kText) + "x", B_ZSTD,
       "trailing bytes after the backend stream"},
      {"xz exactly", xz, B_XZ, nullptr},
      {"zstd exactly", zs, B_ZSTD, nullptr},
  };
  for (const Case& c : cases) {
    Bytes got;
    auto r = raised([&] { got = _backend_decompress(c.payload, c.backend); });
    if (c.text) {
      EXPECT_EQ(r.kind, "KZ9Error") << c.what;
      EXPECT_EQ(r.text, c.text) << c.what;
    } else {
      EXPECT_EQ(r.kind, "") << c.what << ": " << r.text;
      EXPECT_EQ(got, kText) << c.what;
    }
    expect_piecewise_agrees(c.payload, c.backend, c.what);
  }
  EXPECT_EQ(_backend_decompress("", B_STORED), "");
}

TEST(Backends, ZstdFrameWithoutContentSize) {
  Bytes payload = zstd_without_size(kText);
  ASSERT_EQ(ZSTD_getFrameContentSize(payload.data(), payload.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(_backend_decompress(payload, B_ZSTD), kText);
  EXPECT_EQ(raised([&] { _backend_decompress(payload.substr(0, payload.size() - 3), B_ZSTD); }).text,
            "corrupt zstd stream");
}

TEST(Backends, CeilingAcceptedAtOneRefusedPast) {
  const Bytes data = kText.substr(0, 10000);
  const Bytes xz = _backend_compress(data, B_XZ, 6);
  const Bytes zs = _backend_compress(data, B_ZSTD, 3);
  const Bytes zs_nosize = zstd_without_size(data);
  {
    ScopedCeiling c(data.size());
    EXPECT_EQ(_backend_decompress(xz, B_XZ), data);
    EXPECT_EQ(_backend_decompress(zs, B_ZSTD), data);
    EXPECT_EQ(_backend_decompress(zs_nosize, B_ZSTD), data);
  }
  {
    ScopedCeiling c(data.size() - 1);
    EXPECT_EQ(raised([&] { _backend_decompress(xz, B_XZ); }).text, "xz output exceeds decode ceiling");
    EXPECT_EQ(raised([&] { _backend_decompress(zs, B_ZSTD); }).text, "zstd output exceeds decode ceiling");
    EXPECT_EQ(raised([&] { _backend_decompress(zs_nosize, B_ZSTD); }).text, "zstd output exceeds decode ceiling");
    EXPECT_EQ(_backend_decompress(data, B_STORED), data);  // stored bytes are not decoded
  }
  for (uint64_t ceiling : {data.size() - 1, data.size(), data.size() + 1}) {
    ScopedCeiling c(ceiling);
    const std::string at = "ceiling " + std::to_string(ceiling);
    expect_piecewise_agrees(xz, B_XZ, "xz, " + at);
    expect_piecewise_agrees(zs, B_ZSTD, "zstd, " + at);
    expect_piecewise_agrees(zs_nosize, B_ZSTD, "zstd without size, " + at);
    expect_piecewise_agrees(data, B_STORED, "stored, " + at);
  }
}

TEST(Backends, PiecewiseReadMeetsEveryCutAndFlipAsTheWholeDecode) {
  const Bytes xz = _backend_compress(kText, B_XZ, 6);
  const Bytes zs = _backend_compress(kText, B_ZSTD, 3);
  const Bytes zs_nosize = zstd_without_size(kText);
  for (const auto& [name, payload, backend] :
       {std::tuple{"xz", xz, B_XZ}, std::tuple{"zstd", zs, B_ZSTD}, std::tuple{"zstd without size", zs_nosize, B_ZSTD}}) {
    for (size_t cut = 0; cut <= payload.size(); cut += 1 + payload.size() / 23)
      expect_piecewise_agrees(payload.substr(0, cut), backend, std::string(name) + " cut at " + std::to_string(cut));
    for (size_t at = 0; at < payload.size(); at += 1 + payload.size() / 17) {
      Bytes flipped = payload;
      flipped[at] ^= 0x20;
      expect_piecewise_agrees(flipped, backend, std::string(name) + " flipped at " + std::to_string(at));
    }
  }
  // A refusal stays: the reader raises it again rather than carrying on.
  base::BackendReader reader(xz.substr(0, xz.size() / 2), B_XZ);
  Bytes buf(1 << 20, '\0');
  EXPECT_EQ(raised([&] { reader.read(buf.data(), buf.size()); }).text, "corrupt backend stream (LZMAError)");
  EXPECT_EQ(raised([&] { reader.read(buf.data(), buf.size()); }).text, "corrupt backend stream (LZMAError)");
}

// Sets KZ9_ENCODE_WORKERS for the life of the object.
struct ScopedWorkers {
  explicit ScopedWorkers(const char* n) { ::setenv("KZ9_ENCODE_WORKERS", n, 1); }
  ~ScopedWorkers() { ::unsetenv("KZ9_ENCODE_WORKERS"); }
};

// Restores the xz decoder's memory limit after a test lowers it.
struct ScopedXzLimit {
  explicit ScopedXzLimit(uint64_t bytes) { base::set_xz_decoder_memlimit(bytes); }
  ~ScopedXzLimit() { base::set_xz_decoder_memlimit(UINT64_MAX); }
};

TEST(Backends, XzDictionaryIsSizedToThePayload) {
  // A small payload at preset 9 needs a few KiB to decode, not the preset's
  // 64 MiB dictionary; the stand-alone stream form keeps the whole one.
  const Bytes data = kText.substr(0, 3000);
  ScopedXzLimit limit(uint64_t{1} << 20);
  for (int preset : {0, 6, 9}) EXPECT_EQ(_backend_decompress(_backend_compress(data, B_XZ, preset), B_XZ), data);
  EXPECT_EQ(raised([&] { _backend_decompress(base::xz_compress_stream(data, 9), B_XZ); }).text,
            "corrupt backend stream (MemoryError)");
}

TEST(Backends, SamePayloadsAtEquivalentSettings) {
  struct Case {
    int backend_a, preset_a, backend_b, preset_b;
    bool same;
  };
  for (const Case& c : {Case{B_XZ, 9, B_XZ, 9, true}, Case{B_XZ, 6, B_XZ, 9, true}, Case{B_XZ, 7, 200, 8, true},
                        Case{B_XZ, 5, B_XZ, 6, false}, Case{B_XZ, 0, B_XZ, 1, false}, Case{B_XZ, 10, B_XZ, 10, false},
                        Case{B_XZ, 9, B_ZSTD, 9, false}, Case{B_ZSTD, 0, B_ZSTD, 9, true},
                        Case{B_ZSTD, 9, B_ZSTD, 10, false}, Case{B_ZSTD, 19, B_ZSTD, 19, true},
                        Case{B_STORED, 0, B_STORED, 9, true}, Case{B_STORED, 9, B_XZ, 9, false}}) {
    EXPECT_EQ(base::same_payloads(c.backend_a, c.preset_a, c.backend_b, c.preset_b), c.same)
        << c.backend_a << "/" << c.preset_a << " against " << c.backend_b << "/" << c.preset_b;
    if (c.same && c.preset_a <= 9) {  // the claim itself, on data of two blocks
      const Bytes data = kText + noise(3000);
      EXPECT_EQ(_backend_compress(data, c.backend_a, c.preset_a), _backend_compress(data, c.backend_b, c.preset_b));
    }
  }
}

TEST(Backends, LongXzPayloadIsBlocksWhoseBytesDoNotDependOnThreads) {
  // One whole part and a short second, compressible but not trivially.
  const size_t size = base::XZ_PART + 5000;
  Bytes data;
  data.reserve(size + 64);
  for (uint64_t i = 0; data.size() < size; ++i) data += "row " + std::to_string(i * 2654435761u % 1000003) + " of the table;\n";
  data.resize(size);
  Bytes one, many;
  {
    ScopedWorkers w("1");
    one = _backend_compress(data, B_XZ, 0);
  }
  {
    ScopedWorkers w("3");
    many = _backend_compress(data, B_XZ, 0);
  }
  ASSERT_EQ(one, many);
  base::PayloadParts parts(data, B_XZ, 0);
  EXPECT_EQ(parts.count(), 2u);
  EXPECT_EQ(parts.part_size(1), 5000u);
  for (size_t i = 2; i-- > 0;) parts.compress(i);  // any order
  EXPECT_EQ(parts.finish(), one);

  EXPECT_EQ(_backend_decompress(one, B_XZ), data);
  expect_piecewise_agrees(one, B_XZ, "two blocks", {777, size_t{1} << 16});
  // Damage in each part of the stream (header, first block, second block,
  // index, footer) is refused alike by both decodes.
  for (size_t cut : {size_t{40}, one.size() / 2, one.size() - 200, one.size() - 30, one.size() - 1})
    expect_piecewise_agrees(one.substr(0, cut), B_XZ, "cut at " + std::to_string(cut), {size_t{1} << 16});
  for (size_t at : {size_t{20}, one.size() / 2, one.size() - 200, one.size() - 30, one.size() - 8}) {
    Bytes flipped = one;
    flipped[at] ^= 0x10;
    expect_piecewise_agrees(flipped, B_XZ, "flipped at " + std::to_string(at), {size_t{1} << 16});
  }
  {
    ScopedCeiling c(data.size() - 1);
    EXPECT_EQ(raised([&] { _backend_decompress(one, B_XZ); }).text, "xz output exceeds decode ceiling");
    expect_piecewise_agrees(one, B_XZ, "over the ceiling", {size_t{1} << 16});
  }
  if (kz9_test::have_program("xz")) {  // the xz tool reads the blocks and agrees on the bytes
    base::TempDir dir;
    base::write_file(dir.path() + "/p.xz", one);
    EXPECT_EQ(shell("xz --robot --list " + dir.path() + "/p.xz | awk '$1 == \"totals\" { print $3 }'").out, "2\n");
    EXPECT_EQ(shell("xz -dc " + dir.path() + "/p.xz | cmp -s - " + [&] {
                base::write_file(dir.path() + "/data", data);
                return dir.path() + "/data";
              }() + " && echo same").out,
              "same\n");
  }
  // Stored and zstd payloads are one part whatever their size.
  EXPECT_EQ(base::PayloadParts(data, B_ZSTD, 3).count(), 1u);
  EXPECT_EQ(base::PayloadParts(data, B_STORED, 3).count(), 1u);
}

TEST(Backends, ATallyTellsThePartsItsCodersHoldAndWhatIsLeftOfThem) {
  // Two whole parts and a short third on two coders: while they code, the
  // tally holds each taken part's bytes left, never more parts than
  // coders, each going down; when they are done, every part taken and
  // none held.
  const size_t size = 2 * base::XZ_PART + 300000;
  Bytes data;
  data.reserve(size + 64);
  for (uint64_t i = 0; data.size() < size; ++i)
    data += "row " + std::to_string(i * 2654435761u % 1000003) + " of the table;\n";
  data.resize(size);
  ScopedWorkers w("2");
  base::WorkTally tally;
  std::atomic<bool> done{false};
  bool within_a_part = false, too_many = false, too_large = false;
  std::thread watch([&] {
    while (!done.load()) {
      const base::WorkTally::Parts p = tally.parts();
      too_many = too_many || p.running.size() > 2 || p.taken > 3;
      for (uint64_t left : p.running) {
        too_large = too_large || left > base::XZ_PART;
        within_a_part = within_a_part || (left > 0 && left < base::XZ_PART && left != 300000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Bytes coded = _backend_compress(data, B_XZ, 0, &tally);
  done = true;
  watch.join();
  EXPECT_FALSE(too_many);
  EXPECT_FALSE(too_large);
  EXPECT_TRUE(within_a_part) << "no part was seen part way";
  const base::WorkTally::Parts after = tally.parts();
  EXPECT_EQ(after.taken, 3u);
  EXPECT_TRUE(after.running.empty());
  EXPECT_EQ(tally.amount().bytes, size);
  EXPECT_EQ(_backend_decompress(coded, B_XZ), data);
}

// The xz coder takes a part's input a slice at a time (so progress is
// counted while it codes); its bytes must be the one-call stream coder's
// at the same options, for data that shrinks and for data that does not
// (stored in LZMA2's plain chunks).
TEST(Backends, RepeatedShareCountsRepeatsWithinAnXzPartOnly) {
  // Fresh bytes repeat nothing; a block met again later in its part, at
  // any offset, is found; one met again only in the next part is not (the
  // part's coder never saw it).
  const base::Bytes block = noise(1 << 20, 7);
  const base::Bytes other = noise(1 << 20, 8);
  struct Case {
    const char* name;
    base::Bytes data;
    double low, high;
  };
  const base::Bytes shifted = block + "x" + block + "yz" + block + block;  // 4 MiB: three of four repeat
  base::Bytes apart = block + noise(base::XZ_PART - block.size(), 9);
  apart += block;  // the same block at the start of the next part
  const Case cases[] = {
      {"fresh", noise(3 << 20, 10), 0.0, 0.01},
      {"repeated at odd offsets", shifted, 0.7, 0.8},
      {"repeated in the next part only", apart, 0.0, 0.01},
      {"two blocks each twice", block + other + block + other, 0.45, 0.55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double share = base::xz_repeated_share(c.data);
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
  }
}

TEST(Backends, XzPayloadIsTheOneCallCodersBytes) {
  struct Case {
    const char* what;
    Bytes data;
    int preset;
  };
  Bytes text;
  for (uint64_t i = 0; text.size() < 700000; ++i) text += "id " + std::to_string(i * 2654435761u % 1000003) + " ok;\n";
  const std::vector<Case> cases = {
      {"one byte", "a", 1},
      {"text over several slices, preset 0", text.substr(0, 600000), 0},
      {"text over several slices, preset 6", text.substr(0, 600000), 6},
      {"text, preset 9", text, 9},
      {"noise that does not shrink", noise(300000), 6},
      {"text then noise", text.substr(0, 300000) + noise(200000), 9},
      {"zeros", Bytes(3000000, '\0'), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes ours = _backend_compress(c.data, B_XZ, c.preset);
    // The dictionary the block header records (sized to the data), with
    // the preset's other options.
    ASSERT_GT(ours.size(), 13u);
    lzma_block block{};
    lzma_filter found[LZMA_FILTERS_MAX + 1];
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = found;
    block.header_size = lzma_block_header_size_decode(static_cast<uint8_t>(ours[12]));
    ASSERT_EQ(lzma_block_header_decode(&block, nullptr, reinterpret_cast<const uint8_t*>(ours.data()) + 12), LZMA_OK);
    lzma_options_lzma opt;
    ASSERT_FALSE(lzma_lzma_preset(&opt, static_cast<uint32_t>(c.preset)));
    opt.dict_size = static_cast<const lzma_options_lzma*>(found[0].options)->dict_size;
    for (size_t i = 0; found[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(found[i].options);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes one_call(lzma_stream_buffer_bound(c.data.size()), '\0');
    size_t pos = 0;
    ASSERT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr,
                                        reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(),
                                        reinterpret_cast<uint8_t*>(one_call.data()), &pos, one_call.size()),
              LZMA_OK);
    one_call.resize(pos);
    EXPECT_EQ(ours, one_call);
    EXPECT_EQ(_backend_decompress(ours, B_XZ), c.data);
  }
}

TEST(Backends, HostileZstdHeaderAllocatesNothingLarge) {
  // A frame header that records 2^40 bytes of content over a tiny payload:
  // refused by the ceiling, and under a huge ceiling it is still corrupt
  // rather than a terabyte allocation.
  Bytes frame = _backend_compress(Bytes(100, 'a'), B_ZSTD, 3);
  Bytes hostile("\x28\xb5\x2f\xfd\xe0", 5);  // magic, descriptor: 8-byte content size, single segment
  uint64_t size = uint64_t{1} << 40;
  for (int i = 0; i < 8; ++i) hostile.push_back(static_cast<char>(size >> (8 * i)));
  hostile += Bytes("\x01\x00\x00", 3);  // last raw block of length 0
  EXPECT_EQ(raised([&] { _backend_decompress(hostile, B_ZSTD); }).text, "zstd output exceeds decode ceiling");
  ScopedCeiling c(uint64_t{1} << 50);
  EXPECT_EQ(raised([&] { _backend_decompress(hostile, B_ZSTD); }).text, "corrupt zstd stream");
}

// ---- cross-checks with the real command-line tools --------------------------

class BackendTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kz9_test::have_program("xz") || !kz9_test::have_program("zstd")) GTEST_SKIP() << "xz/zstd tools missing";
  }
  std::string put(const std::string& name, const Bytes& data) {
    std::string p = dir_.path() + "/" + name;
    base::write_file(p, data);
    return p;
  }
  base::TempDir dir_;
};

TEST_F(BackendTools, ToolsDecodeOurPayloads) {
  for (int preset : {0, 6, 9}) {
    auto r = shell("xz -dc " + put("p.xz", _backend_compress(kText, B_XZ, preset)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kText) << "xz preset " << preset;
  }
  for (int preset : {3, 19}) {
    auto r = shell("zstd -qdc " + put("p.zst", _backend_compress(kText, B_ZSTD, preset)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kText) << "zstd preset " << preset;
  }
}

TEST_F(BackendTools, WeDecodeToolPayloads) {
  std::string in = put("in.txt", kText);
  struct Case {
    const char* cmd;  // %s is the input file
    int backend;
    const char* error;  // nullptr: decodes to kText
  };
  const Case cases[] = {
      {"xz -6 -c %s", B_XZ, nullptr},
      {"xz --format=lzma -c %s", B_XZ, nullptr},                   // lzma-alone with an end marker
      {"xz --format=lzma -c < %s", B_XZ, nullptr},
      // A payload is one stream: a second one after it is damage, not data.
      {"xz -c %s > a.xz; printf tail | xz -c > b.xz; cat a.xz b.xz", B_XZ, "trailing bytes after the backend stream"},
      {"xz -c %s | head -c -20", B_XZ, "corrupt backend stream (LZMAError)"},
      {"zstd -q -c %s", B_ZSTD, nullptr},
      {"cat %s | zstd -q -c", B_ZSTD, nullptr},  // a frame without content size
      {"zstd -q -c %s | head -c -20", B_ZSTD, "corrupt zstd stream"},
  };
  for (const Case& c : cases) {
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.cmd, in.c_str());
    auto r = shell("cd " + dir_.path() + " && (" + cmd + ")");
    ASSERT_EQ(r.status, 0) << cmd;
    Bytes got;
    auto e = raised([&] { got = _backend_decompress(r.out, c.backend); });
    if (c.error) {
      EXPECT_EQ(e.text, c.error) << cmd;
    } else {
      EXPECT_EQ(e.text, "") << cmd;
      EXPECT_EQ(got, kText) << cmd;
    }
  }
}

TEST_F(BackendTools, LzmaAloneOfRecordedSizeNeedsNoEndMarker) {
  // The tool writes lzma-alone with an unknown size and an end marker;
  // with the size recorded in the header the decoder stops at that size.
  std::string in = put("small.txt", "hello hello hello hello\n");
  auto r = shell("xz --format=lzma -c " + in);
  ASSERT_EQ(r.status, 0);
  Bytes alone = r.out;
  for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<char>(i == 0 ? 24 : 0);  // recorded size 24
  EXPECT_EQ(_backend_decompress(alone, B_XZ), "hello hello hello hello\n");
}

}  // namespace
}  // namespace kz9
