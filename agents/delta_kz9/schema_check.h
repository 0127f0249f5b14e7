// What a Parquet file's schema says beyond the Arrow types: how each
// column is stored (physical type, fixed length), whether it may hold
// nulls, how columns nest, the annotations (UUID, JSON, timestamp units,
// decimal digits, the converted types older readers go by) and field ids,
// all of which a table read back through Arrow can lose while every value
// and Arrow type still compares equal. The Delta agent compares the data
// file with the file that rehydration would write before it trusts an
// archive.
#pragma once

#include <optional>
#include <string>

namespace delta_kz9 {

// The first schema element of `original` (a column, or a field of a nested
// one, named by its dotted path) that the Parquet file at `restored` does
// not repeat exactly: its name, and what would become of it in words
// ("would come back as text, not UUID", "would come back nullable, not
// required (never null)", "would come back stored as 64-bit integer, not
// fixed-length bytes (5 bytes)", "would come back named 'b'", "would not
// come back"; an element only `restored` has: "would come back, though the
// file has no such column").
struct SchemaLoss {
  std::string column;
  std::string what;
};
std::optional<SchemaLoss> schema_loss(const std::string& original, const std::string& restored);

// A column's type in words, from its Parquet physical type and its
// annotation as the schema reader spells it: "text", "UUID", "timestamp in
// milliseconds, not adjusted to UTC", "decimal(10, 2)", "signed 8-bit
// integer", "64-bit integer" (a physical type without annotation). A
// logical type this does not know is named by its type name alone
// ("variant" for "VariantType()").
std::string type_words(const std::string& physical, const std::string& annotation);

// Refuses an archive whose schema sidecar does not list its columns:
// without it the archive holds only text cells, and the Parquet file would
// come back with other column names and types (the typed read takes an
// empty sidecar for none). `archive` is the archive as it is read (its
// sidecar beside it by name); `path` and `sidecar` name the data file and
// the sidecar in messages. `unusable`, when given, is why the sidecar at
// its name cannot be read ("leads out of the table"). Raises
// FileNotFoundError for a missing sidecar, ValueError for another.
void check_sidecar(const std::string& path, const std::string& archive, const std::string& sidecar,
                   const std::optional<std::string>& unusable = std::nullopt);

}  // namespace delta_kz9
