/*
 * Moves columnar data in and out through the Arrow C data interface, and renders types and cells
 * as text. Batches are windows (offset and length) on reference-counted arrays, so slicing and
 * exporting share buffers instead of copying them. Each exported struct keeps what it needs in a
 * heap object behind private_data, freed by its release callback; a null release marks a struct as
 * released. Streams come from a finished Table or from a BatchSource pulled one batch at a time,
 * and make_table builds a one-batch table from owned columns.
 */
#include "bridges/arrow_table.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_bridges {
namespace {

// Deleter of the shared handle made by adopt_array, run when the last holder lets go. The release
// callback frees the buffers; the struct itself was allocated there and is deleted separately.
void release_shared_array(const ArrowArray* p) {
  auto* a = const_cast<ArrowArray*>(p);
  if (a->release) a->release(a);
  delete a;
}

// An exported child: a copy of the original child's struct whose release
// lets go of one hold on the original.
void release_export_child(ArrowArray* a) {
  delete static_cast<SharedArray*>(a->private_data);
  a->release = nullptr;
}

// Backing store of one exported batch: the parent struct points into these vectors, so they live
// until its release. The single null entry in parent_buffers is the struct array's validity
// buffer, absent because rows themselves are never null.
struct ExportedBatch {
  std::vector<ArrowArray> kids;
  std::vector<ArrowArray*> kid_ptrs;
  const void* parent_buffers[1] = {nullptr};
};

void release_export_batch(ArrowArray* a) {
  auto* e = static_cast<ExportedBatch*>(a->private_data);
  // A consumer may have moved a child out, which leaves its release null; such a child is no
  // longer ours to release.
  for (ArrowArray& k : e->kids)
    if (k.release) k.release(&k);
  delete e;
  a->release = nullptr;
}

// Owns the strings and child structs that the exported schema points to.
struct ExportedSchema {
  std::vector<std::string> formats, names;
  std::vector<ArrowSchema> kids;
  std::vector<ArrowSchema*> kid_ptrs;
};

// Children own nothing: their strings and structs go with the parent's ExportedSchema, so marking
// them released is enough.
void release_kid_schema(ArrowSchema* s) { s->release = nullptr; }

void release_export_schema(ArrowSchema* s) {
  delete static_cast<ExportedSchema*>(s->private_data);
  s->release = nullptr;
}

// Holds its own Table, which shares the arrays, so the stream stays valid after the exporting
// table is gone.
struct ExportedStream {
  Table table;
  size_t next = 0;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  static_cast<ExportedStream*>(s->private_data)->table.export_schema(out);
  return 0;
}
int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* e = static_cast<ExportedStream*>(s->private_data);
  if (e->next >= e->table.batches().size()) {
    std::memset(out, 0, sizeof *out);  // released array: the end of the stream
    return 0;
  }
  e->table.batches()[e->next++].export_array(out);
  return 0;
}
// Neither callback of this stream returns an error code, so there is no message to give.
const char* stream_last_error(ArrowArrayStream*) { return nullptr; }
void stream_release(ArrowArrayStream* s) {
  delete static_cast<ExportedStream*>(s->private_data);
  s->release = nullptr;
}

// Refers to the source without owning it: the source, and the failure slot if given, must outlive
// the stream. The message is kept here because source_last_error hands out a pointer into it.
struct SourceStream {
  BatchSource& source;
  std::exception_ptr* failure;
  std::string message;
};

int source_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* e = static_cast<SourceStream*>(s->private_data);
  try {
    // A table without batches serves only to export the fields; the exported schema copies the
    // strings, so the temporary may go.
    Table(e->source.fields(), {}).export_schema(out);
    return 0;
  } catch (const std::exception& x) {
    // Exceptions must not cross the C callback. The consumer gets EIO and the text, while the
    // original exception is stored for the C++ caller to rethrow.
    e->message = x.what();
    if (e->failure) *e->failure = std::current_exception();
    return EIO;
  }
}
int source_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* e = static_cast<SourceStream*>(s->private_data);
  try {
    std::optional<RecordBatch> b = e->source.next();
    if (!b) {
      std::memset(out, 0, sizeof *out);  // released array: the end of the stream
      return 0;
    }
    b->export_array(out);
    return 0;
  } catch (const std::exception& x) {
    // Same handling as in source_get_schema; a later failure replaces the message and the stored
    // exception.
    e->message = x.what();
    if (e->failure) *e->failure = std::current_exception();
    return EIO;
  }
}
const char* source_last_error(ArrowArrayStream* s) { return static_cast<SourceStream*>(s->private_data)->message.c_str(); }
void source_release(ArrowArrayStream* s) {
  delete static_cast<SourceStream*>(s->private_data);
  s->release = nullptr;
}

// The buffers of a table made here: owned columns and the C structs over them.
struct OwnedBatch {
  // The C structs below point into these columns, so everything is kept together and freed at once
  // by release_owned_batch.
  std::vector<OwnedColumn> columns;
  std::vector<ArrowArray> kids;
  std::vector<ArrowArray*> kid_ptrs;
  std::vector<std::array<const void*, 3>> buffers;
  const void* parent_buffers[1] = {nullptr};
};
void release_owned_kid(ArrowArray* a) { a->release = nullptr; }
void release_owned_batch(ArrowArray* a) {
  delete static_cast<OwnedBatch*>(a->private_data);
  a->release = nullptr;
}

// Here i counts from the start of the buffer, so callers add the column offset first. memcpy
// avoids any demand on the buffer's alignment.
template <typename T>
T value_at(const ArrowArray& a, int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(a.buffers[1]) + i * sizeof(T), sizeof(T));
  return v;
}

}  // namespace

// Takes over ownership by moving the struct to the heap. Clearing src->release tells the previous
// owner not to free the buffers, which the shared handle now releases exactly once.
SharedArray adopt_array(ArrowArray* src) {
  auto* a = new ArrowArray(*src);
  src->release = nullptr;
  return SharedArray(a, release_shared_array);
}

RecordBatch::RecordBatch(std::shared_ptr<const std::vector<Field>> fields, SharedArray array, int64_t offset,
                         int64_t length)
    : fields_(std::move(fields)), array_(std::move(array)), offset_(offset), length_(length) {
  // A mismatch would let column indexes taken from the schema run past the array's children. A
  // null array is accepted unchecked.
  if (array_ && static_cast<size_t>(array_->n_children) != fields_->size())
    throw base::ValueError("record batch has " + std::to_string(array_->n_children) + " columns, schema " +
                           std::to_string(fields_->size()));
}

// Offsets are relative to this batch and add up: slice(10, 50).slice(5, 20) starts at row 15 of
// the original. An empty slice at the very end is allowed.
RecordBatch RecordBatch::slice(int64_t offset, int64_t length) const {
  if (offset < 0 || length < 0 || offset + length > length_) throw base::IndexError("record batch slice out of range");
  return RecordBatch(fields_, array_, offset_ + offset, length);
}

bool RecordBatch::is_null(size_t col, int64_t row) const {
  const ArrowArray& c = column(col);
  // A null_count of -1 means unknown, so it goes on to the bitmap; a missing bitmap means no
  // nulls.
  if (c.null_count == 0 || c.buffers[0] == nullptr) return false;
  int64_t i = column_offset(col) + row;
  // Validity bits run from the lowest bit up, and a set bit means a value: index 10 is bit 2 of
  // byte 1.
  return !((static_cast<const uint8_t*>(c.buffers[0])[i / 8] >> (i % 8)) & 1);
}

// Exports the window without copying buffers. The parent has offset 0 and each child carries the
// window's offset, so a consumer must honour the children's offsets.
void RecordBatch::export_array(ArrowArray* out) const {
  auto* e = new ExportedBatch;
  size_t n = fields_->size();
  // Sized once up front: kid_ptrs stores addresses of the elements, which a later reallocation
  // would invalidate.
  e->kids.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ArrowArray k = column(i);
    k.offset = column_offset(i);
    k.length = length_;
    // The original count covers the whole array, and a slice may hold fewer nulls. Zero stays
    // right for every window.
    if (k.null_count != 0) k.null_count = -1;  // unknown within the window
    k.dictionary = nullptr;
    // One hold per child, so a child moved out by the consumer keeps the buffers alive after its
    // parent is released.
    k.private_data = new SharedArray(array_);
    k.release = release_export_child;
    e->kids[i] = k;
    e->kid_ptrs.push_back(&e->kids[i]);
  }
  *out = ArrowArray{length_, 0, 0, 1, static_cast<int64_t>(n), e->parent_buffers, e->kid_ptrs.data(), nullptr,
                    release_export_batch, e};
}

Table::Table(std::vector<Field> fields, std::vector<RecordBatch> batches)
    : Table(std::make_shared<const std::vector<Field>>(std::move(fields)), std::move(batches)) {}

Table::Table(std::shared_ptr<const std::vector<Field>> fields, std::vector<RecordBatch> batches)
    : fields_(std::move(fields)), batches_(std::move(batches)) {}

int64_t Table::num_rows() const {
  int64_t n = 0;
  for (const auto& b : batches_) n += b.num_rows();
  return n;
}

std::vector<std::string> Table::column_names() const {
  std::vector<std::string> names;
  for (const auto& f : *fields_) names.push_back(f.name);
  return names;
}

void Table::export_schema(ArrowSchema* out) const {
  auto* e = new ExportedSchema;
  size_t n = fields_->size();
  e->kids.resize(n);
  // All strings are stored before any c_str() is taken: a growing vector moves its strings, and
  // short ones keep their characters inside the string object, so earlier pointers would dangle.
  for (const auto& f : *fields_) {
    e->formats.push_back(f.format);
    e->names.push_back(f.name);
  }
  for (size_t i = 0; i < n; ++i) {
    // Every column is declared nullable, whether or not it contains nulls.
    e->kids[i] = ArrowSchema{e->formats[i].c_str(), e->names[i].c_str(), nullptr, ARROW_FLAG_NULLABLE, 0, nullptr,
                             nullptr, release_kid_schema, nullptr};
    e->kid_ptrs.push_back(&e->kids[i]);
  }
  *out = ArrowSchema{"+s", "", nullptr, 0, static_cast<int64_t>(n), e->kid_ptrs.data(), nullptr,
                     release_export_schema, e};
}

void Table::export_stream(ArrowArrayStream* out) const {
  *out = ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release,
                          new ExportedStream{*this, 0}};
}

// Copies name and format of the top-level columns, with null pointers read as empty strings, so
// the result does not depend on the schema staying alive.
std::vector<Field> import_fields(const ArrowSchema& schema) {
  std::vector<Field> fields;
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* c = schema.children[i];
    fields.push_back({c->name ? c->name : "", c->format ? c->format : ""});
  }
  return fields;
}

void StringColumn::push(std::string_view cell) {
  // Offsets are 32-bit, so the text of a column may total at most 2147483647 bytes. The check
  // precedes the append, so a refused cell leaves the column as it was.
  if (data.size() + cell.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw base::ValueError("string column exceeds 2 GiB");
  data.append(cell);
  // Stores the end of the cell, which is also the start of the next. Cell i is read as offsets[i]
  // to offsets[i + 1], so the list needs a leading 0, one entry more than there are cells.
  offsets.push_back(static_cast<int32_t>(data.size()));
}

void Validity::set_null(int64_t row, int64_t rows) {
  // The bitmap appears with the first null, all rows valid: 10 rows take 2 bytes of 0xFF. `rows`
  // counts only in that call, so it must already be the column's full length.
  if (bits.empty()) bits.assign(static_cast<size_t>((rows + 7) / 8), 0xFF);
  uint8_t& byte = bits.at(static_cast<size_t>(row / 8));
  const uint8_t bit = static_cast<uint8_t>(1u << (row % 8));
  // Counts a row once even if it is set null again. Row 9 has mask 2 in byte 1, which goes from
  // 0xFF to 0xFD.
  if (byte & bit) ++nulls;
  byte = static_cast<uint8_t>(byte & ~bit);
}

void export_source(BatchSource& source, ArrowArrayStream* out, std::exception_ptr* failure) {
  *out = ArrowArrayStream{source_get_schema, source_get_next, source_last_error, source_release,
                          new SourceStream{source, failure, {}}};
}

// Drains the source into memory; an exception from next() passes to the caller and the batches
// gathered so far are dropped.
Table collect(BatchSource& source) {
  std::vector<RecordBatch> batches;
  while (std::optional<RecordBatch> b = source.next()) batches.push_back(std::move(*b));
  return Table(source.fields(), std::move(batches));
}

Table make_table(std::vector<std::string> names, std::vector<OwnedColumn> columns, int64_t rows) {
  std::vector<Field> fields;
  // Has to run before the columns are moved into the batch below, as it reads their formats. Each
  // name needs a column at the same index.
  for (size_t i = 0; i < names.size(); ++i) fields.push_back({names[i], columns[i].format});
  auto* b = new OwnedBatch;
  b->columns = std::move(columns);
  size_t n = b->columns.size();
  // Both vectors get their final size before addresses of their elements are stored in the C
  // structs.
  b->kids.resize(n);
  b->buffers.resize(n);
  for (size_t i = 0; i < n; ++i) {
    OwnedColumn& c = b->columns[i];
    int64_t nbuf = 2;
    if (c.format == "l") {
      b->buffers[i] = {nullptr, c.ints.values.data(), nullptr};
    } else if (c.format == "g") {
      b->buffers[i] = {nullptr, c.doubles.values.data(), nullptr};
    } else {
      // Any format other than "l" and "g" is laid out as a string column: validity, 32-bit
      // offsets, text.
      nbuf = 3;
      b->buffers[i] = {nullptr, c.strings.offsets.data(), c.strings.data.data()};
    }
    // Without nulls the validity buffer stays a null pointer, which Arrow reads as all valid.
    if (c.validity.nulls > 0) b->buffers[i][0] = c.validity.bits.data();
    b->kids[i] = ArrowArray{rows, c.validity.nulls, 0, nbuf, 0, b->buffers[i].data(), nullptr, nullptr,
                            release_owned_kid, nullptr};
    b->kid_ptrs.push_back(&b->kids[i]);
  }
  // The parent lives on the stack only until adopt_array copies it to the heap; from then on the
  // shared handle frees the OwnedBatch through release_owned_batch.
  ArrowArray parent{rows, 0, 0, 1, static_cast<int64_t>(n), b->parent_buffers, b->kid_ptrs.data(), nullptr,
                    release_owned_batch, b};
  auto shared_fields = std::make_shared<const std::vector<Field>>(std::move(fields));
  return Table(shared_fields, {RecordBatch(shared_fields, adopt_array(&parent), 0, rows)});
}

// Turns an Arrow format string into a readable type name; a format it does not know is returned
// unchanged.
std::string type_text(const std::string& f) {
  static const std::pair<const char*, const char*> simple[] = {
      {"n", "null"},   {"b", "bool"},    {"c", "int8"},   {"C", "uint8"},          {"s", "int16"},
      {"S", "uint16"}, {"i", "int32"},   {"I", "uint32"}, {"l", "int64"},          {"L", "uint64"},
      {"e", "halffloat"}, {"f", "float"}, {"g", "double"}, {"z", "binary"},        {"Z", "large_binary"},
      {"u", "string"}, {"U", "large_string"}, {"vu", "string_view"}, {"vz", "binary_view"},
      {"tdD", "date32[day]"}, {"tdm", "date64[ms]"}, {"tts", "time32[s]"}, {"ttm", "time32[ms]"},
      {"ttu", "time64[us]"}, {"ttn", "time64[ns]"}, {"tDs", "duration[s]"}, {"tDm", "duration[ms]"},
      {"tDu", "duration[us]"}, {"tDn", "duration[ns]"}, {"tiM", "month_interval"},
      {"tiD", "day_time_interval"}, {"tin", "month_day_nano_interval"}};
  for (const auto& [fmt, text] : simple)
    if (f == fmt) return text;
  static const char* units[] = {"s", "ms", "us", "ns"};
  // Character 2 is the unit and the text after the colon the time zone: "tsu:UTC" gives
  // "timestamp[us, tz=UTC]" and "tsu:" gives "timestamp[us]".
  if (f.size() >= 4 && f.compare(0, 2, "ts") == 0 && f[3] == ':') {
    std::string unit;
    switch (f[2]) {
      case 's': unit = units[0]; break;
      case 'm': unit = units[1]; break;
      case 'u': unit = units[2]; break;
      case 'n': unit = units[3]; break;
      default: return f;
    }
    std::string tz = f.substr(4);
    return tz.empty() ? "timestamp[" + unit + "]" : "timestamp[" + unit + ", tz=" + tz + "]";
  }
  if (f.compare(0, 2, "d:") == 0) {
    std::string rest = f.substr(2);
    std::string bits = "128";
    // Precision, scale and an optional bit width: "d:12,2" gives "decimal128(12, 2)" and
    // "d:38,4,256" gives "decimal256(38, 4)".
    size_t c1 = rest.find(','), c2 = rest.find(',', c1 + 1);
    if (c1 == std::string::npos) return f;
    if (c2 != std::string::npos) {
      bits = rest.substr(c2 + 1);
      rest = rest.substr(0, c2);
    }
    return "decimal" + bits + "(" + rest.substr(0, c1) + ", " + rest.substr(c1 + 1) + ")";
  }
  if (f.compare(0, 2, "w:") == 0) return "fixed_size_binary[" + f.substr(2) + "]";
  return f;
}

std::string cell_text(const RecordBatch& batch, size_t col, int64_t row) {
  // Tested first because the value slot of a null cell has no defined content.
  if (batch.is_null(col, row)) return "null";
  const ArrowArray& a = batch.column(col);
  const std::string& f = batch.fields()[col].format;
  int64_t i = batch.column_offset(col) + row;
  // Timestamps and dates are printed as their stored integers, without conversion to a calendar
  // form.
  if (f == "l" || f == "tdm" || (f.size() > 2 && f.compare(0, 2, "ts") == 0)) return std::to_string(value_at<int64_t>(a, i));
  if (f == "i" || f == "tdD") return std::to_string(value_at<int32_t>(a, i));
  if (f == "s") return std::to_string(value_at<int16_t>(a, i));
  if (f == "c") return std::to_string(value_at<int8_t>(a, i));
  if (f == "L") return std::to_string(value_at<uint64_t>(a, i));
  if (f == "I") return std::to_string(value_at<uint32_t>(a, i));
  if (f == "S") return std::to_string(value_at<uint16_t>(a, i));
  if (f == "C") return std::to_string(value_at<uint8_t>(a, i));
  if (f == "g") return base::float_repr(value_at<double>(a, i));
  if (f == "f") return base::float_repr(value_at<float>(a, i));
  // Booleans are packed eight to a byte, lowest bit first, like the validity bitmap.
  if (f == "b") return ((static_cast<const uint8_t*>(a.buffers[1])[i / 8] >> (i % 8)) & 1) ? "true" : "false";
  if (f == "u") {
    auto* off = static_cast<const int32_t*>(a.buffers[1]);
    return std::string(static_cast<const char*>(a.buffers[2]) + off[i], off[i + 1] - off[i]);
  }
  // Same layout as "u" but with 64-bit offsets; reading them as 32-bit would give wrong bounds.
  if (f == "U") {
    auto* off = static_cast<const int64_t*>(a.buffers[1]);
    return std::string(static_cast<const char*>(a.buffers[2]) + off[i], off[i + 1] - off[i]);
  }
  // Stands for a value whose type has no rendering here, such as a decimal; a null still prints as
  // "null".
  return "?";
}

}  // namespace kz9_bridges
