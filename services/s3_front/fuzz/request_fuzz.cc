// Fuzz target: raw request bytes sent to a running anonymous gateway on
// loopback (the writing side then closed). Whatever arrives, the gateway
// answers with a well-formed status line of a status it uses, or closes
// without an answer, and keeps serving.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "services/http/fuzz/loopback.h"
#include "services/s3_front/gateway.h"

namespace {

s3_front::S3Gateway& gateway() {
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
    char tmpl[] = "/tmp/s3request-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::ofstream(dir + "/plain.txt") << "0123456789";
    gw = std::make_unique<s3_front::S3Gateway>(dir, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt,
                                               dir + "/.cache", 16);
    kz9_http::Limits l = s3_front::default_limits();
    l.head_time = std::chrono::milliseconds(200);
    l.body_stall = std::chrono::milliseconds(200);
    l.idle_time = std::chrono::milliseconds(200);
    gw->set_limits(l, s3_front::kMaxConnections);
    gw->start();
  }
  return *gw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<int> statuses = {200, 206, 400, 403, 404, 405, 408, 409, 411, 413, 416, 431, 501, 503, 505};
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Every response on the connection starts with a known status line.
  s3_front::S3Gateway& gw = gateway();
  http_fuzz::check_answers(in, http_fuzz::round_trip(gw.port(), in, 9000), statuses);
  // The input's connection is let go and its thread joined before the
  // next input (or the leak check that may follow this one).
  gw.wait_idle();
  return 0;
}
