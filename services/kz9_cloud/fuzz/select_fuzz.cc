// Fuzz target: a select request body against a small stored table. Every
// body is answered (no failure leaves the route): 200 with at most the row
// cap and rows as wide as the column list, 400 as JSON "bad request: ..."
// or "query error: ...", 400 MalformedJSON for text that is no JSON, or
// 501 NotImplemented for a body in XML (an SQL select request).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "services/kz9_cloud/cloud_service.h"

namespace {

kz9_cloud::CloudService* service() {
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;  // made before the service, so removed after it
  static std::unique_ptr<kz9_cloud::CloudService> svc;
  if (!svc) {
    // A plain folder, not a TempDir: its interrupt clean-up would take over
    // the signals libFuzzer installs its handlers for after this runs.
    // On a memory file system when there is one: a PUT publishes durably,
    // and a file system's flushes would dominate every run.
    char tmpl[] = "/dev/shm/cloudselect-XXXXXX";
    char fallback[] = "/tmp/cloudselect-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    if (made == nullptr) made = ::mkdtemp(fallback);
    if (made == nullptr) std::abort();
    folder.path = made;
    kz9_cloud::ServiceOptions o;
    kz9_cloud::CloudLimits l;
    l.max_sql_rows = 40;
    o.limits = l;
    svc = std::make_unique<kz9_cloud::CloudService>(folder.path, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt,
                                                    std::nullopt, "us-east-1", o);
    std::string csv = "id,name,qty\n";
    for (int i = 0; i < 300; ++i) csv += std::to_string(i) + ",\"n," + std::to_string(i % 5) + "\"," + std::to_string(i % 7) + "\n";
    svc->store().put("t.csv", csv, "text/csv");
  }
  return svc.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kz9_cloud::Reply r = service()->select("t.csv", std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ctype == "application/xml") {
    const bool xml = base::trim(std::string_view(reinterpret_cast<const char*>(data), size)).starts_with("<");
    const bool answered = xml ? r.status == 501 && r.body.find("<Code>NotImplemented</Code>") != std::string::npos
                              : r.status == 400 && r.body.find("<Code>MalformedJSON</Code>") != std::string::npos;
    if (!answered) std::abort();
    return 0;
  }
  const base::Json a = base::parse_json(r.body);
  if (r.status == 200) {
    const auto& rows = a.at("rows");
    if (rows.size() > 40 || a.at("row_count") != rows.size()) std::abort();
    for (const auto& row : rows)
      if (row.size() != a.at("columns").size()) std::abort();
  } else if (r.status == 400) {
    const std::string e = a.at("error").get<std::string>();
    if (e.rfind("bad request: ", 0) != 0 && e.rfind("query error: ", 0) != 0) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
