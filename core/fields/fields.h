// Field types and record encoding: an adapter describes each element type
// as a list of (field name, field type) pairs, and encode_records writes a
// list of records as one byte stream, field after field, with no counts,
// separators or type tags.
//
//   ENUM, VOCAB_ID, VARINT   unsigned varint of the value
//   DELTA_INT                signed varint of value - previous ("_delta_key")
//   TIMESTAMP_DELTA          signed varint of value - previous ("_ts_key")
//   RAW_BYTES                the bytes, then 0x00
//   FIXED_INT                4 bytes, unsigned 32-bit little-endian
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace base {

using base::Bytes;

// A field type is compared by its text.
using FieldType = std::string;
inline const FieldType ENUM = "ENUM";
inline const FieldType VOCAB_ID = "VOCAB_ID";
inline const FieldType DELTA_INT = "DELTA_INT";
inline const FieldType TIMESTAMP_DELTA = "TIMESTAMP_DELTA";
inline const FieldType RAW_BYTES = "RAW_BYTES";
inline const FieldType FIXED_INT = "FIXED_INT";
inline const FieldType VARINT = "VARINT";

// An integer (held wide enough for both the signed and the unsigned 64-bit
// range, so range checks never wrap) or a text / byte string.
class FieldValue {
 public:
  FieldValue() : v_(static_cast<__int128>(0)) {}
  FieldValue(int i) : v_(static_cast<__int128>(i)) {}
  FieldValue(long i) : v_(static_cast<__int128>(i)) {}
  FieldValue(long long i) : v_(static_cast<__int128>(i)) {}
  FieldValue(unsigned i) : v_(static_cast<__int128>(i)) {}
  FieldValue(unsigned long i) : v_(static_cast<__int128>(i)) {}
  FieldValue(unsigned long long i) : v_(static_cast<__int128>(i)) {}
  FieldValue(const char* s) : v_(std::string(s)) {}
  FieldValue(std::string s) : v_(std::move(s)) {}
  FieldValue(std::string_view s) : v_(std::string(s)) {}

  bool is_int() const { return std::holds_alternative<__int128>(v_); }
  __int128 as_int() const { return std::get<__int128>(v_); }
  const std::string& as_bytes() const { return std::get<std::string>(v_); }

 private:
  std::variant<__int128, std::string> v_;
};

using FieldSpec = std::pair<std::string, FieldType>;  // (field name, type)
using Record = std::unordered_map<std::string, FieldValue>;
// Last value written per delta chain: "_delta_key" (DELTA_INT) and
// "_ts_key" (TIMESTAMP_DELTA); an absent key reads as 0. Other keys are
// left alone.
using DeltaState = std::unordered_map<std::string, int64_t>;

// Bytes of one field. DELTA_INT and TIMESTAMP_DELTA need `state` (updated
// in place). Raises ValueError for an unknown type ("Unknown field type:
// ..."), a value outside the type's range, a non-integer for an integer
// type, a non-byte value for RAW_BYTES, a delta beyond 64 bits, or a delta
// type without state.
Bytes encode_field(const FieldValue& value, const FieldType& field_type, DeltaState* state = nullptr);
// The same bytes, appended to `out`.
void append_field(Bytes& out, const FieldValue& value, const FieldType& field_type, DeltaState* state);

// The record stream: every record in order, and within a record every
// field of `field_specs` in their order; a field the record lacks reads
// as the integer 0. Without `state`
// every delta chain starts at 0; a given state is continued and updated.
Bytes encode_records(const std::vector<Record>& records, const std::vector<FieldSpec>& field_specs,
                     DeltaState* state = nullptr);

}  // namespace base
