// libFuzzer target: any bytes as an object served over HTTP on loopback
// and opened by the range-request reader. A small first fetch makes the
// head parser ask for more; a full query then fetches every block the
// index names. The input's length picks how the server answers: as RFC
// 7233 says, ignoring Range (the whole object every time), or stating no
// size ("bytes a-b/*", the last bytes too). Every outcome must be a result
// or one of the system's errors.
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
enum class Manner { kRanges, kWhole, kNoSize };
Manner manner = Manner::kRanges;

// Answers "Range: bytes=a-b" with 206 and the slice, 416 past the end;
// any other Range (the last bytes) or none with 200 and the whole object.
// kWhole answers everything with the whole object; kNoSize states no size
// and answers "bytes=-n" with the last n bytes.
test_http::Reply answer(const std::string& head) {
  std::lock_guard<std::mutex> lock(served_mu);
  auto whole = [] { return test_http::Reply{test_http::ScriptServer::response("200 OK", {}, served)}; };
  const std::string total = manner == Manner::kNoSize ? "*" : std::to_string(served.size());
  unsigned long long a = 0, b = 0;
  size_t p = head.find("Range: bytes=");
  if (manner == Manner::kWhole || p == std::string::npos) return whole();
  if (manner == Manner::kNoSize && std::sscanf(head.c_str() + p + 13, "-%llu", &b) == 1 && b > 0) {
    if (served.empty()) return {test_http::ScriptServer::response("416 Range Not Satisfiable", {}, "")};
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(b, served.size()));
    return {test_http::ScriptServer::response(
        "206 Partial Content",
        {"Content-Range: bytes " + std::to_string(served.size() - n) + "-" + std::to_string(served.size() - 1) + "/*"},
        served.substr(served.size() - n))};
  }
  if (std::sscanf(head.c_str() + p + 13, "%llu-%llu", &a, &b) != 2 || a > b) return whole();
  if (a >= served.size())
    return {test_http::ScriptServer::response("416 Range Not Satisfiable",
                                              {"Content-Range: bytes */" + total}, "")};
  const size_t end = static_cast<size_t>(std::min<unsigned long long>(b, served.size() - 1));
  return {test_http::ScriptServer::response(
      "206 Partial Content", {"Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(end) + "/" + total},
      served.substr(a, end - a + 1))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test_http::ScriptServer server(answer);
  {
    std::lock_guard<std::mutex> lock(served_mu);
    served.assign(reinterpret_cast<const char*>(data), size);
    manner = static_cast<Manner>(size % 3);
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
