/*
 * Turns field values into bytes by the text of their field type and joins whole records into one
 * stream. encode_field and encode_records both go through append_field, so the range checks and
 * layouts exist once. The delta types also read and update a DeltaState, which makes their output
 * depend on the order of calls.
 */
#include "core/fields/fields.h"

#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "core/varint.h"

namespace base {
namespace {

// Held as __int128 so that comparisons with a field value happen in 128 bits, with no conversion
// between signed and unsigned.
constexpr __int128 kU64Max = std::numeric_limits<uint64_t>::max();
constexpr __int128 kI64Min = std::numeric_limits<int64_t>::min();
constexpr __int128 kI64Max = std::numeric_limits<int64_t>::max();

__int128 integer_of(const FieldValue& value, const FieldType& type) {
  if (!value.is_int()) throw base::ValueError(type + " field needs an integer value");
  return value.as_int();
}

// Writes the difference from the last value stored under `key`, then makes this value the new
// base: 100 then 105 on a fresh state writes 100 and 5. The state changes only after every check
// has passed, so a refused value leaves the chain as it was.
void append_delta(Bytes& out, const FieldValue& value, const FieldType& type, const char* key,
                  DeltaState* state) {
  if (state == nullptr) throw base::ValueError(type + " field needs a delta state");
  __int128 v = integer_of(value, type);
  if (v < kI64Min || v > kI64Max) throw base::ValueError(type + " value out of signed 64-bit range");
  auto it = state->find(key);
  __int128 prev = it == state->end() ? 0 : it->second;
  // Two signed 64-bit values differ by at most 2^64 - 1, which 128 bits hold, so the subtraction
  // cannot overflow before the range check.
  __int128 d = v - prev;
  // A delta beyond 64 bits has no signed varint; refuse rather than wrap.
  if (d < kI64Min || d > kI64Max) throw base::ValueError(type + " delta out of signed 64-bit range");
  (*state)[key] = static_cast<int64_t>(v);
  append_signed_varint(out, static_cast<int64_t>(d));
}

}  // namespace

void append_field(Bytes& out, const FieldValue& value, const FieldType& type, DeltaState* state) {
  if (type == ENUM || type == VOCAB_ID || type == VARINT) {
    __int128 v = integer_of(value, type);
    if (v < 0) throw base::ValueError("negative value for an unsigned varint");
    if (v > kU64Max) throw base::ValueError("value out of unsigned 64-bit range");
    append_varint(out, static_cast<uint64_t>(v));
  } else if (type == FIXED_INT) {
    __int128 v = integer_of(value, type);
    if (v < 0 || v > 0xFFFFFFFF) throw base::ValueError("FIXED_INT value out of range 0..4294967295");
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
  } else if (type == DELTA_INT) {
    append_delta(out, value, type, "_delta_key", state);
  } else if (type == TIMESTAMP_DELTA) {
    append_delta(out, value, type, "_ts_key", state);
  } else if (type == RAW_BYTES) {
    // Also reached by a record that lacks a RAW_BYTES field, since encode_records substitutes the
    // integer 0; such a field must be given, if only as "".
    if (value.is_int()) throw base::ValueError("RAW_BYTES field needs a text or byte value");
    out += value.as_bytes();
    out += '\0';
  } else {
    throw base::ValueError("Unknown field type: " + type);
  }
}

Bytes encode_field(const FieldValue& value, const FieldType& field_type, DeltaState* state) {
  Bytes out;
  append_field(out, value, field_type, state);
  return out;
}

Bytes encode_records(const std::vector<Record>& records, const std::vector<FieldSpec>& field_specs,
                     DeltaState* state) {
  DeltaState local;
  // The local state lives for this call only, so without a caller's state the chains restart at 0
  // each time.
  if (state == nullptr) state = &local;
  static const FieldValue kMissing(0);
  Bytes out;
  for (const auto& record : records) {
    for (const auto& [name, type] : field_specs) {
      auto it = record.find(name);
      append_field(out, it == record.end() ? kMissing : it->second, type, state);
    }
  }
  return out;
}

}  // namespace base
