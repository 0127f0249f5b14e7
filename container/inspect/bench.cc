/*
 * Compresses one input with five general-purpose compressors, keeps only the sizes, and sets them
 * beside the KZ-9 size in a ranked text table. bench drives it: encode_pack_decode supplies the
 * encoded input, the packed body and the decoded copy, and input and copy are compared before
 * anything is measured. rank_rows then merges the KZ-9 row with those of comparison_rows, and
 * bench_report formats the ranked list. The compressors share no state, and the four written out
 * here release their library handle through a guard.
 */
#include "container/inspect/bench.h"

#include <brotli/encode.h>
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "container/inspect/round_trip.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9 {
namespace {

// rank_rows writes this label and bench_report compares against it to find the KZ-9 row, so both
// must use this one constant.
constexpr const char* KZ9_LABEL = "KZ-9 (structure-aware)";
constexpr size_t kChunk = size_t{1} << 20;  // scratch output per step of the streaming encoders

}  // namespace

base::Bytes gzip9(base::BytesView data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper with the plain 10-byte header.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw base::ValueError("gzip: deflateInit2 failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  base::Bytes out(kChunk, '\0');
  base::Bytes result;
  size_t pos = 0;
  int ret = Z_OK;
  do {
    // zlib counts in uInt: feed at most 1 GiB per step.
    const size_t feed = std::min(data.size() - pos, size_t{1} << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(feed);
    // An empty input gives feed 0 and last true in the first pass, so it still yields a complete
    // member. 2.5 GiB takes passes of 1, 1 and 0.5 GiB, with Z_FINISH in the third alone.
    const bool last = pos + feed == data.size();
    // A full output buffer may leave more waiting inside deflate, so it is called again until a
    // call leaves room. By then the whole feed is consumed, which is what lets pos advance by
    // feed.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      ret = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      if (ret == Z_STREAM_ERROR) throw base::ValueError("gzip: deflate failed");
      result.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    pos += feed;
  } while (ret != Z_STREAM_END);
  return result;
}

base::Bytes bzip2_9(base::BytesView data) {
  bz_stream bz{};
  if (BZ2_bzCompressInit(&bz, 9, 0, 0) != BZ_OK) throw base::ValueError("bzip2: BZ2_bzCompressInit failed");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bz, BZ2_bzCompressEnd);
  base::Bytes out(kChunk, '\0');
  base::Bytes result;
  size_t pos = 0;
  int ret = BZ_RUN_OK;
  while (ret != BZ_STREAM_END) {
    const size_t feed = std::min(data.size() - pos, size_t{1} << 30);
    bz.next_in = const_cast<char*>(data.data() + pos);
    bz.avail_in = static_cast<unsigned>(feed);
    const bool last = pos + feed == data.size();
    // While feeding, it is enough that all input is taken, as output still held inside comes out
    // in later calls. In the last pass BZ_FINISH must be repeated until BZ_STREAM_END, since
    // output can remain after the input is used up.
    do {
      bz.next_out = out.data();
      bz.avail_out = static_cast<unsigned>(out.size());
      ret = BZ2_bzCompress(&bz, last ? BZ_FINISH : BZ_RUN);
      if (ret < 0) throw base::ValueError("bzip2: compression failed (" + std::to_string(ret) + ")");
      result.append(out.data(), out.size() - bz.avail_out);
    } while (last ? ret != BZ_STREAM_END : bz.avail_in > 0);
    pos += feed;
  }
  return result;
}

// The streaming encoder, as the xz tool uses it single-threaded: its block
// header records no sizes, unlike the one-call buffer encoder's.
base::Bytes xz_tool(base::BytesView data, int preset) { return base::xz_compress_streamed(data, preset); }

base::Bytes zstd19(base::BytesView data) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw base::ZstdError("zstd: out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), data.size());
  base::Bytes out(kChunk, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  base::Bytes result;
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // The return value tells whether anything remains to be flushed, so the call is repeated with
    // an emptied output buffer until it is 0; in keeps its own position between calls.
    const size_t left = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) throw base::ZstdError(std::string("zstd: ") + ZSTD_getErrorName(left));
    result.append(out.data(), ob.pos);
    if (left == 0) return result;
  }
}

base::Bytes brotli11(base::BytesView data) {
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> st(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  if (!st) throw base::ValueError("brotli: out of memory");
  BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  // The input size as a hint, as the brotli tool gives it for a file.
  BrotliEncoderSetParameter(st.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<size_t>(data.size(), size_t{1} << 30)));
  size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  base::Bytes result;
  for (;;) {
    // With no output space offered, the encoder keeps its output inside and
    // BrotliEncoderTakeOutput hands it over. The piece is valid only until the next encoder call,
    // so it is copied at once.
    size_t avail_out = 0;
    if (!BrotliEncoderCompressStream(st.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, nullptr,
                                     nullptr))
      throw base::ValueError("brotli: compression failed");
    size_t got = 0;
    const uint8_t* piece = BrotliEncoderTakeOutput(st.get(), &got);
    result.append(reinterpret_cast<const char*>(piece), got);
    if (BrotliEncoderIsFinished(st.get()) && !BrotliEncoderHasMoreOutput(st.get())) return result;
  }
}

std::vector<BenchRow> comparison_rows(base::BytesView data) {
  // One output at a time, dropped as soon as it is measured.
  return {
      {"gzip -9", gzip9(data).size()},   {"bzip2 -9", bzip2_9(data).size()}, {"xz/lzma -9", xz_tool(data, 9).size()},
      {"zstd -19", zstd19(data).size()}, {"brotli q11", brotli11(data).size()},
  };
}

std::vector<BenchRow> rank_rows(uint64_t kz9_size, const std::vector<BenchRow>& others) {
  std::vector<BenchRow> rows{{KZ9_LABEL, kz9_size}};
  rows.insert(rows.end(), others.begin(), others.end());
  // Stability decides ties: at 45,678 bytes each, KZ-9 stays above bzip2 because its row was
  // inserted first.
  std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.size < b.size; });
  return rows;
}

std::string bench_report(const std::string& domain, const std::string& input_path, std::optional<int64_t> max_lines,
                         uint64_t n, const std::vector<BenchRow>& ranked) {
  uint64_t kz9_size = 0;
  for (const auto& r : ranked)
    if (r.label == KZ9_LABEL) kz9_size = r.size;
  // This is the limit asked for, not a count of lines read: a ten-line file under a limit of 1,000
  // shows "1,000 lines". Only an absent limit means full.
  const std::string extent = max_lines ? base::group(*max_lines) + " lines" : "full";
  std::string out = "\n=== KZ-9 bench: " + domain + " / " + base::base_name(input_path) + " (" + extent + ") ===\n";
  // The True is fixed text, so a caller must have proven the round trip before asking for a
  // report, as bench does.
  out += "original: " + base::group_u(n) + " bytes   |   KZ-9 lossless verified: True\n";
  out += base::pad_left_align("method", 26) + " " + base::pad_right_align("size", 14) + " " +
         base::pad_right_align("ratio", 8) + " " + base::pad_right_align("vs KZ-9", 9) + "\n";
  out += std::string(62, '-') + "\n";
  // With n 1,000,000 and kz9_size 45,678, a size of 123,456 gives 12.3456, shown as 12.35%, and
  // 2.7027, shown as 2.70x.
  for (const auto& r : ranked) {
    // An empty input has no percentage; its column shows "--".
    const std::string pct = n ? base::fixed(static_cast<double>(r.size) / static_cast<double>(n) * 100.0, 2, 7)
                              : base::pad_right_align("--", 7);
    const std::string vs =
        r.label == KZ9_LABEL
            ? std::string("--")
            : base::fixed(static_cast<double>(r.size) / static_cast<double>(std::max<uint64_t>(kz9_size, 1)), 2) +
                  "x";
    out += base::pad_left_align(r.label, 26) + " " + base::pad_right_align(base::group_u(r.size), 14) + " " + pct +
           "% " + base::pad_right_align(vs, 9) + "\n";
  }
  return out;
}

std::string bench(const std::string& domain, const std::string& input_path,
                  const std::optional<std::string>& template_csv, int preset, std::optional<int64_t> max_lines,
                  const std::string& delimiter, bool quote_aware) {
  RoundTrip r = encode_pack_decode(domain, input_path, template_csv, preset, max_lines, delimiter, quote_aware);
  if (r.decoded != r.encoded) throw base::AssertionError("KZ-9 not lossless -- aborting bench");
  r.decoded = base::Bytes();
  // A view into r.encoded, so r must stay alive and unchanged until the report is built.
  const base::BytesView input = r.encoded;
  // MAGIC and the codec id in front of the smaller of the structured body and
  // the raw alternative (the whole input through xz at the same preset).
  const uint64_t kz9_size = 5 + std::min<uint64_t>(r.packed.size(), xz_tool(input, preset).size());
  // A packed body of 45,673 bytes with a larger xz result enters the ranking as 45,678.
  return bench_report(domain, input_path, max_lines, input.size(), rank_rows(kz9_size, comparison_rows(input)));
}

}  // namespace kz9
