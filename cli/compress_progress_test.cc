// The progress line of a compress on a terminal, recorded against time:
// the one test that holds the line's figures to the clock. Inputs
// generated in the shape of real files (an application log with free text
// and odd line ends, a table of mixed columns, NDJSON of several exports
// appended, a VCF of many samples) are compressed under a pseudo-terminal
// in the forms whose steps differ most: `log` (the streams packed, the
// proof, then the raw alternative), `--stream` (chunk after chunk, the raw
// alternative beside each), `auto` (the trials on a slice, with the raw
// alternative beside everything) on the table, the NDJSON and the VCF,
// `qcolumnar` and `qjson` (the blocks coded within the encode) and `json`;
// every line drawn is taken with the moment it arrived. The share shows from
// the first drawing (a second in), never goes back, keeps up with the time the
// run takes and ends at 100%; once a tenth of the work is done, the time left
// it tells is within a factor of 1.5 of the time that same run then still took,
// give or take a second (the line tells whole seconds). Data gathered from many
// sources holds the same records over again, which xz codes far faster
// than fresh ones: thirteen unrelated exports appended four times over
// (`auto` and `json`) and a price list made of one list repeated (`auto`
// and `qcolumnar`), where the costs of typical files miss, and sensor
// readings of a shape that none of the model's figures were fitted to
// (`auto`); on these, at most one drawing in twenty may lie outside those
// bounds. The figures hold on a
// machine whose load stays steady: each run is held to two cores while no
// other test of the suite runs, and the other work on those cores is
// sampled; where it changes by more than a quarter of a core, the time
// left is not held to the clock and the case is marked skipped, with the
// figures it recorded.
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/testing/time_limits.h"

namespace {

const char* const kWords[] = {
    "the",     "request", "failed",  "because", "upstream", "timed",   "out",       "after",   "retry",
    "cache",   "miss",    "for",     "user",    "session",  "expired", "token",     "renewed", "connection",
    "reset",   "by",      "peer",    "slow",    "query",    "took",    "rows",      "scanned", "index",
    "rebuilt", "disk",    "usage",   "high",    "on",       "volume",  "queue",     "depth",   "growing",
    "worker",  "started", "config",  "reloaded", "from",    "file",    "payment",   "declined", "card",
    "order",   "shipped", "to",      "invoice", "sent",     "report",  "ready",     "batch",   "job",
    "finished", "with",   "errors",  "lock",    "held",     "too",     "long",      "backoff", "ms"};

// `n` words of free text.
std::string words(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  return s;
}

// About `bytes` of an application's log, made up the same way every run:
// a time stamp, a level, a service and a request, then free text; about a
// tenth of the lines end in CR LF, some errors carry a stack trace, a few
// lines hold a stray CR, and the last line has no line end.
std::string app_log(uint64_t bytes) {
  static const char* levels[] = {"INFO", "INFO", "INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN", "ERROR"};
  static const char* services[] = {"api", "auth", "billing", "search", "mailer", "scheduler"};
  std::mt19937_64 rng(2026);
  std::string out;
  out.reserve(bytes + 1024);
  char head[160];
  for (uint64_t t = 1767225600; out.size() < bytes; t += rng() % 3) {
    const char* level = levels[rng() % 9];
    const char* service = services[rng() % 6];
    std::snprintf(head, sizeof head, "2026-%02u-%02uT%02u:%02u:%02u.%03uZ %-5s [%s-%u] req=%08x user=u%05u ",
                  static_cast<unsigned>(1 + t / 2419200 % 12), static_cast<unsigned>(1 + t / 86400 % 28),
                  static_cast<unsigned>(t / 3600 % 24), static_cast<unsigned>(t / 60 % 60),
                  static_cast<unsigned>(t % 60), static_cast<unsigned>(rng() % 1000), level, service,
                  static_cast<unsigned>(1 + rng() % 16), static_cast<unsigned>(rng()),
                  static_cast<unsigned>(1 + rng() % 30000));
    const char* end = rng() % 10 == 0 ? "\r\n" : "\n";
    out += head;
    out += words(rng, 3 + static_cast<int>(rng() % 12));
    if (rng() % 500 == 0) out += '\r';
    out += " (" + std::to_string(rng() % 5000) + " ms)" + end;
    if (level[0] == 'E' && rng() % 2)
      for (int k = 2 + static_cast<int>(rng() % 5); k > 0; --k)
        out += std::string("    at com.example.") + service + ".Handler.run(Handler.java:" +
               std::to_string(10 + rng() % 900) + ")" + end;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// About `bytes` of a table with a header and columns of mixed kinds:
// counts, times, names, signed decimals, blanks, free text (a few quoted,
// with the delimiter inside) and flags.
std::string mixed_table(uint64_t bytes) {
  static const char* regions[] = {"eu-west", "us-east", "ap-south", "sa-east"};
  static const char* states[] = {"paid", "open", "refunded", "void"};
  static const char* flags[] = {"true", "false", ""};
  std::mt19937_64 rng(9);
  std::string out = "id,ts,region,amount,qty,rate,status,note,flag\n";
  out.reserve(bytes + 1024);
  char row[512];
  for (uint64_t i = 1; out.size() < bytes; ++i) {
    std::string note = words(rng, static_cast<int>(rng() % 7));
    if (rng() % 20 == 0) note = "\"" + note + ", " + words(rng, 2) + "\"";
    char rate[16] = "";
    if (rng() % 10) std::snprintf(rate, sizeof rate, "0.%04u", static_cast<unsigned>(rng() % 10000));
    const int n = std::snprintf(
        row, sizeof row, "%llu,2026-%02u-%02u %02u:%02u:%02u,%s,%.2f,%u,%s,%s,%s,%s\n",
        static_cast<unsigned long long>(i), static_cast<unsigned>(1 + i / 100000 % 12),
        static_cast<unsigned>(1 + i / 3000 % 28), static_cast<unsigned>(i / 3600 % 24),
        static_cast<unsigned>(i / 60 % 60), static_cast<unsigned>(i % 60), regions[rng() % 4],
        static_cast<double>(rng() % 505000) / 100.0 - 50.0, static_cast<unsigned>(rng() % 41), rate,
        states[rng() % 4], note.c_str(), flags[rng() % 3]);
    out.append(row, static_cast<size_t>(n));
  }
  return out;
}

std::string num(uint64_t v) { return std::to_string(v); }
std::string json_text(const std::string& s) { return "\"" + s + "\""; }
// `v` with `digits` decimals.
std::string decimal(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}
std::string address(std::mt19937_64& rng, bool local) {
  const uint64_t a = rng(), b = rng() % 256, c = rng() % 256, d = rng() % 256;
  return local ? "10." + num(a % 4) + "." + num(b) + "." + num(c) : num(1 + a % 223) + "." + num(b) + "." + num(c) + "." + num(d);
}

// `n` sentences of free text as a JSON string holds it: now and then a
// quoted phrase, an escaped or a plain non-ASCII letter, a line break.
std::string prose(std::mt19937_64& rng, int n) {
  std::string t;
  for (int i = 0; i < n; ++i) {
    std::string w = words(rng, 5 + static_cast<int>(rng() % 15));
    w[0] = static_cast<char>(w[0] - 32);
    t += w;
    switch (rng() % 12) {
      case 0: t += ", \\\"" + words(rng, 2) + "\\\""; break;
      case 1: t += " caf\\u00e9"; break;
      case 2: t += " \xc3\xa9t\xc3\xa9"; break;
      case 3: t += ".\\n"; break;
      default: break;
    }
    t += i + 1 < n ? ". " : ".";
  }
  return t;
}

// About `bytes` of NDJSON as a day's exports appended to one file, twice
// over (an export run again): sections of network connections (keys that
// come and go), name lookups (nested, arrays of answers), web requests
// (nested headers), a document dump (long free text), question sets (a
// context with its questions and answers) and a product catalogue (nulls,
// tags, optional dimensions).
std::string ndjson_exports(uint64_t bytes) {
  static const char* states[] = {"SF", "S0", "REJ", "RSTO", "OTH", "SH"};
  static const char* topics[] = {"History", "Science", "Sports", "Music", "Geography", "Software", "Politics"};
  static const char* methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", "curl/8.5.0",
                                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Gecko/20100101 Firefox/121.0",
                                 "python-requests/2.31"};
  std::mt19937_64 rng(98);
  double ts = 1767225600.0;
  uint64_t doc = 0;
  auto word = [&] { return std::string(kWords[rng() % (sizeof kWords / sizeof *kWords)]); };
  const std::vector<std::function<std::string()>> sections = {
      [&] {
        ts += static_cast<double>(rng() % 20000) / 1e4;
        std::string r = "{\"ts\":" + decimal(ts, 6) + ",\"uid\":\"C" + num(rng() % 100000000000ULL) +
                        "\",\"id.orig_h\":" + json_text(address(rng, true)) + ",\"id.orig_p\":" + num(1024 + rng() % 60000);
        r += ",\"id.resp_h\":" + json_text(address(rng, false)) + ",\"id.resp_p\":" + num(rng() % 3 ? 443 : 80) +
             ",\"proto\":\"tcp\"";
        if (rng() % 4) r += ",\"service\":" + json_text(rng() % 2 ? "ssl" : "http");
        if (rng() % 5) {
          r += ",\"duration\":" + decimal(static_cast<double>(rng() % 3000000) / 1e6, 6);
          r += ",\"orig_bytes\":" + num(rng() % 5000);
          r += ",\"resp_bytes\":" + num(rng() % 200000);
        }
        r += ",\"conn_state\":" + json_text(states[rng() % 6]);
        r += ",\"local_orig\":" + std::string(rng() % 2 ? "true" : "false");
        r += ",\"history\":" + json_text(rng() % 3 ? "ShADadFf" : "Dd");
        r += ",\"orig_pkts\":" + num(rng() % 40);
        return r + ",\"resp_pkts\":" + num(rng() % 60) + "}";
      },
      [&] {
        ts += static_cast<double>(rng() % 5000) / 1e4;
        std::string r = "{\"timestamp\":" + decimal(ts, 4) + ",\"client\":{\"ip\":" + json_text(address(rng, true));
        r += ",\"port\":" + num(1024 + rng() % 60000) + "},\"query\":{\"name\":\"" + word() + ".";
        r += word() + (rng() % 2 ? ".com\"" : ".net\"");
        r += ",\"type\":" + json_text(rng() % 4 ? "A" : "AAAA") + "}";
        if (rng() % 8 == 0) return r + ",\"rcode\":\"NXDOMAIN\",\"answers\":[]}";
        r += ",\"rcode\":\"NOERROR\",\"answers\":[";
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
          r += "{\"data\":" + json_text(address(rng, false));
          r += ",\"ttl\":" + num(60 * (1 + rng() % 60)) + (k > 1 ? "}," : "}");
        }
        return r + "]}";
      },
      [&] {
        std::string r = "{\"time\":\"2026-01-" + num(10 + rng() % 18) + "T" + num(10 + rng() % 14) + ":";
        r += num(10 + rng() % 50) + ":" + num(10 + rng() % 50) + "Z\",\"request\":{\"method\":" + json_text(methods[rng() % 6]);
        r += ",\"path\":\"/api/v2/" + word() + "/" + num(rng() % 100000) + "\",\"headers\":{\"user-agent\":";
        r += json_text(agents[rng() % 4]);
        if (rng() % 3 == 0) r += ",\"referer\":\"https://shop.example.com/" + word() + "\"";
        r += "}},\"response\":{\"status\":" + num(rng() % 10 ? 200 : rng() % 2 ? 404 : 503);
        r += ",\"bytes\":" + num(rng() % 90000);
        r += ",\"ms\":" + num(rng() % 900) + "}";
        if (rng() % 6 == 0) r += ",\"error\":" + json_text(words(rng, 4 + static_cast<int>(rng() % 8)));
        return r + "}";
      },
      [&] {
        ++doc;
        std::string r = "{\"id\":" + num(doc) + ",\"title\":" + json_text(words(rng, 2 + static_cast<int>(rng() % 4)));
        r += ",\"revision\":{\"id\":" + num(900000000 + doc * 13) + ",\"timestamp\":\"2025-" + num(10 + rng() % 3) + "-";
        r += num(10 + rng() % 18) + "T00:00:00Z\",\"contributor\":{\"username\":\"" + word();
        r += num(rng() % 999) + "\"}";
        if (rng() % 3 == 0) r += ",\"comment\":" + json_text(words(rng, 3 + static_cast<int>(rng() % 6)));
        r += "},\"text\":" + json_text(prose(rng, 3 + static_cast<int>(rng() % 30))) + ",\"categories\":[";
        for (int c = static_cast<int>(rng() % 4); c >= 0; --c) r += json_text(topics[rng() % 7]) + (c ? "," : "");
        return r + "]}";
      },
      [&] {
        std::string context = prose(rng, 2 + static_cast<int>(rng() % 4));
        std::string r = "{\"title\":" + json_text(topics[rng() % 7]) + ",\"qas\":[";
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
          const std::string answer = words(rng, 1 + static_cast<int>(rng() % 4));
          const size_t at = context.size() + 1;
          context += " " + answer + " " + prose(rng, 1 + static_cast<int>(rng() % 2));
          r += "{\"id\":\"" + num(rng() % 1000000000000ULL) + "\",\"question\":\"Why ";
          r += words(rng, 4 + static_cast<int>(rng() % 8)) + "?\",";
          r += rng() % 5 ? "\"answers\":[{\"text\":" + json_text(answer) + ",\"answer_start\":" + num(at) + "}]}"
                         : "\"answers\":[],\"is_impossible\":true}";
          if (k > 1) r += ",";
        }
        return r + "],\"context\":" + json_text(context) + "}";
      },
      [&] {
        std::string r = "{\"sku\":\"P-" + num(100000 + rng() % 900000) + "\",\"name\":";
        r += json_text(words(rng, 2 + static_cast<int>(rng() % 3)));
        r += ",\"price\":" + num(rng() % 500) + "." + num(10 + rng() % 90);
        r += ",\"stock\":" + (rng() % 7 ? num(rng() % 300) : std::string("null")) + ",\"tags\":[";
        for (int t = static_cast<int>(rng() % 3); t > 0; --t) r += json_text(word()) + (t > 1 ? "," : "");
        r += "]";
        if (rng() % 2) {
          r += ",\"dimensions\":{\"w\":" + num(rng() % 100);
          r += ",\"h\":" + num(rng() % 100) + ",\"unit\":\"cm\"}";
        }
        return r + ",\"description\":" + json_text(prose(rng, 1 + static_cast<int>(rng() % 3))) + "}";
      },
  };
  std::string once;
  once.reserve(bytes / 2 + 4096);
  const uint64_t section = bytes / 2 / sections.size() + 1;
  for (const auto& record : sections)
    for (const uint64_t end = once.size() + section; once.size() < end;) once += record() + "\n";
  return once + once;
}

// About `bytes` of variant calls: a VCF header, then sites of two
// chromosomes with rsIDs (or none), a quality, a filter, an INFO of
// counts and frequencies, and the genotype, depth and quality of each of
// 60 samples (mostly the reference, a few calls missing).
std::string vcf_calls(uint64_t bytes) {
  constexpr int kSamples = 60;
  std::string out =
      "##fileformat=VCFv4.2\n##source=caller-v3.1\n##reference=GRCh38\n"
      "##contig=<ID=chr1,length=248956422>\n##contig=<ID=chr2,length=242193529>\n"
      "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
      "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Allele number\">\n"
      "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth\">\n"
      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
      "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int s = 0; s < kSamples; ++s) out += "\tNA" + std::to_string(12000 + s);
  out += "\n";
  out.reserve(bytes + 4096);
  static const char kBases[] = "ACGT";
  std::mt19937_64 rng(1000);
  uint64_t pos = 10000;
  char cell[64], site[256];
  while (out.size() < bytes) {
    pos += 1 + rng() % 600;
    const int ref = static_cast<int>(rng() % 4), alt = (ref + 1 + static_cast<int>(rng() % 3)) % 4;
    const double af = std::min(0.5, 0.002 / (0.001 + static_cast<double>(rng() % 1000) / 1000.0));
    std::string cells;
    int count = 0;
    for (int s = 0; s < kSamples; ++s) {
      const int a = rng() % 10000 < af * 10000, b = rng() % 10000 < af * 10000;
      count += a + b;
      if (rng() % 200 == 0) {
        cells += "\t./.:0:.";
        continue;
      }
      const unsigned depth = static_cast<unsigned>(5 + rng() % 40);
      const unsigned quality = a || b ? static_cast<unsigned>(20 + rng() % 80) : 99;
      cells.append(cell, static_cast<size_t>(std::snprintf(cell, sizeof cell, "\t%d|%d:%u:%u", a, b, depth, quality)));
    }
    const std::string id = rng() % 3 ? "rs" + std::to_string(rng() % 90000000) : ".";
    const double qual = static_cast<double>(rng() % 10000) / 10.0;
    const char* filter = rng() % 10 ? "PASS" : "LowQual";
    const unsigned depth = static_cast<unsigned>(kSamples * (10 + rng() % 30));
    out.append(site, static_cast<size_t>(std::snprintf(
                         site, sizeof site, "%s\t%llu\t%s\t%c\t%c\t%.1f\t%s\tAC=%d;AN=%d;AF=%.4f;DP=%u\tGT:DP:GQ",
                         out.size() < bytes / 2 ? "chr1" : "chr2", static_cast<unsigned long long>(pos), id.c_str(),
                         kBases[ref], kBases[alt], qual, filter, count, 2 * kSamples,
                         static_cast<double>(count) / (2.0 * kSamples), depth)));
    out += cells + "\n";
  }
  return out;
}

// About `bytes` of NDJSON as thirteen unrelated exports, each of its own
// size (from a few to nearly thirty in a hundred of the whole), appended
// to one file and then the file appended to itself four times over (the
// same exports gathered again): a network monitor's connections, name
// lookups, web requests, certificates, files seen and notices; books,
// restaurants with their grades, user profiles, accounts with their
// transactions, questions with answers, product reviews and news items.
// Keys come and go, values vary in length, much of it is free text.
std::string ndjson_kinds(uint64_t bytes) {
  static const char* cuisines[] = {"Italian", "Chinese", "American", "Mexican", "Thai", "Indian", "French"};
  static const char* boroughs[] = {"Manhattan", "Brooklyn", "Queens", "Bronx", "Staten Island"};
  static const char* mimes[] = {"text/html", "application/pdf", "image/png", "application/x-dosexec", "text/plain"};
  static const char* notes[] = {"Scan::Port_Scan", "SSL::Invalid_Server_Cert", "HTTP::SQL_Injection_Attacker",
                                "Weird::Activity"};
  static const char* genres[] = {"Fiction", "History", "Science", "Poetry", "Travel", "Biography"};
  std::mt19937_64 rng(4242);
  double ts = 1767225600.0;
  uint64_t serial = 0;
  auto word = [&] { return std::string(kWords[rng() % (sizeof kWords / sizeof *kWords)]); };
  auto stamp = [&] {
    ts += static_cast<double>(rng() % 30000) / 1e4;
    return decimal(ts, 6);
  };
  auto date = [&] {
    return "\"20" + num(10 + rng() % 16) + "-0" + num(1 + rng() % 9) + "-" + num(10 + rng() % 18) + "\"";
  };
  auto hex = [&](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "0123456789abcdef"[rng() % 16];
    return h;
  };
  auto name = [&] {
    std::string n = word();
    n[0] = static_cast<char>(n[0] - 32);
    return n + " " + word();
  };
  struct Kind {
    double share;  // of one copy of the exports
    std::function<std::string()> record;
  };
  const std::vector<Kind> kinds = {
      {0.28,
       [&] {
         std::string r =
             "{\"ts\":" + stamp() + ",\"uid\":\"C" + hex(17) + "\",\"id.orig_h\":" + json_text(address(rng, true)) +
             ",\"id.orig_p\":" + num(1024 + rng() % 60000) + ",\"id.resp_h\":" + json_text(address(rng, false)) +
             ",\"id.resp_p\":" + num(rng() % 3 ? 443 : 53);
         r += ",\"proto\":" + json_text(rng() % 5 ? "tcp" : "udp");
         if (rng() % 3)
           r += ",\"duration\":" + decimal(static_cast<double>(rng() % 9000000) / 1e6, 6) +
                ",\"orig_bytes\":" + num(rng() % 9000) + ",\"resp_bytes\":" + num(rng() % 900000);
         return r + ",\"conn_state\":\"" + (rng() % 4 ? "SF" : "S0") + "\",\"missed_bytes\":0}";
       }},
      {0.06,
       [&] {
         std::string r = "{\"ts\":" + stamp() + ",\"uid\":\"C" + hex(17) + "\",\"query\":\"" + word() + "." + word() +
                         ".com\",\"qtype_name\":\"" + (rng() % 4 ? "A" : "AAAA") + "\"";
         if (rng() % 6) {
           r += ",\"answers\":[";
           for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k)
             r += json_text(address(rng, false)) + (k > 1 ? "," : "");
           r += "],\"TTLs\":[" + num(rng() % 3600) + ".0]";
         }
         return r + ",\"rejected\":" + (rng() % 20 ? "false" : "true") + "}";
       }},
      {0.12,
       [&] {
         std::string r = "{\"ts\":" + stamp() + ",\"uid\":\"C" + hex(17) + "\",\"method\":\"" +
                         (rng() % 4 ? "GET" : "POST") + "\",\"host\":\"" + word() + ".example.org\",\"uri\":\"/" +
                         word();
         for (int k = static_cast<int>(rng() % 4); k > 0; --k) r += "/" + (rng() % 2 ? word() : hex(8));
         r += "\",\"status_code\":" + num(rng() % 9 ? 200 : 404) + ",\"response_body_len\":" + num(rng() % 100000);
         if (rng() % 3) r += ",\"referrer\":\"https://" + word() + ".example.org/\"";
         return r + ",\"user_agent\":\"Mozilla/5.0 (" + word() + ")\"}";
       }},
      {0.04,
       [&] {
         return "{\"ts\":" + stamp() + ",\"fingerprint\":\"" + hex(64) + "\",\"certificate.subject\":\"CN=" + word() +
                ".example.com,O=" + name() +
                "\",\"certificate.not_valid_after\":" + num(1767225600 + rng() % 90000000) + ",\"san.dns\":[\"" +
                word() + ".example.com\",\"www." + word() + ".example.com\"]}";
       }},
      {0.02,
       [&] {
         std::string r = "{\"ts\":" + stamp() + ",\"fuid\":\"F" + hex(17) +
                         "\",\"mime_type\":" + json_text(mimes[rng() % 5]) + ",\"seen_bytes\":" + num(rng() % 10000000);
         if (rng() % 2) r += ",\"md5\":\"" + hex(32) + "\",\"sha1\":\"" + hex(40) + "\"";
         return r + ",\"is_orig\":" + (rng() % 2 ? "true" : "false") + "}";
       }},
      {0.005,
       [&] {
         return "{\"ts\":" + stamp() + ",\"note\":" + json_text(notes[rng() % 4]) +
                ",\"msg\":" + json_text(words(rng, 5 + static_cast<int>(rng() % 10))) +
                ",\"src\":" + json_text(address(rng, true)) + ",\"actions\":[\"Notice::ACTION_LOG\"]}";
       }},
      {0.05,
       [&] {
         std::string r = "{\"isbn\":\"978" + num(1000000000ULL + rng() % 9000000000ULL) +
                         "\",\"title\":" + json_text(words(rng, 1 + static_cast<int>(rng() % 6))) + ",\"authors\":[" +
                         json_text(name());
         if (rng() % 4 == 0) r += "," + json_text(name());
         r += "],\"published\":" + date() + ",\"pages\":" + num(80 + rng() % 900) +
              ",\"genre\":" + json_text(genres[rng() % 6]);
         if (rng() % 2) r += ",\"blurb\":" + json_text(prose(rng, 1 + static_cast<int>(rng() % 4)));
         return r + "}";
       }},
      {0.07,
       [&] {
         std::string r = "{\"restaurant_id\":\"" + num(30000000 + rng() % 9000000) +
                         "\",\"name\":" + json_text(name()) + ",\"cuisine\":" + json_text(cuisines[rng() % 7]) +
                         ",\"borough\":" + json_text(boroughs[rng() % 5]) + ",\"address\":{\"building\":\"" +
                         num(1 + rng() % 3000) + "\",\"coord\":[" +
                         decimal(-74.0 + static_cast<double>(rng() % 100000) / 1e5, 7) + "," +
                         decimal(40.5 + static_cast<double>(rng() % 100000) / 1e5, 7) +
                         "],\"street\":" + json_text(name() + " Avenue") + ",\"zipcode\":\"1" +
                         num(rng() % 9000 + 1000) + "\"},\"grades\":[";
         for (int k = static_cast<int>(rng() % 6); k >= 0; --k)
           r += "{\"date\":" + date() + ",\"grade\":\"" + "ABCZ"[rng() % 4] + "\",\"score\":" + num(rng() % 40) +
                (k ? "}," : "}");
         return r + "]}";
       }},
      {0.02,
       [&] {
         std::string r = "{\"id\":" + num(++serial) + ",\"username\":\"" + word() + num(rng() % 10000) +
                         "\",\"name\":" + json_text(name()) + ",\"email\":\"" + word() + "@" + word() +
                         ".example.net\"";
         if (rng() % 3) r += ",\"bio\":" + json_text(words(rng, 3 + static_cast<int>(rng() % 20)));
         if (rng() % 2)
           r += ",\"location\":{\"city\":" + json_text(name()) + ",\"country\":\"" + "XYZW"[rng() % 4] + "\"}";
         return r + ",\"followers\":" + num(rng() % 100000) + ",\"verified\":" + (rng() % 10 ? "false" : "true") + "}";
       }},
      {0.1,
       [&] {
         std::string r = "{\"account_id\":" + num(100000 + rng() % 900000) +
                         ",\"limit\":" + num(1000 * (1 + rng() % 10)) +
                         ",\"products\":[\"Derivatives\",\"InvestmentStock\"],"
                         "\"transactions\":[";
         for (int k = static_cast<int>(rng() % 5); k >= 0; --k)
           r += "{\"date\":" + num(1600000000000ULL + rng() % 100000000000ULL) + ",\"amount\":" + num(rng() % 10000) +
                ",\"symbol\":\"" + word() + "\",\"price\":\"" +
                decimal(static_cast<double>(rng() % 100000000) / 1e6, 14) + "\"" + (k ? "}," : "}");
         return r + "]}";
       }},
      {0.16,
       [&] {
         std::string r = "{\"id\":\"" + hex(24) +
                         "\",\"question\":" + json_text(words(rng, 4 + static_cast<int>(rng() % 12)) + "?") +
                         ",\"context\":" + json_text(prose(rng, 2 + static_cast<int>(rng() % 8))) +
                         ",\"answers\":{\"text\":[";
         for (int k = static_cast<int>(rng() % 3); k >= 0; --k)
           r += json_text(words(rng, 1 + static_cast<int>(rng() % 4))) + (k ? "," : "");
         return r + "],\"answer_start\":[" + num(rng() % 900) + "]}}";
       }},
      {0.06,
       [&] {
         std::string r = "{\"reviewerID\":\"A" + hex(13) + "\",\"asin\":\"B0" + hex(8) +
                         "\",\"overall\":" + num(1 + rng() % 5) +
                         ".0,\"reviewText\":" + json_text(prose(rng, 1 + static_cast<int>(rng() % 9)));
         if (rng() % 2) r += ",\"summary\":" + json_text(words(rng, 2 + static_cast<int>(rng() % 5)));
         if (rng() % 4 == 0) r += ",\"vote\":\"" + num(rng() % 90) + "\"";
         return r + ",\"unixReviewTime\":" + num(1300000000 + rng() % 300000000) + "}";
       }},
      {0.015,
       [&] {
         return "{\"headline\":" + json_text(words(rng, 5 + static_cast<int>(rng() % 10))) +
                ",\"category\":" + json_text(genres[rng() % 6]) + ",\"short_description\":" + json_text(prose(rng, 1)) +
                ",\"authors\":" + json_text(rng() % 3 ? name() : "") + ",\"date\":" + date() + "}";
       }},
  };
  double all = 0;
  for (const Kind& k : kinds) all += k.share;
  std::string once;
  once.reserve(bytes / 4 + 4096);
  for (const Kind& k : kinds)
    for (const uint64_t end = once.size() + static_cast<uint64_t>(k.share / all * static_cast<double>(bytes / 4));
         once.size() < end;)
      once += k.record() + "\n";
  return once + once + once + once;
}

// About `bytes` of a price list as a shop's export shows it, one list
// repeated: a header, then ten columns, the first three category texts
// (department, brand, unit), the other seven decimals (list price, cost,
// tax rate, weight, width, height, discount) of varied lengths.
std::string price_list(uint64_t bytes) {
  static const char* departments[] = {"Grocery",  "Household", "Garden",   "Electronics",  "Toys",
                                      "Clothing", "Pharmacy",  "Hardware", "Books & Media"};
  static const char* units[] = {"each", "kg", "pack of 6", "litre", "box", "pair"};
  std::mt19937_64 rng(77);
  std::string brands[40];
  for (std::string& b : brands) b = words(rng, 1 + static_cast<int>(rng() % 2));
  std::string list;
  char row[320];
  while (list.size() < bytes / 12) {
    const double price = static_cast<double>(50 + rng() % 60000) / 100.0;
    const double weight = static_cast<double>(rng() % 250000) / 1000.0;
    std::string brand = brands[rng() % 40];
    if (brand.find(' ') != std::string::npos && rng() % 2) brand = "\"" + brand + ", Ltd\"";
    const int n = std::snprintf(row, sizeof row, "%s,%s,%s,%.2f,%.4f,%.3f,%.3f,%.1f,%.1f,%.2f\n",
                                departments[rng() % 9], brand.c_str(), units[rng() % 6], price,
                                price * static_cast<double>(40 + rng() % 50) / 100.0, rng() % 4 ? 0.2 : 0.05, weight,
                                static_cast<double>(rng() % 2000) / 10.0, static_cast<double>(rng() % 1500) / 10.0,
                                rng() % 5 ? 0.0 : static_cast<double>(rng() % 5000) / 100.0);
    list.append(row, static_cast<size_t>(n));
  }
  std::string out =
      "department,brand,unit,price,cost,tax_rate,weight_kg,width_"
      "cm,height_cm,discount\n";
  out.reserve(bytes + list.size());
  while (out.size() < bytes) out += list;
  return out;
}

// About `bytes` of sensor readings as a field station logs them, a line a
// reading: a time stamp, a device id, three readings of varied precision
// (a missing one left empty), the battery and, now and then, a status
// message in words.
std::string sensor_readings(uint64_t bytes) {
  static const char* sites[] = {"north", "south", "ridge", "river", "barn"};
  std::mt19937_64 rng(31337);
  std::string out = "time,device,temperature,humidity,pressure,battery,status\n";
  out.reserve(bytes + 1024);
  double temp[64], hum[64];
  for (int d = 0; d < 64; ++d) {
    temp[d] = 5.0 + static_cast<double>(rng() % 200) / 10.0;
    hum[d] = 40.0 + static_cast<double>(rng() % 400) / 10.0;
  }
  char line[256];
  for (uint64_t t = 1767225600000ULL; out.size() < bytes;) {
    t += rng() % 1500;
    const int d = static_cast<int>(rng() % 64);
    temp[d] += (static_cast<double>(rng() % 201) - 100.0) / 1000.0;
    hum[d] = std::clamp(hum[d] + (static_cast<double>(rng() % 201) - 100.0) / 500.0, 5.0, 100.0);
    std::string status;
    if (rng() % 40 == 0) status = words(rng, 2 + static_cast<int>(rng() % 6));
    char pressure[16] = "";
    if (rng() % 25) std::snprintf(pressure, sizeof pressure, "%.2f", 990.0 + static_cast<double>(rng() % 4000) / 100.0);
    const int n = std::snprintf(line, sizeof line, "%llu.%03llu,%s-%02d,%.3f,%.1f,%s,%u,%s\n",
                                static_cast<unsigned long long>(t / 1000), static_cast<unsigned long long>(t % 1000),
                                sites[d % 5], d, temp[d], hum[d], pressure, static_cast<unsigned>(20 + rng() % 81),
                                status.c_str());
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

// One drawing of the progress line (or a line of the report) and when it
// arrived.
struct Drawing {
  double at;  // seconds after the start of the run
  std::string text;
};

// The CPU time the run took and the CPU time the rest of the machine took
// on the cores it ran on, at a moment: in clock ticks.
struct Load {
  double at;
  long long run;
  long long cores;
};

struct Recording {
  std::vector<Drawing> pieces;  // everything written, cut at CR and LF
  std::vector<Load> load;       // sampled as the pieces arrived
  double end = 0;               // seconds until the program ended
  int status = -1;
};

// The last two cores this test may run on (or the one).
cpu_set_t run_cores() {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&allowed);
  CPU_ZERO(&chosen);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return allowed;
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  return chosen;
}

// The busy ticks of `cores` so far (/proc/stat), and those of the process
// `pid` (/proc/<pid>/stat); -1 when unreadable.
long long cores_busy(const cpu_set_t& cores) {
  std::ifstream in("/proc/stat");
  long long busy = 0;
  for (std::string line; std::getline(in, line);) {
    int cpu = -1;
    long long user, nice, sys, idle, iowait, irq, softirq, steal;
    if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &sys, &idle,
                    &iowait, &irq, &softirq, &steal) == 9 &&
        cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &cores))
      busy += user + nice + sys + irq + softirq + steal;
  }
  return busy;
}
long long process_busy(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> field && i <= 15; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime >= 0 && stime >= 0 ? utime + stime : -1;
}

// Runs kz9 with `args` on a pseudo-terminal (its own TMPDIR `tmp`), on
// the `cores` given, stamping everything it writes with the moment its
// bytes arrived and sampling the load of those cores meanwhile.
Recording record(const std::vector<std::string>& args, const std::string& tmp, const cpu_set_t& cores) {
  const std::string kz9 = std::string(KZ9_BIN_DIR) + "/kz9";
  std::vector<char*> argv{const_cast<char*>(kz9.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int master = -1;
  Recording run;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::sched_setaffinity(0, sizeof cores, &cores);
    ::execv(kz9.c_str(), argv.data());
    ::_exit(127);
  }
  auto sample = [&](double at) {
    const long long own = process_busy(child);
    if (own >= 0) run.load.push_back({at, own, cores_busy(cores)});
  };
  sample(0);
  std::string pending;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {  // EIO once the child is gone
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.load.empty() || at >= run.load.back().at + 0.5) sample(at);
    pending.append(buf, static_cast<size_t>(n));
    size_t cut;
    while ((cut = pending.find_first_of("\r\n")) != std::string::npos) {
      std::string piece = pending.substr(0, cut);
      pending.erase(0, cut + 1);
      for (size_t e; (e = piece.find("\x1b[K")) != std::string::npos;) piece.erase(e, 3);
      if (!piece.empty()) run.pieces.push_back({at, piece});
    }
  }
  ::close(master);
  if (::waitpid(child, &run.status, 0) != child) run.status = -1;
  run.end = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// How many cores' worth of other work ran on the run's cores, over each
// stretch of about two seconds: the least and the most. A machine whose
// other work stays about the same gives the run the same share of it
// throughout.
std::pair<double, double> others_load(const Recording& run) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double least = 1e9, most = 0;
  for (size_t from = 0, to = 1; to < run.load.size(); ++to) {
    const Load &a = run.load[from], &b = run.load[to];
    if (b.at - a.at < 2.0) continue;
    const double others = static_cast<double>((b.cores - a.cores) - (b.run - a.run)) / tick / (b.at - a.at);
    least = std::min(least, std::max(0.0, others));
    most = std::max(most, others);
    from = to;
  }
  return {least > most ? 0.0 : least, most};
}

// "31 s" or "2 min 05 s" in seconds.
double seconds_of(const std::string& text) {
  static const std::regex form(R"((?:(\d+) min )?(\d+) s)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  return (m[1].matched ? 60.0 * std::stoi(m[1]) : 0.0) + std::stoi(m[2]);
}

struct Form {
  const char* name;
  std::vector<std::string> args;  // before the input and the output
  const char* input;
  const char* chosen = nullptr;  // the codec auto chooses, where it chooses
  // The share of the drawings from a tenth of the work on whose time left
  // may lie outside the bounds (0: none may).
  double outside = 0;
};

// The inputs by name, each of about its size, made by its maker.
struct Input {
  const char* name;
  std::string (*make)(uint64_t);
  uint64_t bytes;
};
const Input kInputs[] = {
    {"app.log", app_log, 16'000'000},
    {"orders.csv", mixed_table, 16'000'000},
    {"exports.ndjson", ndjson_exports, 16'000'000},
    {"calls.vcf", vcf_calls, 16'000'000},
    {"gathered.ndjson", ndjson_kinds, 64'000'000},
    {"prices.csv", price_list, 40'000'000},
    {"readings.csv", sensor_readings, 24'000'000},
};

// Each input is made the first time a form asks for it (each test program
// runs one form).
class CompressProgress : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir();
    std::filesystem::create_directories(dir_->path() + "/tmp");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string input(const std::string& name) {
    const std::string path = dir_->path() + "/" + name;
    if (!std::filesystem::exists(path))
      for (const Input& in : kInputs)
        if (name == in.name) base::write_file(path, in.make(in.bytes));
    return path;
  }
  static base::TempDir* dir_;
};
base::TempDir* CompressProgress::dir_ = nullptr;

// The forms of inputs shaped like data gathered from many sources (the
// same records over again, which xz codes far faster than fresh ones) may
// tell a few drawings outside the bounds.
constexpr double kFewOutside = 0.05;
const Form kForms[] = {
    {"log", {"compress", "log"}, "app.log"},
    // Chunks of a few MB: the later ones are foreseen from the earlier.
    {"stream", {"compress", "log", "--stream", "--chunk-lines", "40000"}, "app.log"},
    {"auto", {"compress", "auto"}, "orders.csv"},
    {"qcolumnar", {"compress", "qcolumnar"}, "orders.csv"},
    // The document codec wins auto's trials on the NDJSON; the line codec
    // packs its streams and then the raw alternative; the queryable one
    // codes its blocks on every core.
    {"ndjson", {"compress", "auto"}, "exports.ndjson", "jsondoc"},
    {"json", {"compress", "json"}, "exports.ndjson"},
    {"qjson", {"compress", "qjson"}, "exports.ndjson"},
    {"vcf", {"compress", "auto"}, "calls.vcf", "vcf"},
    // Exports gathered four times over.
    {"gathered_auto", {"compress", "auto"}, "gathered.ndjson", nullptr, kFewOutside},
    {"gathered_json", {"compress", "json"}, "gathered.ndjson", nullptr, kFewOutside},
    // Readings of a shape that none of the model's figures were fitted to.
    {"readings_auto", {"compress", "auto"}, "readings.csv", nullptr, kFewOutside},
    // A price list repeated.
    {"prices_auto", {"compress", "auto"}, "prices.csv", nullptr, kFewOutside},
    {"prices_qcolumnar", {"compress", "qcolumnar"}, "prices.csv", nullptr, kFewOutside},
};

TEST_P(CompressProgress, TheShareAndTheTimeLeftFollowTheWorkOnATerminal) {
  const Form& form = kForms[GetParam()];
  const std::string input = CompressProgress::input(form.input), out = dir_->path() + "/out.kz9";
  std::filesystem::remove(out);
  std::vector<std::string> args = form.args;
  args.push_back(input);
  args.push_back(out);
  const cpu_set_t cores = run_cores();
  // The inputs just written (each test program writes them anew) and what
  // the tests before left for the disk are written out before the clock
  // starts, not while the run waits on the same disk.
  ::sync();
  const Recording run = record(args, dir_->path() + "/tmp", cores);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  const std::string label = "compress " + std::string(form.input) + ": ";
  std::string report;
  std::vector<Drawing> lines;
  for (const Drawing& d : run.pieces) {
    if (d.text.rfind(label, 0) == 0) lines.push_back(d);
    else report += d.text + "\n";
  }
  ASSERT_NE(report.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << report;
  if (form.chosen) {
    ASSERT_NE(report.find("[auto] selected codec: " + std::string(form.chosen) + " "), std::string::npos) << report;
  }
  ASSERT_FALSE(lines.empty()) << "no progress line in a run of " << run.end << " s";

  // The share and the time left are those of a machine whose other work
  // does not change much while the run lasts: run on two cores, which
  // other work takes about the same share of throughout.
  const auto [least, most] = others_load(run);
  const bool steady = most - least <= 0.25;

  // The share from the first drawing, about a second in.
  EXPECT_LE(lines.front().at, 2.0 * base::time_factor()) << lines.front().text;
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(base::file_size(input)) / 1e6);
  // The line tells whole seconds, a quarter second apart.
  const double slack = 1.0;
  static const std::regex share(R"(^compress ([^:]+): (\d+)% \(([0-9.]+) MB of ([0-9.]+) MB\), )");
  static const std::regex left(R"(, about (.+) left$)");
  static const std::regex line_end(R"((left|s\))$)");
  int last_share = -1, estimates = 0, outside = 0;
  std::string told_table;  // the time left told against the time the run still took
  for (const Drawing& d : lines) {
    SCOPED_TRACE(std::to_string(d.at) + " s of " + std::to_string(run.end) + ": " + d.text);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d.text, m, share)) << "no share shown";
    // Lines printed meanwhile (a note on the raw alternative) go above the
    // line, never onto it.
    EXPECT_TRUE(std::regex_search(d.text, line_end)) << "something printed onto the line";
    const int pct = std::stoi(m[2]);
    EXPECT_GE(pct, last_share) << "the share went back";
    last_share = pct;
    EXPECT_EQ(m[4].str(), size);
    if (pct == 100) continue;
    const double still = run.end - d.at;
    std::optional<double> told;
    if (std::regex_search(d.text, m, left)) {
      told = seconds_of(m[1]);
      ASSERT_GE(*told, 0) << "unreadable time left";
    }
    char row[96];
    std::snprintf(row, sizeof row, "  %6.2f s  %3d%%  told %5s  still %6.2f\n", d.at, pct,
                  told ? std::to_string(static_cast<int>(*told)).c_str() : "-", still);
    told_table += row;
    if (pct < 10 || !steady) continue;
    // The share keeps up with the time the run takes.
    EXPECT_NEAR(pct / 100.0, d.at / run.end, 0.2 + slack / run.end) << "the share lags or runs ahead";
    if (!told) {
      // Told once a few seconds of work are measured.
      EXPECT_LT(d.at, std::max(0.25 * run.end, 4.0)) << "no time left told";
      continue;
    }
    ++estimates;
    const bool within = *told <= 1.5 * still + slack && *told >= still / 1.5 - slack;
    if (!within) ++outside;
    if (form.outside == 0) {
      EXPECT_LE(*told, 1.5 * still + slack) << "the run took " << still << " s more";
      EXPECT_GE(*told, still / 1.5 - slack) << "the run took " << still << " s more";
    }
  }
  EXPECT_EQ(last_share, 100) << lines.back().text;
  if (steady) {
    EXPECT_LE(outside, form.outside * estimates) << outside << " of " << estimates << " times left told were outside";
  }
  std::cout << form.name << ": " << outside << " of " << estimates << " times left told outside, over " << run.end
            << " s\n";
  if (HasFailure()) std::cout << "the line over the run:\n" << told_table;
  if (!steady)
    GTEST_SKIP() << "other work on the run's cores went from " << least << " to " << most
                 << " cores meanwhile: the time left is not held to the clock\n"
                 << told_table;
  EXPECT_GT(estimates, 0) << "no time left was ever told";
}

std::string form_name(const ::testing::TestParamInfo<int>& info) { return kForms[info.param].name; }
INSTANTIATE_TEST_SUITE_P(Forms, CompressProgress, ::testing::Range(0, static_cast<int>(std::size(kForms))), form_name);

}  // namespace
