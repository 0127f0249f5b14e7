// Fuzz target: a select request body against a small queryable archive.
// Every body gets an answer of 200, 400 or 409, and a 200 answer holds at
// most the row cap and counts what it holds. Two failures pass to the
// caller instead, which then closes the connection without an answer: a
// TypeError for the value kinds the request form leaves to the caller, and
// the reader's ValueError for a column reference of digits beyond 64 bits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "container/compress.h"
#include "container/kz9.h"
#include "core/errors.h"
#include "core/json.h"
#include "services/s3_front/gateway.h"

namespace {

s3_front::S3Gateway* gateway() {
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;  // made before the gateway, so removed after it
  std::string& dir = folder.path;
  static std::unique_ptr<s3_front::S3Gateway> gw;
  if (!gw) {
    // A plain folder, not a TempDir: its interrupt clean-up would take over
    // the signals libFuzzer installs its handlers for after this runs.
    char tmpl[] = "/tmp/s3select-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    const std::string src = dir + "/t.csv";
    std::ofstream out(src);
    out << "id,name,qty\n";
    for (int i = 0; i < 300; ++i) out << i << ",\"n," << i % 5 << "\"," << i % 7 << "\n";
    out.close();
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 50;
    o.preset = 1;
    o.backend = kz9::B_ZSTD;
    kz9::compress("qcolumnar", src, dir + "/t.kz9", o);
    std::filesystem::remove(src);
    gw = std::make_unique<s3_front::S3Gateway>(dir, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt,
                                               dir + "/.cache", 16);
  }
  return gw.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Json req;
  try {
    req = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const base::ValueError&) {
    return 0;  // answered 400 MalformedJSON before any select
  }
  if (!req.is_object()) req = base::Json::object();
  s3_front::SelectAnswer a;
  try {
    a = gateway()->select("t", req);
  } catch (const base::TypeError&) {
    return 0;
  } catch (const base::KZ9Error&) {
    std::abort();  // the archive is sound: no container fault may surface
  } catch (const base::ValueError&) {
    return 0;
  }
  if (a.status == 200) {
    const auto& rows = a.body.at("rows");
    if (rows.size() > static_cast<size_t>(s3_front::MAX_SELECT_ROWS) || a.body.at("row_count") != rows.size())
      std::abort();
    for (const auto& row : rows)
      if (row.size() != a.body.at("columns").size()) std::abort();
  } else if (a.status == 400 || a.status == 409) {
    if (!a.body.at("error").is_string()) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
