/*
 * Recodes a payload of newline-separated cells into typed forms and turns such a form back into
 * the payload. Encoding splits the payload into views, tests which cells read as numbers or share
 * a digit shape, builds the forms that seem worthwhile and decodes each to confirm it. Decoding
 * reads the kind and cell count, then hands one Reader and one Out to the decoder of that kind,
 * which must take its input in the order it was written. Damage surfaces as ValueError through
 * corrupt, and the encoder relies on that to drop a form that fails its check.
 */
#include "core/cell_block.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/errors.h"
#include "core/varint.h"

namespace base {

using base::Bytes;
using base::BytesView;

namespace {

constexpr uint8_t kAll = 0xFF;  // "one byte per cell follows"
constexpr uint8_t kException = 0xFF;
constexpr int kMaxDigits = 18;  // 10^18 - 1 fits a signed 64-bit integer
constexpr size_t kMaxFields = 16;

// N newlines give N + 1 cells, so an empty payload is one empty cell and a trailing newline adds
// an empty last cell. Joining the cells with newlines restores the payload. The views borrow its
// memory.
std::vector<BytesView> split_cells(BytesView payload) {
  std::vector<BytesView> cells;
  size_t start = 0;
  for (;;) {
    size_t nl = payload.find('\n', start);
    if (nl == BytesView::npos) {
      cells.push_back(payload.substr(start));
      return cells;
    }
    cells.push_back(payload.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_bytes(Bytes& out, BytesView b) {
  append_varint(out, b.size());
  out.append(b);
}

// Takes a difference made in wrapping unsigned arithmetic and reads it as signed: 3 - 5 wraps to
// 2^64 - 2, becomes -2 and zigzags to 3, so a small step down still takes one varint byte.
uint64_t zz(uint64_t wrapped_diff) { return zigzag(static_cast<int64_t>(wrapped_diff)); }

// ---- number cells ----

struct Number {
  int64_t mantissa;
  uint8_t scale;
};

// The cell as a number that writes back to exactly its bytes.
bool parse_number(BytesView c, Number& out) {
  size_t i = 0;
  bool neg = false;
  if (i < c.size() && c[i] == '-') {
    neg = true;
    ++i;
  }
  size_t int_start = i;
  while (i < c.size() && is_digit(c[i])) ++i;
  size_t int_digits = i - int_start;
  // Refuses what put_number would not write back: no digit before the point, or a spare leading
  // zero as in "007".
  if (int_digits == 0 || (int_digits > 1 && c[int_start] == '0')) return false;
  size_t frac_digits = 0;
  if (i < c.size() && c[i] == '.') {
    ++i;
    size_t f = i;
    while (i < c.size() && is_digit(c[i])) ++i;
    frac_digits = i - f;
    if (frac_digits == 0) return false;
  }
  // The end check refuses trailing bytes such as the "x" of "12x". The digit limit keeps the
  // mantissa below 10^18, so the sum below cannot overflow.
  if (i != c.size() || int_digits + frac_digits > kMaxDigits) return false;
  int64_t m = 0;
  for (char ch : c)
    if (is_digit(ch)) m = m * 10 + (ch - '0');
  if (neg && m == 0) return false;  // "-0" would come back as "0"
  out.mantissa = neg ? -m : m;
  out.scale = static_cast<uint8_t>(frac_digits);
  return true;
}

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Bytes number_form(const std::vector<BytesView>& cells) {
  std::vector<Number> nums;
  std::vector<uint8_t> scales(cells.size());
  nums.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    Number v;
    if (parse_number(cells[i], v)) {
      nums.push_back(v);
      scales[i] = v.scale;
    } else {
      scales[i] = kException;
    }
  }
  Bytes out(1, static_cast<char>(CELLS_NUMBER));
  append_varint(out, cells.size());
  // Delta or frame of reference, whichever takes fewer varint bytes.
  uint64_t delta_bytes = 0, for_bytes = 0;
  int64_t base = 0;
  if (!nums.empty()) base = std::min_element(nums.begin(), nums.end(), [](const Number& a, const Number& b) {
                              return a.mantissa < b.mantissa;
                            })->mantissa;
  uint64_t prev = 0;
  for (const Number& v : nums) {
    uint64_t m = static_cast<uint64_t>(v.mantissa);
    delta_bytes += varint_len(zz(m - prev));
    for_bytes += varint_len(m - static_cast<uint64_t>(base));
    prev = m;
  }
  // The base itself is charged to frame of reference. For 1000, 1100, 1000, 1100 the deltas take 2
  // bytes each, 8 in all, while the offsets 0, 100, 0, 100 take 4 plus 2 for the base, so frame of
  // reference wins. A tie goes to delta.
  const bool use_for = for_bytes + varint_len(zigzag(base)) < delta_bytes;
  out += static_cast<char>(use_for ? 1 : 0);
  if (use_for) append_signed_varint(out, base);
  bool uniform = !cells.empty() && std::all_of(scales.begin(), scales.end(), [&](uint8_t s) { return s == scales[0]; });
  // When every cell is an exception the scales also agree, but FF in this byte announces a list,
  // so the list must still be written.
  if (uniform && scales[0] != kException) {
    out += static_cast<char>(scales[0]);
  } else {
    out += static_cast<char>(kAll);
    for (uint8_t s : scales) out += static_cast<char>(s);
  }
  prev = 0;
  for (const Number& v : nums) {
    uint64_t m = static_cast<uint64_t>(v.mantissa);
    append_varint(out, use_for ? m - static_cast<uint64_t>(base) : zz(m - prev));
    prev = m;
  }
  for (size_t i = 0; i < cells.size(); ++i)
    if (scales[i] == kException) append_bytes(out, cells[i]);
  return out;
}

// ---- pattern cells ----

// A cell's shape: its literal bytes with each digit run replaced by 0x00
// and the run's width; a literal 0x00 is written 0x00 0xFF. Empty when a
// run is longer than kMaxDigits or there are too many runs.
std::string shape_of(BytesView c) {
  // "2024-03-01" gives 00 04 "-" 00 02 "-" 00 02. Widths run from 1 to 18, so FF after a 00 can
  // only mean a literal 00. A cell without digits gets the empty key too.
  std::string key;
  size_t runs = 0;
  for (size_t i = 0; i < c.size();) {
    if (is_digit(c[i])) {
      size_t j = i;
      while (j < c.size() && is_digit(c[j])) ++j;
      if (j - i > kMaxDigits || ++runs > kMaxFields) return {};
      key += '\0';
      key += static_cast<char>(j - i);
      i = j;
    } else {
      key += c[i];
      if (c[i] == '\0') key += '\xFF';
      ++i;
    }
  }
  return runs ? key : std::string();
}

struct Shape {
  std::vector<std::string> literals;  // k + 1
  std::vector<uint8_t> widths;        // k
};

// Undoes shape_of. Reading key[i + 1] stays in range because shape_of writes a byte after each 00.
// Each width closes one literal and opens the next, possibly empty, so there is one literal more
// than there are widths.
Shape parse_shape(const std::string& key) {
  Shape s;
  s.literals.emplace_back();
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\0' && key[i + 1] != '\xFF') {
      s.widths.push_back(static_cast<uint8_t>(key[i + 1]));
      s.literals.emplace_back();
      ++i;
    } else {
      s.literals.back() += key[i];
      if (key[i] == '\0') ++i;
    }
  }
  return s;
}

// The field values of a cell of the shape `key`, read in order.
void fields_of(BytesView c, std::vector<uint64_t>& values) {
  values.clear();
  for (size_t i = 0; i < c.size();) {
    if (is_digit(c[i])) {
      // A cell that has a shape holds runs of at most 18 digits, so the value fits. Leading zeros
      // are lost here and come back from the width when decoding.
      uint64_t v = 0;
      while (i < c.size() && is_digit(c[i])) v = v * 10 + static_cast<uint64_t>(c[i++] - '0');
      values.push_back(v);
    } else {
      ++i;
    }
  }
}

Bytes pattern_form(const std::vector<BytesView>& cells, const std::vector<std::string>& shapes,
                   const std::string& key) {
  Shape shape = parse_shape(key);
  const size_t k = shape.widths.size();
  Bytes out(1, static_cast<char>(CELLS_PATTERN));
  append_varint(out, cells.size());
  append_varint(out, k);
  for (const std::string& lit : shape.literals) append_bytes(out, lit);
  for (uint8_t w : shape.widths) out += static_cast<char>(w);
  std::vector<bool> match(cells.size());
  bool all = true;
  for (size_t i = 0; i < cells.size(); ++i) {
    // Widths are part of the key, so "7" and "12" do not match each other.
    match[i] = shapes[i] == key;
    all = all && match[i];
  }
  if (all) {
    out += '\0';
  } else {
    out += static_cast<char>(kAll);
    for (bool m : match) out += static_cast<char>(m ? 0 : 1);
  }
  // Fields are gathered by column so that each is compared with the same field of the matching
  // cell before it. For 2024-03-01 and 2024-03-02 the columns are 2024 2024, 3 3 and 1 2, written
  // as 4048 0, 6 0 and 2 2.
  std::vector<std::vector<uint64_t>> columns(k);
  std::vector<uint64_t> values;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!match[i]) continue;
    fields_of(cells[i], values);
    for (size_t j = 0; j < k; ++j) columns[j].push_back(values[j]);
  }
  for (const auto& col : columns) {
    uint64_t prev = 0;
    for (uint64_t v : col) {
      append_varint(out, zz(v - prev));
      prev = v;
    }
  }
  for (size_t i = 0; i < cells.size(); ++i)
    if (!match[i]) append_bytes(out, cells[i]);
  return out;
}

// ---- dictionary ----

Bytes dict_form(const std::vector<BytesView>& cells, const std::unordered_map<BytesView, uint32_t>& ids,
                const std::vector<BytesView>& entries) {
  Bytes out(1, static_cast<char>(CELLS_DICT));
  append_varint(out, cells.size());
  append_varint(out, entries.size());
  for (BytesView e : entries) append_bytes(out, e);
  // Ids 0 to 255 fit one byte, so 256 entries are still narrow. decode_dict must use the same
  // limit.
  const bool narrow = entries.size() <= 256;
  for (BytesView c : cells) {
    uint32_t id = ids.at(c);
    if (narrow)
      out += static_cast<char>(id);
    else
      append_varint(out, id);
  }
  return out;
}

// ---- decoding ----

[[noreturn]] void corrupt(const char* why) { throw base::ValueError(std::string("corrupt block: ") + why); }

std::pair<Varint, size_t> decode_varint_or_fail(BytesView b, size_t pos) {
  try {
    return decode_varint(b, pos);
  } catch (const base::ValueError&) {
    corrupt("typed cells cut short");
  }
}

// A cursor over the form. pos_ stays at or below the size, so the size minus pos_ cannot wrap;
// lengths are compared with that remainder because pos_ + n could overflow for a huge n. The views
// handed out borrow the form's memory.
class Reader {
 public:
  explicit Reader(BytesView b) : b_(b) {}
  uint8_t byte() {
    if (pos_ >= b_.size()) corrupt("typed cells cut short");
    return static_cast<uint8_t>(b_[pos_++]);
  }
  uint64_t varint() {
    auto [v, next] = decode_varint_or_fail(b_, pos_);
    if (v > UINT64_MAX) corrupt("typed cells varint");
    pos_ = next;
    return static_cast<uint64_t>(v);
  }
  BytesView bytes() {
    uint64_t n = varint();
    if (n > b_.size() - pos_) corrupt("typed cells cut short");
    BytesView v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  BytesView take(uint64_t n) {
    if (n > b_.size() - pos_) corrupt("typed cells cut short");
    BytesView v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  BytesView b_;
  size_t pos_ = 0;
};

// Output that never grows past the declared payload length. The bytes go
// straight to their place through a cursor; the room starts at what the
// form's own size suggests (never at a declared length alone) and doubles
// as needed, up to the declared length.
class Out {
 public:
  Out(uint64_t want, uint64_t hint) : want_(want) {
    // size() subtracts s_.data() from cur_, so the cursors must point into the string before
    // resize_room asks for it.
    cur_ = end_ = s_.data();
    resize_room(std::min(want, hint));
  }
  void begin_cell(uint64_t i) {
    if (i) put('\n');
  }
  void put(char c) {
    if (cur_ == end_) more(1);
    *cur_++ = c;
  }
  void append(const char* p, size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) more(n);
    if (n) std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void append(BytesView b) { append(b.data(), b.size()); }
  uint64_t room() const { return want_ - size(); }
  // The bytes written; the object is empty afterwards.
  Bytes take() {
    s_.resize(static_cast<size_t>(size()));
    Bytes done = std::move(s_);
    s_.clear();
    cur_ = end_ = s_.data();
    return done;
  }

 private:
  uint64_t size() const { return static_cast<uint64_t>(cur_ - s_.data()); }
  void more(size_t n) {
    const uint64_t used = size();
    // The bytes used never pass want_, so the subtraction cannot wrap. With 4090 of 4096 bytes
    // used, an append of 10 makes room for max(4100, 8192) = 8192 bytes, or want_ if that is less.
    if (n > want_ - used) corrupt("length mismatch");
    resize_room(std::min<uint64_t>(want_, std::max<uint64_t>(used + n, 2 * uint64_t{s_.size()})));
  }
  void resize_room(uint64_t n) {
    // Measured before the resize, which may move the storage and leave cur_ and end_ pointing at
    // the old place.
    const size_t used = static_cast<size_t>(size());
    s_.resize(static_cast<size_t>(n));
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  Bytes s_;  // size() is the room made so far
  uint64_t want_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// The text of a number cell: mantissa m with `scale` digits after the
// point, a zero before the point when none is there ("-0.05").
void put_number(Out& out, int64_t m, unsigned scale) {
  uint64_t mag = m < 0 ? uint64_t{0} - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  char text[48];
  char* end = text + sizeof text;
  char* p = end;
  unsigned n = 0;
  // Digits are laid down from the right. For m = -5 and scale 2 the loop writes 5, 0, the point
  // and 0, stopping once scale + 1 digits exist, and the sign goes in last: "-0.05".
  do {
    if (n == scale && scale > 0) *--p = '.';
    *--p = static_cast<char>('0' + mag % 10);
    mag /= 10;
    ++n;
  } while (mag || n < scale + 1);
  if (m < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

// Even codes are the non-negative values and odd codes the negative ones: 4 gives 2, and 3 gives 1
// xor all ones, which is -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (uint64_t{0} - (v & 1))); }

void decode_number(Reader& r, uint64_t n, Out& out) {
  uint8_t mode = r.byte();
  if (mode > 1) corrupt("typed cells mode");
  uint64_t base = mode == 1 ? static_cast<uint64_t>(unzigzag(r.varint())) : 0;
  uint8_t uniform = r.byte();
  BytesView scales;
  if (uniform == kAll) {
    scales = r.take(n);
  } else if (uniform > kMaxDigits) {
    corrupt("typed cells scale");
  }
  // The mantissas come first, then the exceptions' bytes.
  std::vector<int64_t> nums;
  nums.reserve(uniform == kAll ? 0 : n);
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t s = uniform == kAll ? static_cast<uint8_t>(scales[i]) : uniform;
    if (s == kException) continue;
    if (s > kMaxDigits) corrupt("typed cells scale");
    uint64_t v = r.varint();
    uint64_t m = mode == 1 ? base + v : prev + static_cast<uint64_t>(unzigzag(v));
    prev = m;
    nums.push_back(static_cast<int64_t>(m));
  }
  // Counts number cells alone, as exceptions left nothing in nums. The reader now stands at the
  // first exception's length, if there is one.
  size_t k = 0;
  for (uint64_t i = 0; i < n; ++i) {
    out.begin_cell(i);
    uint8_t s = uniform == kAll ? static_cast<uint8_t>(scales[i]) : uniform;
    if (s == kException) {
      out.append(r.bytes());
      continue;
    }
    put_number(out, nums[k++], s);
  }
}

void decode_pattern(Reader& r, uint64_t n, Out& out) {
  uint64_t k = r.varint();
  if (k == 0 || k > kMaxFields) corrupt("typed cells fields");
  std::vector<BytesView> literals(k + 1);
  for (auto& lit : literals) lit = r.bytes();
  std::vector<uint8_t> widths(k);
  for (auto& w : widths) {
    w = r.byte();
    // Widths index kPow10 and bound the writes into digits, so they are checked before either use.
    if (w == 0 || w > kMaxDigits) corrupt("typed cells width");
  }
  uint8_t flag = r.byte();
  BytesView flags;
  if (flag == kAll)
    flags = r.take(n);
  else if (flag != 0)
    corrupt("typed cells flags");
  // The flags have to be counted before the fields are read, because the form does not state how
  // many values each field has.
  uint64_t matching = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t f = flag == kAll ? static_cast<uint8_t>(flags[i]) : 0;
    if (f > 1) corrupt("typed cells flags");
    if (f == 0) ++matching;
  }
  // Field j of matching cell i is values[j * matching + i]; each value
  // takes at least one input byte, so the table is bounded by the input.
  std::vector<uint64_t> values;
  for (uint64_t j = 0; j < k; ++j) {
    uint64_t prev = 0;
    for (uint64_t i = 0; i < matching; ++i) {
      prev += static_cast<uint64_t>(unzigzag(r.varint()));
      values.push_back(prev);
    }
  }
  static constexpr uint64_t kPow10[] = {1ULL,
                                        10ULL,
                                        100ULL,
                                        1000ULL,
                                        10000ULL,
                                        100000ULL,
                                        1000000ULL,
                                        10000000ULL,
                                        100000000ULL,
                                        1000000000ULL,
                                        10000000000ULL,
                                        100000000000ULL,
                                        1000000000000ULL,
                                        10000000000000ULL,
                                        100000000000000ULL,
                                        1000000000000000ULL,
                                        10000000000000000ULL,
                                        100000000000000000ULL,
                                        1000000000000000000ULL};
  uint64_t m = 0;
  char digits[kMaxDigits];
  for (uint64_t i = 0; i < n; ++i) {
    out.begin_cell(i);
    if (flag == kAll && flags[i] != 0) {
      out.append(r.bytes());
      continue;
    }
    out.append(literals[0]);
    for (uint64_t j = 0; j < k; ++j) {
      uint64_t v = values[j * matching + m];
      // A value with more digits than its width would lose the high ones: 123 in width 2 would
      // come out as "23".
      if (v >= kPow10[widths[j]]) corrupt("typed cells field too wide");
      // Filling from the right pads with zeros, so 3 in width 2 gives "03".
      for (int d = widths[j] - 1; d >= 0; --d) {
        digits[d] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      out.append(BytesView(digits, widths[j]));
      out.append(literals[j + 1]);
    }
    ++m;
  }
}

void decode_dict(Reader& r, uint64_t n, Out& out) {
  uint64_t d = r.varint();
  if (d == 0) corrupt("typed cells dictionary");
  std::vector<BytesView> entries;
  for (uint64_t i = 0; i < d; ++i) entries.push_back(r.bytes());  // each takes an input byte
  const bool narrow = d <= 256;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id = narrow ? r.byte() : r.varint();
    // A single byte can name an index up to 255 even when there are fewer entries, so the narrow
    // path needs this check too.
    if (id >= d) corrupt("typed cells index");
    out.begin_cell(i);
    out.append(entries[id]);
  }
}

}  // namespace

Bytes decode_typed_cells(BytesView form, uint64_t want) {
  Reader r(form);
  uint8_t kind = r.byte();
  uint64_t n = r.varint();
  // Even an empty payload counts as one cell, and a zero would wrap n - 1 below.
  if (n == 0) corrupt("typed cells count");
  // Every cell after the first adds its "\n": more cells than that cannot
  // give `want` bytes.
  if (n - 1 > want) corrupt("length mismatch");
  // A form rarely gives more than a few dozen bytes per byte of its own.
  Out out(want, 64 * uint64_t{form.size()} + 4096);
  switch (kind) {
    case CELLS_NUMBER:
      decode_number(r, n, out);
      break;
    case CELLS_PATTERN:
      decode_pattern(r, n, out);
      break;
    case CELLS_DICT:
      decode_dict(r, n, out);
      break;
    default:
      corrupt("typed cells kind");
  }
  // Leftover input and missing output are both refused here; Out has already stopped any output
  // that runs too long.
  if (!r.done()) corrupt("typed cells trailing bytes");
  if (out.room() != 0) corrupt("length mismatch");
  return out.take();
}

std::vector<Bytes> typed_cell_forms(BytesView payload) {
  std::vector<Bytes> forms;
  if (payload.size() < 16) return forms;
  std::vector<BytesView> cells = split_cells(payload);
  const size_t n = cells.size();
  if (n < 2) return forms;

  size_t numbers = 0;
  Number v{0, 0};
  for (BytesView c : cells) numbers += parse_number(c, v) ? 1 : 0;
  // Half the cells being numbers is enough, since the others travel as exceptions.
  if (numbers * 2 >= n) forms.push_back(number_form(cells));

  // Shapes: the most common one, when it covers at least half the cells
  // and is more than a lone number.
  std::vector<std::string> shapes(n);
  std::unordered_map<std::string, size_t> shape_count;
  for (size_t i = 0; i < n; ++i) {
    shapes[i] = shape_of(cells[i]);
    if (!shapes[i].empty()) ++shape_count[shapes[i]];
    // Gives up on text with many different shapes: for 100 cells, the 59th distinct shape ends the
    // loop. Later entries of shapes are then still empty, so the pattern step below has to be
    // skipped.
    if (shape_count.size() > n / 2 + 8) break;
  }
  if (shape_count.size() <= n / 2 + 8) {
    const std::string* best = nullptr;
    size_t best_count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (shapes[i].empty()) continue;
      size_t c = shape_count[shapes[i]];
      // The strict comparison, made over the cells in order, gives a tie to the shape seen first,
      // so the choice does not depend on the map's iteration order.
      if (c > best_count) {
        best_count = c;
        best = &shapes[i];
      }
    }
    // A key of two bytes is one digit run with no literal around it, such as "123". The pattern is
    // dropped only if the number form was offered as well; cells like "007" do not parse as
    // numbers and may still need it.
    const bool lone_number = best && best->size() == 2;
    if (best && best_count * 2 >= n && !(lone_number && numbers * 2 >= n))
      forms.push_back(pattern_form(cells, shapes, *best));
  }

  // Dictionary: worth it while values repeat.
  std::unordered_map<BytesView, uint32_t> ids;
  std::vector<BytesView> entries;
  bool repeats = true;
  for (BytesView c : cells) {
    // The id offered is the next free index, so ids match positions in entries. For a repeated
    // value emplace leaves the first id in place.
    auto [it, fresh] = ids.emplace(c, static_cast<uint32_t>(entries.size()));
    if (fresh) entries.push_back(c);
    // For 100 cells the 59th distinct value ends the attempt, as 118 > 116. The 16 lets short
    // payloads through even when few values repeat.
    if (entries.size() * 2 > n + 16) {
      repeats = false;
      break;
    }
  }
  if (repeats) forms.push_back(dict_form(cells, ids, entries));

  // Keep only forms that give the payload back.
  std::vector<Bytes> checked;
  // A form that raises ValueError or decodes to other bytes is left out, so the result may be
  // empty. The form is moved only after the comparison has read it.
  for (Bytes& f : forms) {
    try {
      if (decode_typed_cells(f, payload.size()) == payload) checked.push_back(std::move(f));
    } catch (const base::ValueError&) {
    }
  }
  return checked;
}

}  // namespace base
