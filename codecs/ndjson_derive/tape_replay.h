// Replaying the tape both NDJSON codecs write: "value_index" slices
// "values" into one column of leaf texts per path, and the tape's tokens
// rebuild each structured line. Objects and arrays, their keys and
// separators are replayed here; leaf tokens (and a codec's own tokens) by
// the codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/ndjson_derive/compact_json.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/varint.h"

namespace ndjson_derive_codec {

// The slices of `values` that `index` (a column count, then each column's
// length) gives the columns, which "values" holds one newline apart. A
// slice past the end is cut there, and offsets saturate: a damaged length
// only pushes the later slices past the end.
std::vector<base::BytesView> column_slices(base::BytesView index, base::BytesView values);

// What a damaged tape raises: when it ends where a token is due, and when
// it nests deeper than the codec allows.
struct TapeErrors {
  std::string exhausted;
  std::string too_deep;
};

class TapeReplay {
 public:
  // `key_colon`: each key as written, with the colon after it. The output
  // is checked against `ceiling` after each key, the one piece a tape can
  // repeat at will. REQUIRES: `tape` and `key_colon` outlive the replay.
  TapeReplay(base::BytesView tape, const std::vector<base::Bytes>& key_colon, uint64_t max_depth, TapeErrors errors,
             uint64_t ceiling = UINT64_MAX)
      : tape_(tape), keys_(key_colon), max_depth_(max_depth), errors_(std::move(errors)), ceiling_(ceiling) {}

  // The next varint of the tape (a token's operand).
  base::Varint operand() {
    auto [v, next] = base::decode_varint(tape_, pos_);
    pos_ = next;
    return v;
  }

  // Writes the next value to `out`. `token(tok, out)` writes a token that
  // it knows (reading its operands through operand()) and returns true;
  // any other token opens an object (T_OBJECT) or an array. Iterative, so
  // nesting costs heap only.
  template <class Out, class Token>
  void value(Out& out, Token&& token) {
    while (true) {
      if (pos_ >= tape_.size()) throw base::IndexError(errors_.exhausted);
      const uint8_t tok = static_cast<uint8_t>(tape_[pos_++]);
      if (!token(tok, out)) {
        const bool is_object = tok == T_OBJECT;
        const base::Varint n = operand();
        if (stack_.size() >= max_depth_) throw base::ValueError(errors_.too_deep);
        out += is_object ? '{' : '[';
        stack_.push_back({n, is_object, true});
      }
      // Close finished containers; open the next member or element.
      while (!stack_.empty()) {
        Open& top = stack_.back();
        if (top.remaining == 0) {
          out += top.is_object ? '}' : ']';
          stack_.pop_back();
          continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        --top.remaining;
        if (top.is_object) {
          const base::Varint kid = operand();
          if (kid >= keys_.size()) throw base::IndexError("key id out of range");
          out += keys_[static_cast<size_t>(kid)];
          if (out.size() > ceiling_) throw base::KZ9Error("decoded output exceeds decode ceiling");
        }
        break;
      }
      if (stack_.empty()) return;
    }
  }

 private:
  struct Open {
    base::Varint remaining;  // members or elements still to read
    bool is_object;
    bool first;
  };

  base::BytesView tape_;
  size_t pos_ = 0;
  const std::vector<base::Bytes>& keys_;
  uint64_t max_depth_;
  TapeErrors errors_;
  uint64_t ceiling_;
  std::vector<Open> stack_;
};

}  // namespace ndjson_derive_codec
