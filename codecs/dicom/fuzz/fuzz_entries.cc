/*
 * Turns arbitrary bytes into codec calls and aborts when a result breaks the codec's promises.
 * decode_one cuts the input into named streams and decodes them whole and piecewise; roundtrip_one
 * encodes the input and decodes the result with a second codec. Neither keeps state between
 * inputs.
 */
#include "codecs/dicom/fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/arriving_check.h"
#include "codecs/dicom/dicom_codec.h"
#include "core/errors.h"

namespace dicom_fuzz {

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "dicom fuzz fault: %s\n", what);
  std::abort();
}

}  // namespace

void decode_one(base::BytesView data) {
  // The zero byte is not removed: it stays as the first byte of "meta".
  const bool verbatim = !data.empty() && data[0] == '\0';
  static const char* structured_names[] = {"meta", "pre", "suf", "pix"};
  static const char* verbatim_names[] = {"meta", "raw"};
  const char** names = verbatim ? verbatim_names : structured_names;
  const size_t count = verbatim ? 2 : 4;
  base::StreamSet streams;
  size_t k = 0, start = 0;
  while (k < count) {
    // With fewer separators the later streams stay unset: "a\xFF\xFEb" gives meta "a" and pre "b"
    // only. Bytes after a separator that ends the last name are ignored.
    size_t cut = data.find("\xFF\xFE", start);
    streams.set(names[k++], base::Bytes(data.substr(start, cut == base::BytesView::npos ? cut : cut - start)));
    if (cut == base::BytesView::npos) break;
    start = cut + 2;
  }
  try {
    // Just base::Error is caught, so another exception type escapes to the caller.
    dicom_codec::DicomCodec().decode(streams);
  } catch (const base::Error&) {
    // the codec's own answers to a bad stream set
  }
  // With the pixel stream arriving in pieces: the same bytes or the same
  // error.
  const std::string differs =
      kz9::arriving_disagreement([] { return std::make_unique<dicom_codec::DicomCodec>(); }, streams);
  if (!differs.empty()) fault(("arriving decode differs: " + differs).c_str());
}

void roundtrip_one(base::BytesView data) {
  dicom_codec::DicomCodec codec;
  codec.image_codecs = !data.empty() && (static_cast<unsigned char>(data.back()) & 1);
  auto [streams, stats] = codec._encode_bytes(data);
  if (!stats.contains("mode")) fault("no mode in the statistics");
  if (dicom_codec::DicomCodec().decode(streams) != data) fault("decode is not exact");
}

}  // namespace dicom_fuzz
