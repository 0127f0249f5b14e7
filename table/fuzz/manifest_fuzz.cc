// libFuzzer target: any bytes as a table's _manifest.json. Loading, the
// chain check (the log recomputed and replayed against the segment list,
// and the listed files against their records),
// the id rule and time travel to every index must give a
// result or one of the system's errors, never a crash; no segment file is
// ever touched outside the table directory.
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/files.h"
#include "table/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::TempDir dir("kz9-table-fuzz");
  base::write_file(dir.path() + "/" + kz9_table::MANIFEST, base::BytesView(reinterpret_cast<const char*>(data), size));
  try {
    kz9_table::AppendableTable table(dir.path());
    (void)table.verify_chain();
    (void)table.chain_failure();
    try {
      (void)table.check_failure();  // the check every scan and writer runs
    } catch (const base::Error&) {
    }
    size_t n = 0;
    try {
      n = table.manifest().is_object() && table.manifest().contains("events") && table.manifest()["events"].is_array()
              ? table.manifest()["events"].size()
              : 0;
    } catch (const base::Error&) {
    }
    for (int64_t i = -2; i <= static_cast<int64_t>(n) && i < 64; ++i) {
      try {
        (void)table.segments_as_of(i);
      } catch (const base::Error&) {
      }
    }
    (void)table.verify_immutable();
    (void)table._next_id();
  } catch (const base::Error&) {
  }
  return 0;
}
