// The resource policy: how many encoders may run at once, read from the
// cores this process may use, the memory that is free, what one encoder
// needs, and the KZ9_ENCODE_WORKERS override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kz9_core {

// Cores this process may run on: its affinity mask, else the machine's
// count; at least 1.
unsigned usable_cores();

// MemAvailable of /proc/meminfo in bytes; none when it cannot be read.
std::optional<uint64_t> available_memory();

// The worker count KZ9_ENCODE_WORKERS asks for (a positive decimal,
// capped at 256); none when it is unset, empty or anything else.
std::optional<unsigned> requested_workers();

// How many encoders may run at once for `jobs` jobs: the requested count,
// else the usable cores; then at most as many as free memory holds when
// one encoder needs `memory_per_encoder` bytes (0: not bounded by memory),
// and at most `jobs`. Always at least 1.
unsigned encode_workers(size_t jobs, uint64_t memory_per_encoder = 0);

}  // namespace kz9_core
