// Recognizer of lines that are already in compact JSON form.
//
// A line is stored structured only when reading it as JSON and writing it
// back with `cdump` gives the line itself. Rather than build a value and
// print it, the recognizer checks in one pass that every token is exactly
// what the writer would print (no whitespace, canonical escapes, canonical
// numbers, no repeated key in an object) and records the line's shape as a
// flat list of events whose spans point into the line. It keeps an explicit
// stack, so nesting depth costs heap, not native stack, and reuses its
// buffers from line to line.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/ndjson_derive/compact_json.h"
#include "core/bytes.h"

namespace ndjson_derive_codec {

struct LineEvent {
  enum Kind : uint8_t { Object, Array, Key, Leaf, End };
  Kind kind;
  bool is_string = false;  // Leaf: a string literal
  size_t a = 0;            // Object/Array: member or element count; Key/Leaf: offset of the text
  size_t b = 0;            // Key/Leaf: length of the text (quotes included for strings)
};

class LineRecognizer {
 public:
  // Lines nested deeper than `max_depth` levels (the root object is level
  // 1) are refused and reported by too_deep().
  explicit LineRecognizer(uint64_t max_depth = MAX_DEPTH) : max_depth_(max_depth) {}
  LineRecognizer(const LineRecognizer&) = delete;
  LineRecognizer& operator=(const LineRecognizer&) = delete;

  // True when `line` is one JSON object written exactly in compact form and
  // nested at most `max_depth` levels. On true, events() describes it in
  // document order: Object/Array ... End, Key before each member value.
  bool recognize(base::BytesView line);
  const std::vector<LineEvent>& events() const { return events_; }
  // After recognize() gave false: true when the line was refused because it
  // opened more than `max_depth` levels (before any other fault was seen),
  // false when it is simply not in compact form.
  bool too_deep() const { return too_deep_; }
  uint64_t max_depth() const { return max_depth_; }

 private:
  struct Frame {
    size_t event;      // index of the Object/Array event, for its count
    size_t count;      // members or elements so far
    size_t key_start;  // first of this object's keys in keys_
    bool is_object;
  };
  bool scan_string(base::BytesView line, size_t& pos) const;
  bool scan_number(base::BytesView line, size_t& pos, bool& is_float);
  bool keys_unique(size_t start);

  std::vector<LineEvent> events_;
  std::vector<Frame> stack_;
  std::vector<base::BytesView> keys_;     // key texts of the open objects
  std::vector<base::BytesView> scratch_;  // sorting space for the repeat check
  base::Bytes float_buf_;                 // canonical text of the float being checked
  uint64_t max_depth_;                    // deepest nesting accepted
  bool too_deep_ = false;                 // the last refusal was for depth
};

}  // namespace ndjson_derive_codec
