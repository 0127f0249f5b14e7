// A stream that arrives in pieces: a producer decodes it on a thread of its
// own while one consumer reads it front to back, so the consumer's work
// (rendering, digesting, writing) overlaps the decode. The pieces are a
// fixed set of buffers handed back and filled again: the memory is the
// pieces, never the whole stream.
//
// The producer's failure reaches the consumer where it was met: the pieces
// decoded before it are handed out first, then next() raises it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/stream_set.h"

namespace base {

// Writes the next bytes of a stream to `out`, at most `n` of them; fewer
// only at the end of the stream, 0 once it has ended. Raises the stream's
// errors. BackendReader::read has this form.
using PieceFill = std::function<size_t(char* out, size_t n)>;

class ArrivingStream {
 public:
  static constexpr size_t kPieceBytes = size_t{256} << 10;
  // Enough pieces ahead to ride out the consumer's uneven pace; more would
  // only make a fast producer touch fresh buffers the consumer never waits
  // for (each one a run of page faults).
  static constexpr size_t kPieces = 4;
  // The first piece is this small and each next one four times larger, up
  // to the piece size: a short stream neither clears nor faults in room it
  // never fills.
  static constexpr size_t kFirstPieceBytes = size_t{16} << 10;

  // Starts `fill` on a thread of its own, `pieces` buffers of at most
  // `piece_bytes` ahead of the consumer at most. Without `threaded` nothing runs beside
  // the consumer: each next() fills one buffer on the consumer's thread.
  explicit ArrivingStream(PieceFill fill, bool threaded = true, size_t piece_bytes = kPieceBytes,
                          size_t pieces = kPieces);
  // Stops the producer at its next piece and waits for it.
  ~ArrivingStream();
  ArrivingStream(const ArrivingStream&) = delete;
  ArrivingStream& operator=(const ArrivingStream&) = delete;

  // The next piece (never empty), valid until the next call; empty once the
  // stream has ended. Raises the producer's error once the pieces before it
  // have been taken, and again on every later call.
  base::BytesView next();

  // Reads the rest of the stream to its end, discarding it, and returns the
  // error that ended it, or null when it ended well. The decoded stream's
  // outcome, whatever the consumer read of it.
  std::exception_ptr settle();

 private:
  struct Ready {
    size_t buffer;
    size_t size;
  };
  void produce();
  size_t next_piece_size();  // called by whichever thread fills

  PieceFill fill_;
  const bool threaded_;
  const size_t piece_bytes_;
  size_t ramp_;  // the size of the next piece filled
  std::vector<base::Bytes> buffers_;
  std::mutex mu_;
  std::condition_variable filled_;   // a piece is ready, or the stream ended
  std::condition_variable emptied_;  // a buffer is free, or the consumer stopped
  std::vector<size_t> free_;         // buffers the producer may fill
  std::deque<Ready> ready_;          // filled, in stream order
  size_t held_ = SIZE_MAX;           // the buffer the consumer reads
  bool ended_ = false;               // the producer is done (error_ tells how)
  bool stopping_ = false;            // the consumer is gone
  std::exception_ptr error_;
  std::thread producer_;
};

// Walks the "\n"-separated entries of a stream, held whole or arriving in
// pieces, as base::LineCursor does: k newlines give k + 1 entries, an empty
// stream one empty entry. An entry is valid until the next call; one that
// runs across pieces is gathered into the cursor's own buffer. Errors of
// the arriving stream pass unchanged.
class EntryCursor {
 public:
  // REQUIRES: `whole` outlives the cursor.
  explicit EntryCursor(base::BytesView whole) : piece_(whole) {}
  // REQUIRES: `arriving` outlives the cursor, which is its only reader.
  explicit EntryCursor(ArrivingStream& arriving) : arriving_(&arriving) {}

  // The next entry into `entry`; false once every entry was taken.
  bool next(base::BytesView& entry);
  // The next entry; raises IndexError(`missing`) once every entry was taken.
  base::BytesView next(const char* missing);

 private:
  bool next_arriving(base::BytesView& entry);

  ArrivingStream* arriving_ = nullptr;  // none: the stream is whole
  base::BytesView piece_;               // the piece being read
  size_t pos_ = 0;                      // start of the next entry in it
  bool done_ = false;                   // the last entry was taken
  base::Bytes carry_;                   // an entry that runs across pieces
};

// The streams of a decode: held whole in `whole`, except the one named
// `*arriving_name` (if any), which is read from `arriving` as it arrives
// and is missing from `whole`.
struct DecodeStreams {
  const base::StreamSet& whole;
  const std::string* arriving_name = nullptr;
  ArrivingStream* arriving = nullptr;

  // The entries of stream `name`, whichever way it comes.
  EntryCursor entries(const char* name) const {
    return arriving_name && *arriving_name == name ? EntryCursor(*arriving) : EntryCursor(whole.at(name));
  }
};

}  // namespace base
