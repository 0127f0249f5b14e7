#include "container/inspect/info.h"

#include <iostream>
#include <new>
#include <variant>

#include "container/constants.h"
#include "container/inspect/file_ends.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace kz9 {
namespace {

std::string codec_name(int id) {
  auto it = ID_DOMAIN.find(id);
  return it != ID_DOMAIN.end() ? it->second : "id" + std::to_string(id);
}

// The schema lines, each printed only once it is complete; a failure
// leaves the lines already printed.
void print_schema(const std::string& path) {
  kz9_readers::KZ9Reader reader(path);
  const base::Stats schema = reader.schema();
  std::cout << "queryable   : yes (" << schema.at("kind").as_str() << ")\n";
  const base::Value* structured = schema.find("structured");
  std::string line = "rows        : " + base::group(schema.at("rows").as_int()) + "  (structured " +
                     base::group((structured ? *structured : schema.at("rows")).as_int()) + ")\n";
  std::cout << line;
  line = "columns     : " + std::to_string(schema.at("columns").as_int()) +
         "   row-groups: " + std::to_string(schema.at("row_groups").as_int()) + " (size " +
         std::to_string(schema.at("row_group").as_int()) + ")\n";
  std::cout << line;
  line = "coltypes    : ";
  const base::List& types = schema.at("coltypes").as_list();
  for (size_t c = 0; c < types.size(); ++c) line += (c ? ", c" : "c") + std::to_string(c) + ":" + types[c].as_str();
  std::cout << line << "\n";
}

}  // namespace

void _cli_info(const std::string& path) {
  const FileEnds ends = read_file_ends(path);
  // The core is the file without its trailer; magic and id come from it.
  const uint64_t core_size = ends.size - (ends.digest ? INTEG_LEN : 0);
  const base::BytesView head = base::BytesView(ends.head).substr(0, core_size);
  const base::BytesView magic = head.substr(0, 4);
  if (!is_magic(magic)) {
    std::cout.flush();
    std::cerr << path << ": not an KZ-9 file\n";
    std::cerr.flush();
    throw base::ExitRequest{2};
  }
  const int id = head.size() > 4 ? static_cast<uint8_t>(head[4]) : -1;
  std::cout << "file        : " << path << "  (" << base::group_u(ends.size) << " bytes)\n";
  std::cout << "format      : " << (is_framed_magic(magic) ? "framed/streaming" : "container") << "\n";
  std::cout << "codec       : " << codec_name(id) << " (" << id << ")\n";
  std::cout << "integrity   : " << (ends.digest ? "SHA-256 trailer present" : "none") << "\n";
  const CodecRow* row = find_codec(id);
  if (!row || !row->queryable) {
    std::cout << "queryable   : no (decompress to reconstruct the original)\n";
    std::cout.flush();
    return;
  }
  try {
    print_schema(path);
  } catch (const base::Error& e) {
    std::cout << "queryable   : yes, but schema read failed (" << e.kind() << ": " << e.display() << ")\n";
  } catch (const std::bad_alloc&) {
    std::cout << "queryable   : yes, but schema read failed (MemoryError: out of memory)\n";
  } catch (const std::bad_variant_access& e) {
    std::cout << "queryable   : yes, but schema read failed (TypeError: " << e.what() << ")\n";
  }
  std::cout.flush();
}

}  // namespace kz9
