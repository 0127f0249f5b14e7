// Fuzz entry point of the HTTP request reader, shared by the libFuzzer
// target and the corpus replay test. It returns normally when every
// request in the input is read or refused with the facility's HttpError;
// anything else (a foreign exception, a crash, a body that disagrees with
// its framing) escapes or aborts.
#pragma once

#include "core/bytes.h"

namespace http_fuzz {

// The first byte picks how the rest arrives (pieces of 1 to 64 bytes) and
// whether chunked bodies are taken (bit 7); the rest is read as a stream
// of requests, each body read to its end.
void read_requests(base::BytesView data);

}  // namespace http_fuzz
