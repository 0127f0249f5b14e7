/*
 * Checks the arriving stream and its entry cursor against a scripted Source that can cut its data
 * into chunks and end in an error. Most cases run both threaded and unthreaded, since the two
 * paths through next() share little code but must behave alike. Expected entries come from
 * LineCursor over the same text held whole, so the two cursors are held to one splitting rule.
 * Small piece sizes force entries and errors onto piece boundaries.
 */
#include "core/arriving_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/lines.h"

namespace base {
namespace {

using base::Bytes;
using base::BytesView;

// Hands out `data` a fixed number of bytes a call, then raises `error`
// (when given) instead of ending.
struct Source {
  Bytes data;
  size_t chunk;
  const char* error = nullptr;
  size_t pos = 0;
  std::atomic<size_t> calls{0};

  // The returned function keeps a pointer to this Source, so the Source must outlive the stream;
  // the tests declare it first, which destroys it last.
  PieceFill fill() {
    return [this](char* out, size_t n) -> size_t {
      ++calls;
      const size_t k = std::min({n, chunk, data.size() - pos});
      std::memcpy(out, data.data() + pos, k);
      pos += k;
      // With an error set, any short count throws, even one caused by chunk. Tests that want whole
      // pieces before the error therefore keep chunk at least as large as the piece.
      if (k < n && error) throw base::ValueError(error);
      // Fewer bytes than asked only at the end: keep filling the buffer.
      if (k < n && pos < data.size()) return k + fill()(out + k, n - k);
      return k;
    };
  }
};

Bytes read_all(ArrivingStream& s) {
  Bytes out;
  for (BytesView p; !(p = s.next()).empty();) {
    EXPECT_FALSE(p.empty());
    out.append(p);
  }
  return out;
}

std::vector<Bytes> entries_of(EntryCursor c) {
  std::vector<Bytes> out;
  // Each entry is copied out at once, because its view dies at the following next().
  for (BytesView e; c.next(e);) out.emplace_back(e);
  return out;
}

std::vector<Bytes> line_cursor_entries(BytesView data) {
  std::vector<Bytes> out;
  base::LineCursor c(data);
  for (BytesView e; c.next(e);) out.emplace_back(e);
  return out;
}

TEST(ArrivingStream, HandsOverEveryByteInOrderThreadedOrNot) {
  Bytes data;
  for (int i = 0; i < 5000; ++i) data += std::to_string(i * 7919) + (i % 3 ? "," : "\n");
  for (bool threaded : {true, false}) {
    // One-byte pieces end on a full fill, so the end shows only in a further fill that returns 0.
    // The two largest sizes still begin with a 16 KiB piece, as the data is longer than that.
    for (size_t piece : {size_t{1}, size_t{64}, size_t{4096}, data.size(), data.size() + 1}) {
      Source src{data, 1000};
      ArrivingStream s(src.fill(), threaded, piece, 3);
      EXPECT_EQ(read_all(s), data) << "piece " << piece << (threaded ? " threaded" : "");
      EXPECT_TRUE(s.next().empty()) << "an ended stream stays ended";
      EXPECT_EQ(s.settle(), nullptr);
    }
  }
  Source empty{"", 10};
  ArrivingStream s(empty.fill());
  EXPECT_TRUE(s.next().empty());
}

TEST(ArrivingStream, ProducerErrorComesAfterTheBytesBeforeIt) {
  const Bytes data(10000, 'x');
  for (bool threaded : {true, false}) {
    // Nine fills of 1024 take 9216 bytes; the tenth finds 784 left, comes up short and throws, so
    // those 784 are never handed out.
    Source src{data, 3000, "damaged"};
    ArrivingStream s(src.fill(), threaded, 1024, 2);
    Bytes got;
    std::string error;
    try {
      for (BytesView p; !(p = s.next()).empty();) got.append(p);
    } catch (const base::ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "damaged");
    // Only whole buffers are handed out before the failing fill.
    EXPECT_EQ(got, data.substr(0, 9 * 1024));
    // Raised again by every later read, and returned by settle.
    EXPECT_THROW(s.next(), base::ValueError);
    std::exception_ptr e = s.settle();
    ASSERT_NE(e, nullptr);
    EXPECT_THROW(std::rethrow_exception(e), base::ValueError);
  }
}

TEST(ArrivingStream, SettleReadsToTheEndWhateverWasConsumed) {
  for (bool threaded : {true, false}) {
    Source bad{Bytes(50000, 'y'), 999, "cut short"};
    ArrivingStream s(bad.fill(), threaded, 512, 4);
    ASSERT_FALSE(s.next().empty());  // a consumer that stopped early
    EXPECT_NE(s.settle(), nullptr) << "an error past what was read still counts";
    Source good{Bytes(50000, 'y'), 999};
    ArrivingStream t(good.fill(), threaded, 512, 4);
    EXPECT_EQ(t.settle(), nullptr);
    // Settling must have drawn every byte from the source, not merely reported success.
    EXPECT_EQ(good.pos, good.data.size());
  }
}

TEST(ArrivingStream, StaysWithinItsPiecesAndStopsWhenAbandoned) {
  Source src{Bytes(1 << 20, 'z'), 1 << 20};
  {
    ArrivingStream s(src.fill(), true, 1024, 4);
    ASSERT_FALSE(s.next().empty());
    // The producer can be at most the pieces ahead (one held, four
    // filled or filling); the destructor stops it there.
  }
  // Read after the block, when the producer has been joined and the count is final. Running to the
  // end would have taken over a thousand fills of 1024 bytes.
  EXPECT_LE(src.calls.load(), 6u);
}

TEST(EntryCursor, ArrivingEntriesAreTheLineCursorsForEveryPieceSize) {
  const std::vector<Bytes> texts = {
      "", "\n", "\n\n", "a", "a\n", "ab\ncd", "ab\ncd\n", "\nleading", std::string(3000, 'q') + "\nshort\n\nx",
      [] {
        Bytes t;
        for (int i = 0; i < 700; ++i) t += std::string(i % 37, 'a' + i % 26) + "\n";
        return t;
      }(),
  };
  for (const Bytes& text : texts) {
    const std::vector<Bytes> want = line_cursor_entries(text);
    EXPECT_EQ(entries_of(EntryCursor(text)), want) << "whole: " << text.substr(0, 20);
    for (bool threaded : {true, false}) {
      // One-byte pieces make each non-empty entry cross a boundary, while the largest size holds
      // any of these texts in a single piece.
      for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, size_t{1} << 16}) {
        Source src{text, 13};
        ArrivingStream s(src.fill(), threaded, piece, 2);
        EXPECT_EQ(entries_of(EntryCursor(s)), want) << "piece " << piece << ": " << text.substr(0, 20);
      }
    }
  }
}

TEST(EntryCursor, RunningOutAndStreamErrors) {
  EntryCursor whole(BytesView("one"));
  EXPECT_EQ(whole.next("used up"), "one");
  try {
    whole.next("used up");
    ADD_FAILURE() << "no error";
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "used up");
  }
  Source bad{"a\nb\nc", 2, "broken"};
  ArrivingStream s(bad.fill(), true, 2, 2);
  EntryCursor c(s);
  // The pieces are "a\n" and "b\n"; the third fill gets only "c" and throws, so "c" never becomes
  // an entry.
  EXPECT_EQ(c.next("x"), "a");
  EXPECT_EQ(c.next("x"), "b");
  EXPECT_THROW(c.next("x"), base::ValueError);  // the stream's error, not "used up"
}

}  // namespace
}  // namespace base
