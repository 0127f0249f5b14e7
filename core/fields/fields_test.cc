/*
 * Pins the exact bytes of the record stream and of single fields, the way delta chains carry over
 * between fields and calls, and the values that must be refused. Expected bytes are written out by
 * hand, so a change to the encoding fails here even if it is consistent with itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/testing/test_util.h"
#include "core/fields/fields.h"

using namespace base;

using base::hex_bytes;

TEST(RecordStream, GoldenStreamAndFinalState) {
  const std::vector<FieldSpec> specs = {
      {"id", DELTA_INT}, {"kind", ENUM}, {"ts", TIMESTAMP_DELTA}, {"name", RAW_BYTES}, {"size", FIXED_INT}};
  const std::vector<Record> records = {
      {{"id", 100}, {"kind", 2}, {"ts", 600}, {"name", "a"}, {"size", 5}},
      {{"id", 105}, {"kind", 2}, {"ts", 660}, {"name", "bc"}, {"size", 700}},
      {{"id", 103}, {"ts", 630}, {"name", ""}},  // kind and size missing: 0
  };
  DeltaState state;
  // Signed varints interleave the signs: d >= 0 becomes 2d and d < 0 becomes -2d - 1. So id 100 is
  // 200 (C8 01), then +5 is 0A and -2 is 03; ts 600 is 1200 (B0 09), then +60 is 78 and -30 is 3B.
  EXPECT_EQ(encode_records(records, specs, &state),
            hex_bytes({0xC8, 0x01, 0x02, 0xB0, 0x09, 0x61, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x78, 0x62,
                       0x63, 0x00, 0xBC, 0x02, 0x00, 0x00, 0x03, 0x00, 0x3B, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(state, (DeltaState{{"_delta_key", 103}, {"_ts_key", 630}}));
}

TEST(RecordStream, DeltaChainsAreSharedPerKindAndContinueAcrossCalls) {
  const std::vector<FieldSpec> specs = {{"a", DELTA_INT}, {"b", DELTA_INT}};
  // Two fields of one kind share one chain: deltas 10, 2, -1, 4.
  EXPECT_EQ(encode_records({{{"a", 10}, {"b", 12}}, {{"a", 11}, {"b", 15}}}, specs),
            hex_bytes({0x14, 0x04, 0x01, 0x08}));

  DeltaState state{{"other", 7}};
  // Leaves the chain at 12, the value of b, which is the base for the next call's a.
  encode_records({{{"a", 10}, {"b", 12}}}, specs, &state);
  EXPECT_EQ(encode_records({{{"a", 11}}}, {{"a", DELTA_INT}}, &state), hex_bytes({0x01}));  // 11 - 12
  EXPECT_EQ(state.at("other"), 7);
  EXPECT_EQ(state.count("_ts_key"), 0u);

  // Nothing to encode leaves the state alone.
  DeltaState untouched;
  EXPECT_EQ(encode_records({}, specs, &untouched), "");
  EXPECT_EQ(encode_records({{{"a", 5}}}, {}, &untouched), "");
  EXPECT_TRUE(untouched.empty());
}

TEST(FieldEncoders, BytesPerType) {
  struct Case { FieldValue value; FieldType type; Bytes bytes; };
  // Varints carry 7 bits a byte, low group first: 300 is 2 * 128 + 44, so 44 with the high bit set
  // (AC), then 02. UINT64_MAX needs ten bytes, the last holding its one remaining bit.
  const Case cases[] = {
      {0, FIXED_INT, hex_bytes({0, 0, 0, 0})},
      {4294967295u, FIXED_INT, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {300, VARINT, hex_bytes({0xAC, 0x02})},
      {300, VOCAB_ID, hex_bytes({0xAC, 0x02})},
      {UINT64_MAX, ENUM, hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"", RAW_BYTES, hex_bytes({0x00})},
      {std::string("\xFF\x01", 2), RAW_BYTES, hex_bytes({0xFF, 0x01, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_field(c.value, c.type), c.bytes) << c.type;
}

TEST(FieldEncoders, RefusesValuesOutsideTheirEncoding) {
  struct Case { FieldValue value; FieldType type; };
  const Case cases[] = {
      {4294967296LL, FIXED_INT}, {-1, FIXED_INT}, {"5", FIXED_INT}, {-1, VARINT}, {-1, ENUM},
      {0, RAW_BYTES},  // a missing RAW_BYTES field reads as 0
      {UINT64_MAX, DELTA_INT},
  };
  for (const auto& c : cases) {
    // A state is supplied so that the DELTA_INT case fails on its range and not for want of a
    // state.
    DeltaState state;
    EXPECT_THROW(encode_field(c.value, c.type, &state), base::ValueError) << c.type;
  }
  // Deltas need a state, and must fit 64 bits.
  EXPECT_THROW(encode_field(1, DELTA_INT), base::ValueError);
  // The new value fits by itself, but its distance from INT64_MIN is 2^64 - 1, so only the delta
  // check can refuse it.
  DeltaState state{{"_ts_key", INT64_MIN}};
  EXPECT_THROW(encode_field(INT64_MAX, TIMESTAMP_DELTA, &state), base::ValueError);
  EXPECT_EQ(state.at("_ts_key"), INT64_MIN);  // refused value not stored

  try {
    encode_records({{{"x", 1}}}, {{"x", "FLOAT"}});
    FAIL() << "unknown type accepted";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown field type: FLOAT");
  }
}
