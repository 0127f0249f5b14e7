// The system's table type: Arrow C Data Interface arrays (the standard
// ABI structs, declared here) held by reference count, so that copies,
// record-batch slices and exports to another engine share the buffers.
// A Table is a list of fields and record batches; a record batch is one
// struct array (a child per field) seen through a window of its rows.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif

namespace kz9_bridges {

// A column's name and its C Data Interface format ("l" int64, "g" double,
// "u" UTF-8 string, "tsu:UTC" timestamp[us, tz=UTC], ...).
struct Field {
  std::string name;
  std::string format;
  bool operator==(const Field&) const = default;
};

// A C array released once, when its last holder lets go.
using SharedArray = std::shared_ptr<const ArrowArray>;
// Takes over a released-by-us array (the struct is moved; `src` is left released).
SharedArray adopt_array(ArrowArray* src);

class RecordBatch {
 public:
  // `array` is a struct array with one child per field, flat types only.
  RecordBatch(std::shared_ptr<const std::vector<Field>> fields, SharedArray array, int64_t offset, int64_t length);

  const std::vector<Field>& fields() const { return *fields_; }
  int64_t num_rows() const { return length_; }
  size_t num_columns() const { return fields_->size(); }
  // The rows [offset, offset + length) of this batch, sharing its buffers.
  RecordBatch slice(int64_t offset, int64_t length) const;
  // Child array of column `i`, and the element index of this batch's row 0 in it.
  const ArrowArray& column(size_t i) const { return *array_->children[i]; }
  int64_t column_offset(size_t i) const { return array_->offset + array_->children[i]->offset + offset_; }
  bool is_null(size_t col, int64_t row) const;
  // Exports this batch as a C struct array; the consumer's release lets go
  // of the shared buffers.
  void export_array(ArrowArray* out) const;

 private:
  std::shared_ptr<const std::vector<Field>> fields_;
  SharedArray array_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
};

class Table {
 public:
  Table() : fields_(std::make_shared<std::vector<Field>>()) {}
  Table(std::vector<Field> fields, std::vector<RecordBatch> batches);
  Table(std::shared_ptr<const std::vector<Field>> fields, std::vector<RecordBatch> batches);

  const std::vector<Field>& fields() const { return *fields_; }
  std::shared_ptr<const std::vector<Field>> shared_fields() const { return fields_; }
  const std::vector<RecordBatch>& batches() const { return batches_; }
  size_t num_columns() const { return fields_->size(); }
  int64_t num_rows() const;
  std::vector<std::string> column_names() const;

  // C schema of the table: a struct with one nullable child per field.
  void export_schema(ArrowSchema* out) const;
  // A C stream of the batches; the stream holds the table until released.
  void export_stream(ArrowArrayStream* out) const;

 private:
  std::shared_ptr<const std::vector<Field>> fields_;
  std::vector<RecordBatch> batches_;
};

// A table produced a batch at a time, its fields known before the first
// batch, so that a consumer holds a batch or two instead of the table.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual std::shared_ptr<const std::vector<Field>> fields() const = 0;
  // The next batch, or absent after the last. Raises the producer's errors.
  virtual std::optional<RecordBatch> next() = 0;
};

// A C stream over `source`, which must outlive it. An error next() raises
// ends the stream with a failure whose message is the error's; the error
// itself is kept in `*failure`, for the consumer's caller to raise in
// place of the consumer's own words for it.
void export_source(BatchSource& source, ArrowArrayStream* out, std::exception_ptr* failure);

// Every batch of `source`, kept.
Table collect(BatchSource& source);

// Fields of a C struct schema (its children); the schema is not released.
std::vector<Field> import_fields(const ArrowSchema& schema);

// Builders of the three column kinds the archive conversion makes; nulls
// are marked apart (Validity).
struct Int64Column { std::vector<int64_t> values; };
struct DoubleColumn { std::vector<double> values; };
// UTF-8 cells with 32-bit offsets; ValueError past 2 GiB of text.
struct StringColumn {
  std::vector<int32_t> offsets{0};
  std::string data;
  void push(std::string_view cell);
};
// Which rows of a column hold a value: no bitmap while none is null.
struct Validity {
  std::vector<uint8_t> bits;  // Arrow's validity bitmap (bit set: a value)
  int64_t nulls = 0;
  // Row `row` of a column of `rows` rows is null (its builder still takes
  // a placeholder value for it).
  void set_null(int64_t row, int64_t rows);
};
// One batch of `rows` rows from finished columns (formats "l", "g", "u").
struct OwnedColumn {
  std::string format;
  Int64Column ints;
  DoubleColumn doubles;
  StringColumn strings;
  Validity validity;
};
Table make_table(std::vector<std::string> names, std::vector<OwnedColumn> columns, int64_t rows);

// The type text of a format, as Arrow prints types: "int64", "double",
// "string", "large_string", "bool", "date32[day]", "timestamp[us, tz=UTC]",
// "decimal128(10, 2)", ...; unknown formats come back as the format itself.
std::string type_text(const std::string& format);

// A value of a flat column as text (tests and the data-frame rendering):
// "null", integers and reals in their shortest form, strings unquoted.
std::string cell_text(const RecordBatch& batch, size_t col, int64_t row);

}  // namespace kz9_bridges
