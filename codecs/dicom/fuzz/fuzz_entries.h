// Fuzz entry points of the DICOM codec, shared by the libFuzzer targets and
// the corpus replay test. Each aborts on behaviour that is a fault: an
// error other than the codec's own kinds, or a round trip that is not
// exact.
#pragma once

#include "core/bytes.h"

namespace dicom_fuzz {

// Cuts `data` at every "\xFF\xFE" into meta, pre, suf, pix (or, when the
// first byte is 0x00, meta and raw) and decodes them, whole and with the
// pixel stream arriving in pieces: both must agree.
void decode_one(base::BytesView data);

// Encodes `data` as a file (image coding on when its last byte is odd) and
// checks that the stream set decodes to it exactly.
void roundtrip_one(base::BytesView data);

}  // namespace dicom_fuzz
