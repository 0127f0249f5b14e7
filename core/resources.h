// The resource policy: how many encoders may run at once, read from the
// cores this process may use, the memory that is free, what one encoder
// needs, and the KZ9_ENCODE_WORKERS override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Runs job(0) .. job(n - 1), each once, on up to `workers` threads, the
// calling thread among them; each thread takes the next job in index order
// when it is free. Every job runs even when another fails; afterwards the
// error of the first failing job in index order is raised.
void run_jobs(size_t n, unsigned workers, const std::function<void(size_t)>& job);

}  // namespace kz9_core
