// libFuzzer target: any bytes as an object served over HTTP on loopback
// and opened by the range-request reader. A small first fetch makes the
// head parser ask for more; a full query then fetches every block the
// index names. Every outcome must be a result or one of the system's
// errors.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "core/testing/test_http.h"
#include "readers/remote_reader.h"

namespace {

std::mutex served_mu;
std::string served;  // the object the server holds for the current input

// Answers "Range: bytes=a-b" with 206 and the slice, 416 past the end.
test_http::Reply answer(const std::string& head) {
  std::lock_guard<std::mutex> lock(served_mu);
  unsigned long long a = 0, b = 0;
  size_t p = head.find("Range: bytes=");
  if (p == std::string::npos || std::sscanf(head.c_str() + p + 13, "%llu-%llu", &a, &b) != 2 || a > b)
    return {test_http::ScriptServer::response("200 OK", {}, served)};
  if (a >= served.size())
    return {test_http::ScriptServer::response("416 Range Not Satisfiable",
                                              {"Content-Range: bytes */" + std::to_string(served.size())}, "")};
  const size_t end = static_cast<size_t>(std::min<unsigned long long>(b, served.size() - 1));
  return {test_http::ScriptServer::response(
      "206 Partial Content",
      {"Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(end) + "/" + std::to_string(served.size())},
      served.substr(a, end - a + 1))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test_http::ScriptServer server(answer);
  {
    std::lock_guard<std::mutex> lock(served_mu);
    served.assign(reinterpret_cast<const char*>(data), size);
  }
  kz9_readers::HttpOptions quick;
  quick.connect_timeout = 5;
  quick.read_timeout = 5;
  try {
    kz9_readers::RemoteKZ9 reader(server.url("/t.kz9"), {}, 64, quick);
    (void)reader.schema();
    reader.query();
  } catch (const base::Error&) {
  }
  return 0;
}
