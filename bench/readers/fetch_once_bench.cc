// What a remote query fetches against what it needs: generated event
// tables (an application's request log as a table) compressed into
// queryable archives of about 75 KB, 3.7 MB and 100 MB, served by nginx on
// loopback with a log of every range it was asked. kz9remote runs a point
// query (a few seconds of timestamps) and a full text scan (a text column
// equal to a value, by its name: the names, then every row group) on each,
// as a user runs it; with --peer, another build's kz9remote runs the same.
// Per run: the traffic line, nginx's body bytes, the bytes asked more than
// once, and what the query needs: the head (every byte before the blocks)
// plus the blocks it touches, as the positioned-read reader counts them.
//
//   fetch_once_bench [--peer KZ9REMOTE] [--sizes small,medium,large] [--keep DIR]
//
// Generated data lives in a temporary directory removed at the end (or in
// DIR with --keep, where generated archives are reused).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/readers/traffic_line.h"
#include "container/compress_queryable.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/lines.h"
#include "core/process.h"
#include "core/program.h"
#include "core/testing/test_http.h"
#include "core/text.h"
#include "readers/range_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

constexpr int64_t kFirstTs = 1700000000;

// ts (a few rows a second, in order), level, service, user, path, status,
// ms, request id (hex; its length sets how well the table compresses),
// message.
void generate(const std::string& path, uint64_t rows, int id_hex) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw base::OSError("cannot write " + path);
  std::mt19937_64 rng(2026);
  static const char* levels[] = {"INFO", "INFO", "INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN"};
  static const char* services[] = {"auth", "billing", "catalog", "gateway", "search", "worker"};
  static const char* paths[] = {"/api/v1/items", "/login", "/search", "/static/app.js", "/health", "/api/v2/orders"};
  static const char* messages[] = {"request served", "request served", "cache miss", "retrying upstream",
                                   "slow query", "token refreshed", "request served", "queue drained"};
  static const int statuses[] = {200, 200, 200, 200, 200, 200, 304, 404, 500, 200};
  std::string buf = "ts,level,service,user,path,status,ms,request_id,message\n";
  char line[256];
  // No request id ("-") when `id_hex` is 0.
  const uint64_t id_mask = id_hex >= 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * id_hex)) - 1;
  char id[24] = "-";
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng();
    if (id_hex > 0) std::snprintf(id, sizeof id, "%0*llx", id_hex, static_cast<unsigned long long>(rng() & id_mask));
    int n = std::snprintf(line, sizeof line, "%lld,%s,%s,user%03llu,%s,%d,%llu,%s,%s\n",
                          static_cast<long long>(kFirstTs + static_cast<int64_t>(i / 4)), levels[r & 7],
                          services[(r >> 3) % 6], static_cast<unsigned long long>((r >> 8) % 400),
                          paths[(r >> 17) % 6], statuses[(r >> 20) % 10],
                          static_cast<unsigned long long>(1 + (r >> 24) % 900), id, messages[(r >> 40) & 7]);
    buf.append(line, static_cast<size_t>(n));
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  if (std::fclose(f) != 0) throw base::OSError("cannot write " + path);
}

struct Size {
  std::string name;
  uint64_t rows;
  int id_hex;
};

// What one run of kz9remote cost, from its traffic line and from nginx.
struct Run {
  int64_t matched = -1;
  uint64_t line_bytes = 0, line_gets = 0;  // the traffic line
  uint64_t sent = 0, asked = 0;            // nginx: body bytes, requests
  uint64_t twice = 0;                      // bytes asked more than once
};

// The log lines nginx wrote after `from`, once a mark requested after the
// run has reached it.
std::vector<std::string> new_lines(const test_http::Nginx& nginx, const std::string& log, size_t& from, int mark) {
  base::HttpRequest get;
  get.url = nginx.url("/mark-" + std::to_string(mark));
  base::http_request(get);
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    const base::Bytes text = base::read_file(log);
    const base::SplitLines split = base::split_lines(text);
    const std::vector<base::BytesView>& lines = split.lines;
    if (!lines.empty() && lines.back().find("/mark-" + std::to_string(mark)) != std::string::npos) {
      std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end() - 1);
      from = lines.size();
      return out;
    }
    if (Clock::now() > until) throw base::OSError("nginx never logged the mark");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Run run_remote(const std::string& program, const std::string& url, const std::string& where,
               const test_http::Nginx& nginx, const std::string& log, size_t& from, int& mark, uint64_t size) {
  base::ProcessResult p = base::run_process(program, {url, where});
  if (p.returncode() != 0) throw base::OSError(program + " " + p.ending() + ": " + std::string(p.err));
  const kz9_bench::TrafficLine said = kz9_bench::traffic_line(std::string(p.out));
  Run r;
  r.matched = said.matched;
  r.line_bytes = said.bytes;
  r.line_gets = said.gets;
  static const std::regex line_re("\" [0-9]+ ([0-9]+) \"bytes=([0-9]+)-([0-9]+)\"");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first, end) as served
  for (const std::string& l : new_lines(nginx, log, from, mark++)) {
    std::smatch x;
    if (!std::regex_search(l, x, line_re)) throw base::OSError("unexpected log line: " + l);
    r.sent += std::stoull(x[1]);
    r.asked += 1;
    const uint64_t first = std::stoull(x[2]);
    ranges.emplace_back(first, std::min<uint64_t>(std::stoull(x[3]) + 1, size));
  }
  // Bytes covered more than once by the ranges asked.
  std::sort(ranges.begin(), ranges.end());
  uint64_t reach = 0;
  for (const auto& [a, b] : ranges) {
    if (a < reach) r.twice += std::min(b, reach) - a;
    reach = std::max(reach, b);
  }
  return r;
}

std::string pct(uint64_t part, uint64_t whole) { return base::fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + " %"; }

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: fetch_once_bench [--peer KZ9REMOTE] [--sizes small,medium,large] [--keep DIR]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  std::string keep, peer, sizes = "small,medium,large";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--keep") keep = argv[i + 1];
    else if (a == "--peer") peer = argv[i + 1];
    else if (a == "--sizes") sizes = argv[i + 1];
  }
  // Rows and request-id lengths that give archives of about 75 KB (two row
  // groups), 3.7 MB and 100 MB.
  const std::vector<Size> all = {{"small", 20000, 0}, {"medium", 520000, 6}, {"large", 8500000, 16}};
  try {
    base::TempDir tmp("kz9-fetch-once-bench");
    const std::string work = keep.empty() ? tmp.path() : keep;
    std::filesystem::create_directories(work + "/www");
    const std::string log = work + "/access.log";
    base::write_file(log, "");
    test_http::Nginx nginx(work, work + "/www", "    access_log " + log + " ranges;\n");
    if (!nginx.up()) throw base::OSError("nginx did not start");
    const std::string ours = base::sibling_program("../bin/kz9remote");
    size_t from = 0;
    int mark = 0;

    std::cout << base::pad_left_align("archive / query / reader", 44) << base::pad_right_align("matched", 9)
              << base::pad_right_align("fetched", 13) << base::pad_right_align("GETs", 6)
              << base::pad_right_align("nginx sent", 13) << base::pad_right_align("asked twice", 13)
              << base::pad_right_align("needed", 13) << base::pad_right_align("fetched/needed", 16)
              << base::pad_right_align("of file", 9) << "\n";
    for (const Size& s : all) {
      if (sizes.find(s.name) == std::string::npos) continue;
      const std::string archive = work + "/www/" + s.name + ".kz9";
      if (!std::filesystem::exists(archive)) {
        const std::string csv = work + "/" + s.name + ".csv";
        auto t0 = Clock::now();
        generate(csv, s.rows, s.id_hex);
        kz9::QueryableStreamOptions o;
        o.quiet = true;
        kz9::compress_queryable_streaming("qcolumnar", csv, archive, o);
        std::filesystem::remove(csv);
        std::cerr << s.name << ": generated and compressed in " << base::fixed(secs(t0), 1) << " s\n";
      }
      const uint64_t size = base::file_size(archive);
      kz9_readers::RangeReader local(archive);
      const uint64_t head = local.blocks_off().value_or(0);
      std::cout << s.name << ".kz9: " << base::group_u(size) << " B, " << base::group_u(s.rows) << " rows, "
                << local.meta().nrg << " row groups, head " << base::group_u(head) << " B\n";
      const int64_t mid = kFirstTs + static_cast<int64_t>(s.rows / 8) * 1;
      struct Query {
        std::string name, where;
        kz9_readers::RefPredicates local;
      };
      const std::vector<Query> queries = {
          {"point (ts, 4 s)", "{\"0\": [" + std::to_string(mid) + ", " + std::to_string(mid + 3) + "]}",
           {{kz9_readers::ColumnRef(int64_t{0}), kz9::Predicate::range(mid, mid + 3)}}},
          {"text scan (message)", "{\"message\": [\"=\", \"slow query\"]}",
           {{kz9_readers::ColumnRef(std::string("message")), kz9::Predicate::eq("slow query")}}},
      };
      for (const Query& q : queries) {
        const kz9::QueryResult need = local.scan(q.local);
        // The head, the blocks the query reads, and (for a query by name)
        // the first row group's blocks the names come from, where the
        // query does not read them itself.
        uint64_t needed = head + static_cast<uint64_t>(need.stats.at("block_bytes_read").as_int());
        if (q.where.find("message") != std::string::npos && need.stats.at("groups_scanned").as_int() == 0)
          for (uint64_t c = 0; c < local.meta().ncols; ++c) needed += local.entries().at(c).clen;
        std::vector<std::pair<std::string, std::string>> readers = {{"this build", ours}};
        if (!peer.empty()) readers.emplace_back("peer", peer);
        for (const auto& [who, program] : readers) {
          const Run r = run_remote(program, nginx.url("/" + s.name + ".kz9"), q.where, nginx, log, from, mark, size);
          if (r.matched != need.stats.at("matched").as_int()) throw base::AssertionError("readers disagree on " + q.name);
          std::cout << base::pad_left_align("  " + q.name + ", " + who, 44) << base::grouped_field(r.matched, 9)
                    << base::grouped_field(static_cast<int64_t>(r.line_bytes), 13)
                    << base::pad_right_align(std::to_string(r.line_gets), 6)
                    << base::grouped_field(static_cast<int64_t>(r.sent), 13)
                    << base::grouped_field(static_cast<int64_t>(r.twice), 13)
                    << base::grouped_field(static_cast<int64_t>(needed), 13)
                    << base::pad_right_align(base::fixed(static_cast<double>(r.line_bytes) / static_cast<double>(needed), 3), 16)
                    << base::pad_right_align(pct(r.line_bytes, size), 9) << "\n";
          if (r.line_bytes != r.sent || r.line_gets != r.asked)
            std::cout << "    the traffic line differs from nginx's count: " << r.asked << " requests logged\n";
        }
      }
    }
    std::cout << "\n'needed' is the head plus the blocks the query reads (plus, for a query by name, the first\n"
                 "row group's blocks the names come from when the query skips that group); the first window\n"
                 "of 64 KiB may bring up to that much more.\n";
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
