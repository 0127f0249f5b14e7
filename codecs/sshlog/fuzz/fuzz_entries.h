// Fuzz entry points of the SSH codec, shared by the libFuzzer targets and
// the corpus replay test. Each returns normally when the input is handled
// or refused with one of the system's own errors; anything else (a foreign
// exception, a crash, a round trip that is not exact) escapes or aborts.
#pragma once

#include "core/bytes.h"

namespace sshlog_fuzz {

// LosslessSSH::decode on a stream set cut from `data`: pieces between 0xFE
// bytes become the streams in their written order (fewer pieces leave the
// later streams missing).
void decode_one(base::BytesView data);

// `data` as a log: encode_lines with the shipped templates, decode with a
// template-less object; aborts unless the bytes come back exactly.
void roundtrip_one(base::BytesView data);

}  // namespace sshlog_fuzz
