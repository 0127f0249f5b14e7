// Typed cell formats of the columnar table codec: a fixed-point number
// format and a date/time format. Each turns a cell into a 64-bit value and
// writes the value back as text; a cell belongs to a format only when the
// writing reproduces it byte for byte (the encoder checks), so a typed
// column never changes a cell.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/decode_buffer.h"

namespace csv_codec {

using base::Bytes;
using base::BytesView;

// Fixed-point numbers: optional "-", an integer part of at least `width`
// digits (zero-padded to `width`, otherwise without leading zeros), and,
// for a cell scale s > 0, the decimal point ("." or ",") and exactly s
// fraction digits. The value is
// the number times 10^scale (the column's largest cell scale), so values of
// cells with different scales compare and subtract directly.
struct NumFormat {
  static constexpr uint8_t kMaxScale = 18;  // |value| < 10^18 always
  static constexpr uint8_t kMaxWidth = 20;

  uint8_t scale = 0;  // column scale: value = number * 10^scale
  uint8_t width = 1;  // integer digits, zero-padded
  char point = '.';   // decimal point: '.' or ','

  // The cell's value and own scale (fraction digits), when its shape is a
  // number of at most this column's scale and 18 significant digits. The
  // caller still compares write() with the cell.
  bool parse(BytesView cell, int64_t& value, uint8_t& cell_scale) const;
  // Appends the cell text of `value` with `cell_scale` fraction digits.
  // Raises ValueError when the pair cannot come from parse() (damaged data).
  void write(int64_t value, uint8_t cell_scale, Bytes& out) const;
  void write(int64_t value, uint8_t cell_scale, base::DecodedOutput& out) const;

 private:
  template <typename Out>
  void write_to(int64_t value, uint8_t cell_scale, Out& out) const;
};

// Shape of one number cell, used to choose a column's NumFormat: integer
// digits as written, whether they start with a redundant zero, significant
// integer digits and fraction digits. Nothing when the cell is no number of
// the fixed-point shape with decimal point `point` (with "." the shape is a
// subset of the shared decimal grammar, and checked against it).
struct NumShape {
  uint8_t int_len = 0;    // integer digits as written
  bool padded = false;    // integer part has a leading zero and 2+ digits
  uint8_t sig_digits = 0; // integer digits without leading zeros
  uint8_t frac_len = 0;   // fraction digits
};
std::optional<NumShape> num_shape(BytesView cell, char point = '.');

// Dates and times: [YYYY s MM s DD] [t] [HH:MM[:SS[.f...]]] [Z], with a
// date separator s of "-", "/" or ".", a date/time separator t of "T" or
// " ", and 0 to 6 fraction digits. The value counts units of 10^-frac
// seconds since 1970-01-01 (days for a date alone; seconds of the day, in
// the same units, for a time alone).
struct TimeFormat {
  static constexpr uint8_t kMaxFrac = 6;

  bool has_date = false;
  char date_sep = '-';
  bool has_time = false;
  char time_sep = 'T';  // between date and time, when both are present
  bool has_seconds = false;
  uint8_t frac = 0;     // fraction digits of the seconds
  bool zulu = false;    // trailing "Z"

  // The format of which `cell` is an instance, if any.
  static std::optional<TimeFormat> detect(BytesView cell);
  // The cell's value when it has this format's shape and names a real
  // date and time. The caller still compares write() with the cell.
  bool parse(BytesView cell, int64_t& value) const;
  // Appends the text of `value`. Raises ValueError for a value outside
  // years 0..9999 (or outside the day for a time alone).
  void write(int64_t value, Bytes& out) const;
  void write(int64_t value, base::DecodedOutput& out) const;
  // Serialized form: 3 bytes (flags, date separator, time separator) + frac.
  void save(Bytes& out) const;
  // Reads the serialized form at `pos`; raises ValueError when invalid.
  static TimeFormat load(BytesView buf, size_t& pos);

 private:
  template <typename Out>
  void write_to(int64_t value, Out& out) const;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace csv_codec
