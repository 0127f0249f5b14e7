// libFuzzer target: any bytes as a file opened by the seek reader. Opening
// parses the head (magic, codec id, stream directory, meta and index); the
// typed column types read the text columns' blocks, the whole table's types
// every value of the number columns, and a full scan every block the index
// names. Every outcome must be a result or one of the
// system's errors.
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/files.h"
#include "readers/range_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = base::temp_dir();
  base::TempFile file(dir, ".kz9");
  file.write(base::BytesView(reinterpret_cast<const char*>(data), size));
  file.close();
  try {
    kz9_readers::RangeReader reader(file.path());
    (void)reader.column_names();
    const kz9::MetaRecord& m = reader.meta();
    for (uint64_t c = 0; c < m.ncols && c < m.coltypes.size(); ++c) {
      try {
        (void)reader.typed_coltype(static_cast<int64_t>(c));
      } catch (const base::Error&) {
      }
      try {
        (void)reader.typed_table_coltype(static_cast<int64_t>(c));
      } catch (const base::Error&) {
      }
    }
    reader.scan();
  } catch (const base::Error&) {
  }
  return 0;
}
