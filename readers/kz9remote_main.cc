// kz9remote URL [PREDICATES]: the schema, the first 10 matching rows and
// the traffic of one query against a queryable archive behind a URL.
#include <iostream>

#include "core/json.h"
#include "core/program.h"
#include "core/text.h"
#include "query/predicate.h"
#include "readers/remote_reader.h"

namespace {

const char* USAGE =
    "usage: kz9remote URL [PREDICATES]\n"
    "\n"
    "Queries a queryable KZ-9 archive (qcolumnar or qjson) lying in any HTTP server or\n"
    "bucket with ranged GETs only: the small streams precede the large 'blocks' stream,\n"
    "so a few kilobytes of head give the offset and length of every column block, and a\n"
    "query then fetches just the blocks it touches.\n"
    "\n"
    "  kz9remote https://host/data.kz9 '{\"0\": [1000, null]}'\n"
    "\n"
    "prints the schema, the first 10 matching rows, then how many rows matched and\n"
    "how many bytes were fetched over how many range requests.\n"
    "\n"
    "PREDICATES is a JSON object: {\"2\": [10, 20]} (column 2 from 10 to 20, null for an\n"
    "open end) or {\"1\": [\"=\", \"text\"]}.\n"
    "\n"
    "Authentication goes in extra request headers: a presigned URL needs none, a bearer\n"
    "token goes in an Authorization header. The reader signs nothing, so a bucket that\n"
    "demands signed requests is reached through a presigned URL. The server must honour\n"
    "RFC 7233 Range requests.\n";

int64_t column_key(const std::string& key) {
  size_t i = key.size() > 1 && (key[0] == '-' || key[0] == '+') ? 1 : 0;
  if (i == key.size() || key.find_first_not_of("0123456789", i) != std::string::npos)
    throw base::ValueError("invalid literal for int() with base 10: " + base::text_literal(key));
  return std::stoll(key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && base::is_help_option(argv[1])) {
    std::cout << USAGE;
    return 0;
  }
  if (argc < 2) {
    std::cerr << USAGE;
    return 2;
  }
  return base::run_program(
      [&] {
        kz9_readers::RemoteKZ9 reader(argv[1]);
        kz9::Predicates preds;
        if (argc > 2) {
          base::Json j = base::Json::parse(argv[2]);
          if (!j.is_null() && !j.is_object()) throw base::ValueError("PREDICATES must be a JSON object");
          if (j.is_object())
            for (const auto& [k, v] : j.items()) {
              const int64_t col = column_key(k);
              kz9_query::set_predicate(preds, col, kz9_query::predicate_from_json(v));
            }
        }
        kz9::QueryResult r = reader.query(preds);
        std::cout << "schema: " << base::repr(reader.schema()) << "\n";
        for (size_t i = 0; i < r.rows.size() && i < 10; ++i) {
          std::cout << "[";
          for (size_t k = 0; k < r.rows[i].size(); ++k)
            std::cout << (k ? ", " : "") << base::text_literal(r.rows[i][k]);
          std::cout << "]\n";
        }
        const base::Value& fb = r.stats.at("file_bytes");
        std::cout << "... " << r.stats.at("matched").as_int() << " matched; fetched "
                  << base::group(r.stats.at("http_bytes_fetched").as_int()) << " B over "
                  << r.stats.at("http_requests").as_int() << " range-GETs (file: "
                  << (fb.is_int() ? base::group(fb.as_int()) + " B" : std::string("size unknown")) << ")\n";
        return 0;
      },
      {.lead = "error: "});
}
