// What a remote query fetches against the blocks it needs, on generated
// tables shaped like real ones (ids, time stamps, codes, user names, cities,
// amounts and coordinates with empty cells, zero-padded zip codes, free-text
// descriptions with commas, an optional note), as a queryable table
// (qcolumnar) and as queryable NDJSON (qjson) of the same rows, in archives
// of about 100 KB, 4 MB and 100 MB served by nginx on loopback. kz9remote
// runs four queries on each, as a user runs them: a point query (one id),
// a selective one (a rare status), an empty one (a user nobody is) and a
// full one (no predicate); with --peer, another build's kz9remote runs the
// same. What a query needs: the head (every byte before the blocks), the
// predicate columns' blocks of every row group the zone maps keep, and
// every block of the groups that hold a matching row (a full query needs
// every block). The table's reader reads the predicate columns first and
// the rest only where a row matches; the NDJSON reader reads every needed
// column of a kept group. kz9remote keeps the 10 rows it shows, so past
// them it reads no more than the predicate columns (with none, one block
// per group, its smallest, which counts the group's rows) and may fetch
// less than the rows' blocks.
//
//   predicate_first_bench [--peer KZ9REMOTE] [--sizes small,medium,large] [--keep DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/qcsv/real_shapes.h"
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

const char* kStatus[] = {"Open", "Closed", "Resolved", "Pending", "Closed", "Resolved"};
const char* kCities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Accra", "Quito", "Hanoi", "Perth", "Turin", "Cork"};

// One table, `rows` rows, as CSV (with a header) or NDJSON (one template:
// an empty cell is null). Columns: id, ts, status (1 in 2,000 rows
// "Escalated"), priority, user, city, amount (a quarter empty), zip,
// lat (1 in 30 empty), description (free text, quoted when it holds a
// comma), note (two thirds empty).
void generate(const std::string& path, uint64_t rows, bool json) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw base::OSError("cannot write " + path);
  kz9_bench::Prose p(2027);
  auto& r = p.rng();
  std::string buf = json ? "" : "id,ts,status,priority,user,city,amount,zip,lat,description,note\n";
  int64_t t = 1704067200;  // 2024-01-01
  for (uint64_t i = 1; i <= rows; ++i) {
    t += static_cast<int64_t>(r() % 90);
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string status = r() % 2000 == 0 ? "Escalated" : kStatus[r() % 6];
    const std::string prio = "P" + std::to_string(1 + r() % 4);
    const std::string user = "user" + kz9_bench::fmt("%04.0f", static_cast<double>(r() % 5000));
    const std::string city = kCities[r() % 10];
    const std::string amount = r() % 4 ? kz9_bench::fmt("%.2f", static_cast<double>(r() % 1000000) / 100.0) : "";
    const std::string zip = kz9_bench::fmt("%05.0f", static_cast<double>(r() % 99999));
    const std::string lat = r() % 30 ? kz9_bench::fmt("%.5f", 40 + static_cast<double>(r() % 1000000) / 1e5) : "";
    const std::string desc = p.sentence(5, 30);
    const std::string note = r() % 3 == 0 ? p.sentence(2, 10) : "";
    if (json) {
      auto str = [](const std::string& s) { return s.empty() ? std::string("null") : "\"" + s + "\""; };
      auto num = [](const std::string& s) { return s.empty() ? std::string("null") : s; };
      buf += "{\"id\": " + std::to_string(i) + ", \"ts\": \"" + ts + "\", \"status\": \"" + status +
             "\", \"priority\": \"" + prio + "\", \"user\": \"" + user + "\", \"city\": \"" + city +
             "\", \"amount\": " + num(amount) + ", \"zip\": \"" + zip + "\", \"lat\": " + num(lat) +
             ", \"description\": \"" + desc + "\", \"note\": " + str(note) + "}\n";
    } else {
      buf += std::to_string(i) + "," + ts + "," + status + "," + prio + "," + user + "," + city + "," + amount + "," +
             zip + "," + lat + "," + kz9_bench::csv_quote(desc) + "," + kz9_bench::csv_quote(note) + "\n";
    }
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
};

// What one run of kz9remote cost, from its traffic line.
using Run = kz9_bench::TrafficLine;

Run run_remote(const std::string& program, const std::string& url, const std::string& where) {
  std::vector<std::string> args{url};
  if (!where.empty()) args.push_back(where);
  base::ProcessResult p = base::run_process(program, args);
  if (p.returncode() != 0) throw base::OSError(program + " " + p.ending() + ": " + std::string(p.err));
  return kz9_bench::traffic_line(std::string(p.out));
}

struct Query {
  std::string name, where;  // kz9remote's predicates ("" for none)
  std::string column;       // the predicate's column ("" for none)
  kz9::Predicate pred = kz9::Predicate::eq("");
  bool by_zone = false;     // the predicate is an integer one the zone maps test
  int64_t point = 0;
};

// The bytes of the first row group's blocks that `needed` leaves out: a
// query that names its column reads the header cells there first (a
// qcolumnar table; qjson names are in its head).
uint64_t names_cost(const kz9_readers::RangeReader& r, const Query& q, bool json, uint64_t need_of_group0) {
  if (json || q.column.empty()) return 0;
  uint64_t all = 0;
  for (uint64_t c = 0; c < r.meta().ncols; ++c) all += r.entries()[c].clen;
  return all - need_of_group0;
}

// The bytes a query needs: the head, the predicate column's blocks of the
// groups the zone maps keep, and every block of the groups with a match.
// `group0` receives what of it lies in the first row group.
uint64_t needed(const kz9_readers::RangeReader& r, const Query& q, int64_t id_col, bool json, uint64_t& group0) {
  const uint64_t ncols = r.meta().ncols, nrg = r.meta().nrg;
  uint64_t need = *r.blocks_off();
  auto clen = [&](uint64_t g, uint64_t c) { return r.entries()[g * ncols + c].clen; };
  group0 = 0;
  if (q.column.empty()) {
    for (uint64_t g = 0; g < nrg; ++g)
      for (uint64_t c = 0; c < ncols; ++c) need += clen(g, c);
    for (uint64_t c = 0; c < ncols && nrg > 0; ++c) group0 += clen(0, c);
    return need;
  }
  const int64_t col = r.resolve(q.column);
  // The groups that hold a match, from the ids of the matching rows.
  kz9::QueryResult ids = r.scan({{kz9_readers::ColumnRef(col), q.pred}},
                                std::vector<kz9_readers::ColumnRef>{kz9_readers::ColumnRef(id_col)});
  std::set<uint64_t> with_match;
  for (const auto& row : ids.rows) {
    const uint64_t id = std::stoull(row[0]);
    with_match.insert((json ? id - 1 : id) / r.meta().rg);  // the table's header is stored row 0
  }
  for (uint64_t g = 0; g < nrg; ++g) {
    const kz9::IndexEntry& e = r.entries()[g * ncols + static_cast<uint64_t>(col)];
    if (q.by_zone) {
      const auto* lo = std::get_if<int64_t>(&e.zmin);
      const auto* hi = std::get_if<int64_t>(&e.zmax);
      if (lo && hi && (q.point < *lo || q.point > *hi)) continue;
    }
    need += e.clen;
    if (g == 0) group0 += e.clen;
    if (with_match.count(g))
      for (uint64_t c = 0; c < ncols; ++c)
        if (c != static_cast<uint64_t>(col)) {
          need += clen(g, c);
          if (g == 0) group0 += clen(g, c);
        }
  }
  return need;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: predicate_first_bench [--peer KZ9REMOTE] [--sizes small,medium,large] [--keep DIR]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  std::string keep, peer, sizes = "small,medium,large";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--keep") keep = argv[i + 1];
    else if (a == "--peer") peer = argv[i + 1];
    else if (a == "--sizes") sizes = argv[i + 1];
  }
  // Rows that give archives of about 100 KB, 4 MB and 100 MB.
  const std::vector<Size> all = {{"small", 2300}, {"medium", 100000}, {"large", 2500000}};
  try {
    base::TempDir tmp("kz9-predicate-first-bench");
    const std::string work = keep.empty() ? tmp.path() : keep;
    std::filesystem::create_directories(work + "/www");
    test_http::Nginx nginx(work, work + "/www");
    if (!nginx.up()) throw base::OSError("nginx did not start");
    const std::string ours = base::sibling_program("../bin/kz9remote");
    std::cout << base::pad_left_align("archive / query / reader", 56) << base::pad_right_align("matched", 9)
              << base::pad_right_align("fetched", 13) << base::pad_right_align("GETs", 7)
              << base::pad_right_align("needed", 13) << base::pad_right_align("+names", 11)
              << base::pad_right_align("fetched/(n+n)", 16) << base::pad_right_align("of file", 9) << "\n";
    for (const Size& s : all) {
      if (sizes.find(s.name) == std::string::npos) continue;
      for (const bool json : {false, true}) {
        const std::string kind = json ? "qjson" : "qcolumnar";
        const std::string name = s.name + "-" + kind + ".kz9";
        const std::string archive = work + "/www/" + name;
        if (!std::filesystem::exists(archive)) {
          const std::string input = work + "/" + s.name + (json ? ".ndjson" : ".csv");
          auto t0 = Clock::now();
          generate(input, s.rows, json);
          kz9::QueryableStreamOptions o;
          o.quiet = true;
          kz9::compress_queryable_streaming(kind, input, archive, o);
          std::filesystem::remove(input);
          std::cerr << name << ": generated and compressed in " << base::fixed(secs(t0), 1) << " s\n";
        }
        const uint64_t size = base::file_size(archive);
        kz9_readers::RangeReader local(archive);
        std::cout << name << ": " << base::group_u(size) << " B, " << base::group_u(s.rows) << " rows, "
                  << local.meta().nrg << " row groups, head " << base::group_u(*local.blocks_off()) << " B\n";
        const int64_t point = static_cast<int64_t>(s.rows / 3);
        const std::vector<Query> queries = {
            {"point (id = " + std::to_string(point) + ")", "{\"id\": [\"=\", " + std::to_string(point) + "]}", "id",
             kz9::Predicate::eq(point), true, point},
            {"selective (status Escalated)", "{\"status\": [\"=\", \"Escalated\"]}", "status",
             kz9::Predicate::eq("Escalated")},
            {"empty (user NOPE)", "{\"user\": [\"=\", \"NOPE\"]}", "user", kz9::Predicate::eq("NOPE")},
            {"full (no predicate)", "", "", kz9::Predicate::eq("")},
        };
        const int64_t id_col = local.resolve("id");
        for (const Query& q : queries) {
          uint64_t group0 = 0;
          const uint64_t need = needed(local, q, id_col, json, group0);
          const uint64_t names = names_cost(local, q, json, group0);
          auto line = [&](const std::string& who, int64_t matched, uint64_t bytes, const std::string& gets,
                          uint64_t against) {
            std::cout << base::pad_left_align("  " + q.name + ", " + who, 56) << base::grouped_field(matched, 9)
                      << base::grouped_field(static_cast<int64_t>(bytes), 13) << base::pad_right_align(gets, 7)
                      << base::grouped_field(static_cast<int64_t>(need), 13)
                      << base::grouped_field(static_cast<int64_t>(names), 11)
                      << base::pad_right_align(
                             base::fixed(static_cast<double>(bytes) / static_cast<double>(against), 3), 16)
                      << base::pad_right_align(
                             base::fixed(100.0 * static_cast<double>(bytes) / static_cast<double>(size), 1) + " %", 9)
                      << "\n";
          };
          std::vector<std::pair<std::string, std::string>> readers = {{"this build", ours}};
          if (!peer.empty()) readers.emplace_back("peer", peer);
          for (const auto& [who, program] : readers) {
            const Run r = run_remote(program, nginx.url("/" + name), q.where);
            line(who, r.matched, r.bytes, std::to_string(r.gets), need + names);
          }
          // This build's seek reader keeping every row: the head and the
          // blocks the query reads (the names' blocks apart), against
          // 'needed' alone.
          kz9_readers::RefPredicates where;
          if (!q.column.empty()) where.emplace_back(kz9_readers::ColumnRef(local.resolve(q.column)), q.pred);
          const kz9::QueryResult all = local.scan(where);
          line("this build, seek, every row", all.stats.at("matched").as_int(),
               *local.blocks_off() + static_cast<uint64_t>(all.stats.at("block_bytes_read").as_int()), "-", need);
        }
      }
    }
    std::cout << "\n'needed' is the head plus the predicate column's blocks of the row groups the zone maps keep\n"
                 "plus every block of the groups that hold a match (every block for a full query); '+names' the\n"
                 "first row group's other blocks, which a query that names its column reads for the table's\n"
                 "header cells; the first window of 64 KiB may bring up to that much more. kz9remote shows 10\n"
                 "rows and counts the rest (its ratio is against needed + names); 'seek, every row' is this\n"
                 "build's seek reader keeping all rows: the head and the blocks the query read, against needed.\n";
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
