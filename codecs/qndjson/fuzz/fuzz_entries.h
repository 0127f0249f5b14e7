// Fuzz entry points of the qjson codec, shared by the libFuzzer targets and
// the corpus replay test. Each aborts (via a failed check) on behaviour
// that is a fault: an error other than the codec's own kinds, or a round
// trip that is not exact.
#pragma once

#include "core/bytes.h"

namespace qndjson_fuzz {

// Cuts `data` at every "\xFF\xFE" into the seven streams (in container
// order) and runs decode, field_names and a few queries on them.
void decode_one(base::BytesView data);

// Encodes `data` as a file with both writers (row-group size from the
// first byte), checks that the stream sets agree and decode exactly.
void roundtrip_one(base::BytesView data);

}  // namespace qndjson_fuzz
