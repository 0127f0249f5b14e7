// The resource policy: how many encoders may run at once, read from the
// cores this process may use, the memory that is free, what one encoder
// needs, and the KZ9_ENCODE_WORKERS override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace base {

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
// one encoder needs `memory_per_encoder` bytes (0: not bounded by memory)
// and as many as the coder budget in force holds (see below), and at most
// `jobs`. Always at least 1.
unsigned encode_workers(size_t jobs, uint64_t memory_per_encoder = 0);

// ---- memory of the coders running at once ----
//
// Every xz coder of a compress takes a share of one memory budget for as
// long as it runs (CoderShare); a coder whose share does not fit waits
// until enough coders have ended, except that a coder always runs when no
// other holds a share, so work never stops for want of budget. The budget
// in force is the largest of those set by the CoderBudget objects alive;
// with none alive coders are bounded only by encode_workers(). Threads
// never change what a coder writes, so the budget changes only how many
// coders share the time and memory.

// Coder budget of a whole-file compress of `input` bytes: what four times
// the input leaves beside the two copies the pipeline holds (the input
// and its streams), at least kCoderBudgetFloor.
inline constexpr uint64_t kCoderBudgetFloor = uint64_t{256} << 20;
uint64_t whole_file_coder_budget(uint64_t input);
// Coder budget of a compress that reads its input chunk by chunk, for a
// chunk of `chunk` bytes: what kStreamMemory leaves beside the two copies
// of the chunk that coexist (the chunk and its streams), nothing when they
// fill it (then coders run one at a time).
inline constexpr uint64_t kStreamMemory = uint64_t{256} << 20;
uint64_t stream_coder_budget(uint64_t chunk);

// How many coders of `per_coder` bytes fit in `budget` at once, at most
// `jobs` of them, never fewer than one.
unsigned coders_within(uint64_t budget, uint64_t per_coder, size_t jobs);

// The budget in force (UINT64_MAX when no CoderBudget is alive).
uint64_t coder_budget();

// Bytes held in the process's coder ledger for as long as the object
// lives: a budget or a running coder's share.
class CoderHold {
 public:
  CoderHold(const CoderHold&) = delete;
  CoderHold& operator=(const CoderHold&) = delete;

 protected:
  explicit CoderHold(uint64_t bytes) : bytes_(bytes) {}
  ~CoderHold() = default;
  uint64_t bytes_;
};

// Sets the budget for as long as it lives (see above).
class CoderBudget : CoderHold {
 public:
  explicit CoderBudget(uint64_t bytes);
  ~CoderBudget();
};

// A running coder's share of the budget: the constructor waits until
// `bytes` fit beside the shares held (or none is held); the destructor
// gives it back.
class CoderShare : CoderHold {
 public:
  explicit CoderShare(uint64_t bytes);
  ~CoderShare();
};

// Runs job(0) .. job(n - 1), each once, on up to `workers` threads, the
// calling thread among them; each thread takes the next job in index order
// when it is free. Every job runs even when another fails; afterwards the
// error of the first failing job in index order is raised.
void run_jobs(size_t n, unsigned workers, const std::function<void(size_t)>& job);

// ---- decode ceilings and encoder memory ----
//
// What one decode may produce and what one encoder or decoder is counted
// as needing when the workers are chosen: every bound of this kind is
// said here.

// The most bytes one decode may produce (16 GiB): one backend payload,
// and the whole output of the codecs whose few stream bytes can stand for
// far more output (log templates repeated by flag bytes, VCF reference
// runs).
inline constexpr uint64_t kDecodeCeiling = uint64_t{1} << 34;

// What a ceiling bounds; each is lowered on its own.
enum class DecodeBound {
  kBackendPayload,  // one xz, zstd or stored payload (core/entropy)
  kLogOutput,       // the log codec's decoded output
  kVcfOutput,       // the VCF codec's decoded output
};

// The ceiling in force for `bound`: kDecodeCeiling unless a test or the
// fuzz build lowered it. An output of exactly the ceiling is accepted.
uint64_t decode_ceiling(DecodeBound bound);
// Lowers (or restores) the ceiling for `bound`; every later decode in the
// process sees it.
void set_decode_ceiling(DecodeBound bound, uint64_t ceiling);

// Memory counted per encoder. A preset-9 xz encoder alone takes about
// 674 MiB (encoder_memory() of core/entropy tells it for any preset and
// payload); these are the rounded sums its callers reserve around it:
//   - a whole-file encode of the migration agent, beside the four copies
//     of its file it holds (input, container, raw alternative, proof);
inline constexpr uint64_t kMigrationEncoderMemory = uint64_t{700} << 20;
//   - an encode of the object store, with its input and output buffers;
inline constexpr uint64_t kStoreEncoderMemory = uint64_t{704} << 20;
//   - the raw alternative's encoder, run beside the pack only when this
//     much is free for it.
inline constexpr uint64_t kBesideEncoderMemory = uint64_t{1} << 30;

// What one decoder may hold besides its output: an xz dictionary of the
// highest preset with its buffers.
inline constexpr uint64_t kDecoderMemory = uint64_t{96} << 20;

}  // namespace base
