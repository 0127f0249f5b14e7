// Fuzz entry points of the watcher, shared by the libFuzzer target and the
// corpus replay test.
#pragma once

#include "core/bytes.h"

namespace kz9_watch_fuzz {

// Any bytes as a ledger: a verdict or a typed error, never a crash.
void verify_one(base::BytesView data);

}  // namespace kz9_watch_fuzz
