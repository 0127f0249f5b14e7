// What a Parquet file's schema says beyond the Arrow types: the logical
// annotations (UUID, JSON, timestamp units, ...) that a table read back
// through Arrow can lose while every value and Arrow type still compares
// equal. The Delta agent compares the data file with the file that
// rehydration would write before it trusts an archive.
#pragma once

#include <optional>
#include <string>

namespace delta_kz9 {

// The first column of `original` whose name or annotation the Parquet file
// at `restored` does not carry: its name, and each file's annotation as
// text (the physical type for a column without one; "absent" for a
// missing column).
struct SchemaLoss {
  std::string column;
  std::string original;
  std::string restored;
};
std::optional<SchemaLoss> schema_loss(const std::string& original, const std::string& restored);

}  // namespace delta_kz9
