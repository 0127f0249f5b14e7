// Fuzz target: raw request bytes (request line, target, header lines, a
// body) sent to a running anonymous service on loopback, the writing side
// then closed. Whatever arrives, the service answers with a status it
// uses and a Content-Length, or closes without an answer, and keeps
// serving; nothing is ever stored outside its root.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "services/http/fuzz/loopback.h"
#include "services/kz9_cloud/cloud_service.h"
#include "services/s3/s3_reply.h"

namespace {

std::string& folder_path() {
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;  // made before the service, so removed after it
  return folder.path;
}

kz9_cloud::CloudService& service() {
  std::string& dir = folder_path();
  static std::unique_ptr<kz9_cloud::CloudService> svc;
  if (!svc) {
    // A plain folder, not a TempDir: its interrupt clean-up would take over
    // the signals libFuzzer installs its handlers for after this runs.
    // On a memory file system when there is one: a PUT publishes durably,
    // and a file system's flushes would dominate every run.
    char tmpl[] = "/dev/shm/cloudroute-XXXXXX";
    char fallback[] = "/tmp/cloudroute-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    if (made == nullptr) made = ::mkdtemp(fallback);
    if (made == nullptr) std::abort();
    dir = made;
    kz9_cloud::ServiceOptions o;
    kz9_cloud::CloudLimits l;
    l.max_put_body = 2048;
    o.limits = l;
    kz9_http::Limits h = kz9_s3::s3_limits();
    h.head_time = std::chrono::milliseconds(200);
    h.body_stall = std::chrono::milliseconds(200);
    h.idle_time = std::chrono::milliseconds(200);
    o.http = h;
    svc = std::make_unique<kz9_cloud::CloudService>(dir + "/store", "kz9", "127.0.0.1", 0, std::nullopt,
                                                    std::nullopt, std::nullopt, "us-east-1", o);
    svc->store().put("a/x.csv", "id,v\n1,2\n3,4\n", "text/csv");
    svc->start();
  }
  return *svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<int> statuses = {200, 204, 206, 400, 401, 403, 404, 405, 408, 409,
                                         411, 413, 416, 422, 431, 501, 503, 505};
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kz9_cloud::CloudService& svc = service();
  http_fuzz::check_answers(in, http_fuzz::round_trip(svc.port(), in, 60000), statuses);
  // The input's connection is let go and its thread joined before the
  // next input (or the leak check that may follow this one): a thread
  // still ending holds what only it can reach.
  svc.wait_idle();
  // Nothing lands beside the store's root.
  for (const auto& e : std::filesystem::directory_iterator(folder_path()))
    if (e.path().filename() != "store") std::abort();
  return 0;
}
