/*
 * Passes filled buffers between a producer thread and a consumer by moving buffer indexes, not
 * bytes: an index goes from free_ to ready_ to held_ and back to free_. mu_ guards those three and
 * the end flags, while a fill runs unlocked because its buffer's index is then in none of them.
 * Unthreaded, next() fills buffer 0 itself and takes no lock. EntryCursor cuts the pieces at
 * newlines and copies an entry only when an arriving piece ends before the entry does.
 */
#include "core/arriving_stream.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"

namespace base {

ArrivingStream::ArrivingStream(PieceFill fill, bool threaded, size_t piece_bytes, size_t pieces)
    : fill_(std::move(fill)),
      threaded_(threaded),
      piece_bytes_(piece_bytes == 0 ? 1 : piece_bytes),
      ramp_(std::min(piece_bytes_, kFirstPieceBytes)) {
  buffers_.resize(threaded_ && pieces > 1 ? pieces : 1);
  // Pushed from the highest index down, so that free_.back() hands out buffer 0 first.
  for (size_t i = buffers_.size(); i-- > 0;) free_.push_back(i);
  if (threaded_) producer_ = std::thread([this] { produce(); });
}

size_t ArrivingStream::next_piece_size() {
  const size_t want = ramp_;
  // With the default sizes the pieces are 16 KiB, 64 KiB, then 256 KiB from there on.
  ramp_ = std::min(piece_bytes_, ramp_ * 4);
  return want;
}

ArrivingStream::~ArrivingStream() {
  if (!producer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  emptied_.notify_all();
  // A fill under way is not interrupted: stopping_ is looked at only before a buffer is taken, so
  // this waits until that fill returns.
  producer_.join();
}

void ArrivingStream::produce() {
  for (;;) {
    size_t b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      emptied_.wait(lock, [this] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      b = free_.back();
      free_.pop_back();
    }
    // Stays 0 when the fill throws, so whatever it had written is dropped and the buffer goes back
    // to free_.
    size_t n = 0;
    const size_t want = next_piece_size();
    std::exception_ptr error;
    try {
      // Buffers get their room on first use: a short stream touches one.
      base::Bytes& buf = buffers_[b];
      if (buf.size() < want) buf.resize(want);
      n = fill_(buf.data(), want);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n > 0) {
        ready_.push_back(Ready{b, n});
      } else {
        free_.push_back(b);
      }
      if (error || n < want) {
        ended_ = true;
        error_ = error;
      }
    }
    filled_.notify_one();
    if (error || n < want) return;
  }
}

base::BytesView ArrivingStream::next() {
  if (!threaded_) {
    if (ended_) {
      if (error_) std::rethrow_exception(error_);
      return {};
    }
    base::Bytes& buf = buffers_[0];
    size_t n = 0;
    const size_t want = next_piece_size();
    try {
      if (buf.size() < want) buf.resize(want);
      n = fill_(buf.data(), want);
    } catch (...) {
      ended_ = true;
      error_ = std::current_exception();
      throw;
    }
    ended_ = n < want;
    return base::BytesView(buf.data(), n);
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Only here does the last view's buffer become free to overwrite.
  if (held_ != SIZE_MAX) {
    free_.push_back(held_);
    held_ = SIZE_MAX;
    emptied_.notify_one();
  }
  filled_.wait(lock, [this] { return ended_ || !ready_.empty(); });
  if (!ready_.empty()) {
    const Ready r = ready_.front();
    ready_.pop_front();
    held_ = r.buffer;
    return base::BytesView(buffers_[r.buffer].data(), r.size);
  }
  if (error_) std::rethrow_exception(error_);
  return {};
}

std::exception_ptr ArrivingStream::settle() {
  try {
    while (!next().empty()) {
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

bool EntryCursor::next(base::BytesView& entry) {
  if (done_) return false;
  if (pos_ < piece_.size()) {
    const char* start = piece_.data() + pos_;
    if (const void* nl = std::memchr(start, '\n', piece_.size() - pos_)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      entry = base::BytesView(start, len);
      pos_ += len + 1;
      return true;
    }
  }
  if (arriving_) return next_arriving(entry);
  // After a final newline pos_ equals the size, so "a\n" gives "a" and then one empty entry.
  entry = piece_.substr(pos_);
  pos_ = piece_.size();
  done_ = true;
  return true;
}

bool EntryCursor::next_arriving(base::BytesView& entry) {
  // The entry runs on past this piece: gather it from the next ones.
  carry_.assign(piece_.substr(pos_));
  for (;;) {
    // The tail had to be copied to carry_ first: this call may let the old piece's buffer be
    // filled again.
    piece_ = arriving_->next();
    pos_ = 0;
    if (piece_.empty()) {
      done_ = true;
      entry = carry_;
      return true;
    }
    if (const void* nl = std::memchr(piece_.data(), '\n', piece_.size())) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - piece_.data());
      carry_.append(piece_.data(), len);
      pos_ = len + 1;
      entry = carry_;
      return true;
    }
    carry_.append(piece_);
  }
}

base::BytesView EntryCursor::next(const char* missing) {
  base::BytesView entry;
  if (!next(entry)) throw base::IndexError(missing);
  return entry;
}

}  // namespace base
