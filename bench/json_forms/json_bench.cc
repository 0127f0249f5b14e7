// kz9_json_forms_bench [records] [out.json]
//
// Generates an array of ledger-shaped records (file names with some
// non-ASCII ones, sizes, SHA-256 hex, codec names, ratios and nested
// detail maps; default 200,000 records) and times our writer in the compact
// and the spaced ASCII form and our reader against nlohmann's dump and
// parse on the same document. Prints one line per measurement: name,
// seconds, MiB/s of JSON text, and the ratio of our time to the peer's
// (below 1: we are faster). With `out.json`, writes the spaced text there
// for an outside reader to time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/program.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of_3(F&& f) {
  double best = 1e30;
  for (int k = 0; k < 3; ++k) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

base::Json make_doc(size_t n) {
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* dirs[] = {"logs/2024", "data/exports", "tables/orders", ("m\xC3\xBC" "nchen/berichte"), "\xE6\x97\xA5\xE6\x9C\xAC/data"};
  const char* codecs[] = {"qcolumnar", "qjson", "log", "sshlog", "raw"};
  base::Json arr = base::Json::array();
  for (size_t i = 0; i < n; ++i) {
    base::Json r = base::Json::object();
    r["name"] = std::string(dirs[next() % 5]) + "/part-" + std::to_string(next() % 100000) + ".csv";
    r["size"] = static_cast<int64_t>(next() % 10000000000ull);
    std::string sha;
    for (int k = 0; k < 4; ++k) {
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(next()));
      sha += buf;
    }
    r["sha256"] = sha;
    r["codec"] = codecs[next() % 5];
    r["ratio"] = static_cast<double>(next() % 100000) / 997.0;
    r["ok"] = (next() & 1) != 0;
    r["detail"] = base::Json{{"ts", 1700000000 + static_cast<int64_t>(next() % 100000)}, {"note", "verified \"exact\""}};
    arr.push_back(std::move(r));
  }
  return arr;
}

void line(const char* name, double s, size_t bytes, double peer_s) {
  double mibs = static_cast<double>(bytes) / (1 << 20) / s;
  if (peer_s > 0) std::printf("%-28s %8.3f s %9.1f MiB/s  ratio %.2f\n", name, s, mibs, s / peer_s);
  else std::printf("%-28s %8.3f s %9.1f MiB/s\n", name, s, mibs);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: kz9_json_forms_bench [RECORDS] [OUT.json]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  base::Json doc = make_doc(n);
  std::string ours, peer;

  double peer_compact = best_of_3([&] { peer = doc.dump(); });
  double ours_compact = best_of_3([&] { ours = base::dump_json(doc, base::kCompactJson); });
  // The texts differ only where the peer's real-number digits are not the
  // shortest (0.39819458375125377 for 0.3981945837512538).
  if (ours.size() > peer.size()) { std::fprintf(stderr, "compact text longer than the peer's\n"); return 1; }
  line("nlohmann dump (compact)", peer_compact, peer.size(), 0);
  line("dump_json compact", ours_compact, ours.size(), peer_compact);

  double peer_ascii = best_of_3([&] { peer = doc.dump(-1, ' ', true); });
  double ours_ascii = best_of_3([&] { ours = base::dump_json(doc, base::kSpacedJson); });
  line("nlohmann dump (ascii)", peer_ascii, peer.size(), 0);
  line("dump_json spaced ascii", ours_ascii, ours.size(), peer_ascii);

  base::Json back;
  double peer_parse = best_of_3([&] { back = base::Json::parse(ours); });
  double ours_parse = best_of_3([&] { back = base::parse_json(ours); });
  if (base::dump_json(back, base::kSpacedJson) != ours) { std::fprintf(stderr, "read-back differs\n"); return 1; }
  line("nlohmann parse", peer_parse, ours.size(), 0);
  line("parse_json", ours_parse, ours.size(), peer_parse);
  if (argc > 2) base::write_file(argv[2], ours);
  return 0;
}
