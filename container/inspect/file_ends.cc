#include "container/inspect/file_ends.h"

#include <fstream>

#include "container/constants.h"
#include "container/integrity.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9 {

FileEnds read_file_ends(const std::string& path) {
  FileEnds ends;
  ends.head = _read_head(path, 5);  // raises the file system's error for a missing file
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw base::OSError("cannot open " + path);
  ends.size = static_cast<uint64_t>(in.tellg());
  if (ends.size < INTEG_LEN) return ends;
  base::Bytes tail(INTEG_LEN, '\0');
  in.seekg(static_cast<std::streamoff>(ends.size - INTEG_LEN));
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) throw base::OSError("cannot read " + path);
  ends.digest = _split_integrity(tail).expected;
  return ends;
}

}  // namespace kz9
