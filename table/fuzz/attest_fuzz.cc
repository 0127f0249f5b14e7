// libFuzzer target: any bytes as the _manifest.json of a table being
// attested (deep, against segment files that are not containers), and as a
// time-stamp reply. The attestation gives a report or one of the system's
// errors, never a crash, and never opens a file outside the table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "table/attest.h"
#include "table/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::TempDir dir("kz9-attest-fuzz");
  static const bool seeded = [] {
    base::write_file(dir.path() + "/seg_000000.kz9", std::string("not a container"));
    return true;
  }();
  (void)seeded;
  const base::BytesView bytes(reinterpret_cast<const char*>(data), size);
  base::write_file(dir.path() + "/" + kz9_table::MANIFEST, bytes);
  try {
    (void)kz9_attest::render_page(kz9_attest::attest(dir.path(), true));
  } catch (const base::Error&) {
  }
  (void)kz9_attest::tsr_sane(bytes, bytes.substr(0, 32));
  return 0;
}
