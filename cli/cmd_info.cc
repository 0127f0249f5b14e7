// kz9 info INPUT: codec, schema, row groups and integrity of a container, a
// short fixed-format report, every line a 12-character label, ": " and the
// value:
//   file        : data.kz9  (1,036 bytes)
//   format      : container | framed/streaming
//   codec       : qcolumnar (7)          (a bundle: bundle (12); unassigned ids: id255 (255), id-1 (-1))
//   integrity   : SHA-256 trailer present, not checked here (kz9 integrity checks it) | none
//   queryable   : no (decompress to reconstruct the original)
// A queryable container gets its schema in place of the last line
// (queryable, rows, columns / row-groups, coltypes). The integrity line
// says the trailer is there, not that it matches: the report reads no
// bodies, kz9 integrity does. A file that is not a container: "<path>: not
// a KZ-9 file" on standard error (a media container is named as one, with
// the command that reads it), status 2, nothing on standard output. A file
// that is cut, or whose header or directory is damaged, gets no report:
// "error: '<path>' is cut short: <what>" or "error: '<path>' is damaged:
// <what>" on standard error, status 2, as every command says it. A schema
// that cannot be read because the file is damaged ends the report with the
// same line and status.
#include <iostream>
#include <new>

#include "cli/subcommand.h"
#include "container/framing.h"
#include "container/inspect/info.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace kz9_cli {
namespace {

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

// The end of a report whose schema cannot be read: one line on standard
// error after the lines already printed.
int schema_failure(const std::string& line, int status) {
  std::cout.flush();
  std::cerr << line << "\n";
  std::cerr.flush();
  return status;
}

int run(Args& a, const CommonSetup&) {
  const std::string path = a.text("input");
  try {
    kz9::check_file_framing(path);
  } catch (const base::FramingDamage& e) {  // cut, or a damaged header or directory: no report to give
    return schema_failure(base::verdict_line(path, e), 2);
  }
  const kz9::FileSummary s = kz9::summarize_file(path);
  if (!s.container) {
    std::cout.flush();
    if (s.media)
      std::cerr << "error: " << path << ": a media container (frames), not a compressed file: kz9 media info " << path
                << " describes it\n";
    else  // a pipe or device, which the framing check reads as it comes
      std::cerr << base::verdict_line(path, base::NotKZ9File()) << "\n";
    std::cerr.flush();
    return 2;
  }
  std::cout << "file        : " << path << "  (" << base::group_u(s.size) << " bytes)\n";
  std::cout << "format      : " << (s.streaming ? "framed/streaming" : "container") << "\n";
  std::cout << "codec       : " << s.codec << " (" << s.codec_id << ")\n";
  // The report reads no bodies: what checks them is named.
  std::cout << "integrity   : "
            << (s.bundle   ? "SHA-256 of each entry, not checked here (kz9 integrity checks them)"
                : s.digest ? "SHA-256 trailer present, not checked here (kz9 integrity checks it)"
                           : "none")
            << "\n";
  if (!s.queryable) {
    std::cout << (s.bundle ? "queryable   : no (decompress extracts its files into a folder)\n"
                           : "queryable   : no (decompress to reconstruct the original)\n");
    std::cout.flush();
    return 0;
  }
  try {
    print_schema(path);
  } catch (const base::Error& e) {
    if (base::is_damage(e)) return schema_failure(base::verdict_line(path, e), 2);  // a damaged meta or index
    return schema_failure("error: " + path + ": the schema cannot be read: " + e.display(), 1);
  } catch (const std::bad_alloc&) {
    return schema_failure("error: " + path + ": the schema cannot be read: out of memory", 1);
  }
  std::cout.flush();
  return 0;
}

}  // namespace

CommandRow info_command() {
  return {{"info", "show codec, schema, row-groups and integrity status of a .kz9", {pos("input")}}, run};
}

}  // namespace kz9_cli
