// Exact image re-encoding of a native pixel region: JPEG 2000 (OpenJPEG,
// raw codestream, reversible 5/3 wavelet, reversible colour transform for
// three samples) and JPEG-LS (CharLS, near-lossless 0, samples
// interleaved), both in memory. A payload is admitted only when its own
// decoder gives the region back byte for byte.
//
// The sample array: 16-bit elements (little endian in the region) when
// bits is 16, else bytes. With samples > 1 it is rows x cols pixels of
// interleaved samples and must fill exactly that; with one sample it is
// cols wide and as many rows as the element count fills (a multiple of
// cols). Decoded images are laid out the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "codecs/dicom/pixel_transforms.h"

namespace dicom_codec {

struct ImageCandidate {
  uint8_t tid = 0;  // T_IMG_J2K or T_IMG_JLS
  Bytes payload;
};

// The shortest admitted payload (JPEG 2000 kept on a tie), or nothing when
// neither coder gives an exact one. Never fails.
std::optional<ImageCandidate> image_candidate(BytesView region, const Geometry& g);

// The region rebuilt from an image payload: JPEG 2000 for T_IMG_J2K, JPEG-LS
// for any other id. Before decoding, the payload's header must describe
// exactly `expected_bytes` of samples (width x height x components x sample
// bytes), else ValueError "dicom: pixel size mismatch"; an absent
// `expected_bytes` (a size past 2^64) is refused the same way. A payload
// the coder cannot read raises ValueError with the coder's message.
Bytes decode_image(uint8_t tid, BytesView blob, std::optional<uint64_t> expected_bytes);

// Test seam: when set, every payload a coder writes passes through it
// before the exactness proof; it may return other bytes or throw (the
// coder then counts as failed). Empty function: no seam.
using PayloadSeam = std::function<Bytes(uint8_t tid, Bytes payload)>;
void set_payload_seam(PayloadSeam seam);

}  // namespace dicom_codec
