// The DICOM codec (domain "dicom"): a DICOM file split at its pixel data.
// The bytes before and after the top-level Pixel Data value go unchanged
// into streams of their own; the value itself is kept unchanged for a
// compressed (encapsulated) transfer syntax, and otherwise stored under the
// reversible transform that compresses smallest (pixel_transforms.h) or,
// with KZ9_DICOM_IMAGE_CODECS set to any non-empty value, an exact JPEG
// 2000 / JPEG-LS image (image_coders.h). A file that cannot be taken apart
// safely is stored whole.
//
// Stream sets, in this order:
//   verbatim    meta = 00; raw = the whole file
//   structured  meta, pre (bytes before the value), suf (bytes after it,
//               always present), pix (the payload)
// The structured meta record: 01, transform id (1 byte), decode class (1
// byte), then uvarints rows, cols, samples, bits, pad length, then the pad
// bytes (the part of a native value after the first frame). The file is
// pre + region rebuilt from pix + pad + suf. Geometry as read from the data
// set; absent, empty or 0 gives rows 0, cols 0, samples 1, bits 8.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/dicom/pixel_transforms.h"
#include "codecs/codec.h"
#include "core/varint.h"

namespace dicom_codec {

// Size of a region sized against the geometry's frame, or absent when the
// geometry gives no frame size (any of rows, cols, samples 0) or one past
// 2^64 - 1. Takes the meta record's values as read (up to 2^70).
std::optional<uint64_t> frame_bytes(unsigned __int128 rows, unsigned __int128 cols, unsigned __int128 samples,
                                    unsigned __int128 bits);

class DicomCodec : public kz9::Codec {
 public:
  // Reads KZ9_DICOM_IMAGE_CODECS once: any non-empty value ("0" included)
  // switches the image candidates on.
  DicomCodec();

  kz9::EncodeResult encode_bytes(BytesView input) override;
  // A file of pixels has no lines: a line limit keeps all of it.
  BytesView keep_lines(BytesView input, uint64_t max_lines) override {
    (void)max_lines;
    return input;
  }

  // The file bytes `raw` to (stream set, statistics); sets stored_streams
  // to {"pix"} when pix holds encapsulated data or an image payload, else
  // leaves it empty. When `ready` is given and a byte-level transform won,
  // ready["pix"] receives its payload as sized (xz at the sizing preset).
  std::pair<base::StreamSet, base::Stats> _encode_bytes(BytesView raw, base::ReadyPayloads* ready = nullptr);

  // The exact file. ValueError "dicom: bad meta mode", "dicom: pixel size
  // mismatch", "dicom: pixel reconstruction too large", the varint
  // reader's errors and the image coders' errors; KeyError for a missing
  // stream; IndexError for a structured meta shorter than three bytes.
  Bytes decode(const base::StreamSet& streams) override;
  // decode()'s bytes and errors, the parts of the file handed on as they
  // lie (no piece before every check has passed).
  void decode_into(const base::StreamSet& streams, const DecodeSink& sink) override;
  bool decodes_in_pieces() const override { return true; }

  // The largest of "meta", "pix" and "raw" is taken as it is decoded. A
  // pixel region stored unchanged goes on piece by piece, byte planes are
  // merged as the low plane comes (the high plane, which comes first, is
  // held); the meta record's pad (the frames after the first) goes on as
  // it comes once its head has been read and every check has passed; a
  // file stored whole goes on as its "raw" stream comes. decode()'s bytes
  // and errors, except that a pixel stream of the wrong length is found
  // only at its end, after the pieces before it were handed on. Every
  // other form gathers the stream and decodes it whole.
  std::vector<std::string> arriving_streams() const override { return {"meta", "pix", "raw"}; }
  void decode_arriving(const base::StreamSet& streams, const std::string& name, base::ArrivingStream& arriving,
                       const DecodeSink& sink) override;

  bool image_codecs = false;  // fixed at construction

 private:
  // The decoded file as its four parts in order (preamble, pixel region,
  // padding, suffix), given to `take` once every check has passed, with
  // the count of pad bytes the meta record declares past those `meta`
  // holds; the views are valid during the call. `meta` is the whole meta
  // record, or its head: its first bytes up to at least the pad (the
  // record reads the same from either).
  using PartsSink = std::function<void(const std::array<BytesView, 4>&, base::Varint pad_left)>;
  static void decode_parts(const base::StreamSet& streams, BytesView meta, const PartsSink& take);
  // decode_arriving() with the meta record arriving.
  static void meta_arriving(const base::StreamSet& streams, base::ArrivingStream& arriving,
                            const DecodeSink& sink);
};

}  // namespace dicom_codec
