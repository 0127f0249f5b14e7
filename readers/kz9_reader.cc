/*
 * Turns a file on disk into an archive that can be queried from memory. The constructor loads the
 * bytes, wraps them in a MemoryFile and hands that to the QueryableArchive base with the rules for
 * its head; the methods then work from what the base holds. A column reference goes through
 * resolve first, since time_range takes an index. Row printing stands apart and uses no reader
 * state.
 */
#include "readers/kz9_reader.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_readers {

void append_delimited_row(std::string& out, const std::vector<std::string>& row, std::string_view delim) {
  for (size_t c = 0; c < row.size(); ++c) {
    if (c) out.append(delim);
    base::append_csv_field(out, row[c], delim);
  }
  out.push_back('\n');
}

namespace {

// The file's bytes, held for the reader's life: its streams are lent from
// them.
class MemoryFile final : public ArchiveSource {
 public:
  explicit MemoryFile(base::Bytes data) : data_(std::move(data)) {}
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override {
    return base::MemorySource(data_).read(off, n, scratch);
  }
  std::optional<uint64_t> size() const override { return data_.size(); }
  std::optional<base::BytesView> memory() const override { return base::BytesView(data_); }

 private:
  base::Bytes data_;
};

const HeadRules& memory_rules() {
  // Built on first use and shared by later readers; the language runs the initializer once even
  // when several threads get here together.
  static const HeadRules rules = [] {
    HeadRules r;
    r.check_framing = true;
    // One text for every head that is not a queryable container.
    r.not_container = not_queryable_file;
    r.no_codec_id = not_queryable_file;
    r.not_queryable = not_queryable_container;
    return r;
  }();
  return rules;
}

// The whole file; a folder fails its read, and is named as one.
base::Bytes read_archive(const std::string& path) {
  try {
    return base::read_file(path);
  } catch (const base::IsADirectoryError&) {
    base::raise_folder_not_archive(path);
  }
}

}  // namespace

KZ9Reader::KZ9Reader(const std::string& path)
    : QueryableArchive(std::make_unique<MemoryFile>(read_archive(path)), base::text_literal(path), memory_rules()),
      path_(path) {}

base::Stats KZ9Reader::schema(bool typed) const {
  base::Stats s;
  const kz9::MetaRecord& m = meta();
  s.set("kind", kind());
  s.set("rows", m.nlines);
  s.set("structured", m.n_struct);
  s.set("columns", m.ncols);
  // A copy, so the typed answers below replace codes here and not in the archive's meta.
  std::vector<uint8_t> types = m.coltypes;
  if (typed)
    for (uint64_t c = 0; c < m.ncols && c < types.size(); ++c) types[c] = typed_table_coltype(static_cast<int64_t>(c));
  s.set("coltypes", coltype_names(types));
  s.set("row_groups", m.nrg);
  s.set("row_group", m.rg);
  s.set("compressed_block_bytes", static_cast<uint64_t>(streams().view(BLOCKS_STREAM).size()));
  if (kind() == "qjson") {
    base::List f;
    const std::optional<std::vector<std::string>> names = fields();
    for (const auto& n : *names) f.emplace_back(n);
    s.set("fields", std::move(f));
  } else {
    // The stored delimiter is read as Latin-1: a byte above 0x7F becomes two UTF-8 bytes. Without
    // one the entry is still set, to an empty Value.
    s.set("delimiter", meta().delim ? base::Value(base::latin1_to_utf8(*meta().delim)) : base::Value());
  }
  return s;
}

// The first match wins, so the order matters: "2" means index 2 even where a column is named "2",
// while a column named "c2" is found before the positional form is tried.
int64_t KZ9Reader::resolve(const ColumnRef& col) const {
  if (std::holds_alternative<int64_t>(col)) return std::get<int64_t>(col);
  if (auto n = numeric_ref(std::get<std::string>(col))) return *n;
  auto names = column_names();
  if (auto i = match_ref(col, names)) return *i;
  if (auto i = positional_ref(std::get<std::string>(col), meta().ncols)) return *i;
  throw unknown_column(col, names);
}

kz9::QueryResult KZ9Reader::time_range(int64_t col, const base::Json& lo, const base::Json& hi,
                                       const kz9::Projection& select) const {
  kz9::QueryResult r = scan({{col, kz9::Predicate::range(lo, hi)}}, select);
  // Describes the column only; it does not change which rows the scan returned.
  r.stats.set("monotonic", is_monotonic(col));
  return r;
}

}  // namespace kz9_readers
