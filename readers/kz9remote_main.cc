// kz9remote URL [PREDICATES]: the schema, the first 10 matching rows and
// the traffic of one query against a queryable archive behind a URL.
#include <iostream>
#include <utility>
#include <vector>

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
    "how many bytes were fetched over how many range requests, the head and any\n"
    "column names included.\n"
    "\n"
    "PREDICATES is a JSON object: {\"2\": [10, 20]} (column 2 from 10 to 20, null for an\n"
    "open end) or {\"1\": [\"=\", \"text\"]}; a key is a column index or name ({\"price\":\n"
    "[1, null]}, or c2).\n"
    "\n"
    "Each row shows its values: a quoted field without its quotes, a JSON string as\n"
    "its text; None where a JSON line holds null or lacks the field.\n"
    "\n"
    "Authentication goes in extra request headers: a presigned URL needs none, a bearer\n"
    "token goes in an Authorization header. The reader signs nothing, so a bucket that\n"
    "demands signed requests is reached through a presigned URL. The server should honour\n"
    "RFC 7233 Range requests: one that ignores them sends the whole object, which is\n"
    "then read once, whole.\n";

// The predicates of the command line, read before any request: JSON text
// holding an object (or null), each value a predicate. Keys stay
// unresolved until the archive is open.
std::vector<std::pair<std::string, kz9::Predicate>> read_predicates(const char* text) {
  std::vector<std::pair<std::string, kz9::Predicate>> out;
  if (!text) return out;
  base::Json j;
  try {
    j = base::parse_json(text, base::JsonNumbers::exact);
  } catch (const base::ValueError& e) {
    throw base::ValueError("PREDICATES must be a JSON object, such as '{\"0\": [10, 20]}'; the text given is no JSON (" +
                           e.display() + ")");
  }
  if (!j.is_null() && !j.is_object()) throw base::ValueError("PREDICATES must be a JSON object");
  if (j.is_object())
    for (const auto& [k, v] : j.items()) out.emplace_back(k, kz9_query::predicate_from_json(v));
  return out;
}

// One query of the object at `url` with `predicates` (a JSON object, or
// none), printed; returns the status.
int run(const std::string& url, const char* predicates) {
  const std::vector<std::pair<std::string, kz9::Predicate>> given = read_predicates(predicates);
  kz9_readers::RemoteKZ9 reader(url);
  kz9::Predicates preds;
  // Names are fetched once, and only when a key is a name.
  kz9_readers::QueryableArchive::NameCache names;
  for (const auto& [key, predicate] : given) {
    int64_t col = 0;
    try {
      col = reader.resolve_ref(kz9_readers::ColumnRef(key), names);
    } catch (const base::KeyError& e) {
      // In the words `kz9 query` gives a column that names none.
      std::cout.flush();
      std::cerr << "error: " << base::text_literal(e.what()) << "\n";
      return 1;
    }
    preds.emplace_back(col, predicate);
  }
  // Only the rows shown are kept; every match is counted.
  constexpr size_t kShown = 10;
  kz9::QueryResult r = reader.query(preds, std::nullopt, kShown);
  std::cout << "schema: " << base::repr(reader.schema()) << "\n";
  for (size_t i = 0; i < r.rows.size() && i < kShown; ++i) {
    std::cout << "[";
    for (size_t k = 0; k < r.rows[i].size(); ++k) {
      const base::Json v = base::cell_json(r.rows[i][k], reader.empty_is_null());
      std::cout << (k ? ", " : "") << (v.is_null() ? "None" : base::text_literal(v.get<std::string>()));
    }
    std::cout << "]\n";
  }
  const base::Value& fb = r.stats.at("file_bytes");
  // The whole traffic of the run: the head, the column names and the
  // query's blocks.
  std::cout << "... " << r.stats.at("matched").as_int() << " matched; fetched " << base::group_u(reader.http_bytes())
            << " B over " << reader.http_requests() << " range-GETs (file: "
            << (fb.is_int() ? base::group(fb.as_int()) + " B" : std::string("size unknown")) << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage_without_options(argc, argv, 1, USAGE)) return *status;
  // A damaged object (cut short, its head, directory, framing or bodies
  // damaged) is told as every command tells such a file, named by its URL,
  // with status 2, and so is a sound archive no reader queries (as `kz9
  // query` refuses it); a server that misanswers, or an object that
  // changes while it is read, is no damage of the object and ends 1.
  const std::string shown = kz9_readers::redact_url(argv[1]);
  return base::run_program(
      [&] {
        try {
          return run(argv[1], argc > 2 ? argv[2] : nullptr);
        } catch (const kz9_readers::AnswerError&) {
          throw;
        } catch (const base::NotQueryable& e) {
          std::cout.flush();
          std::cerr << "error: " << e.display() << "\n";
          return 2;
        } catch (const base::Error& e) {
          if (!base::is_damage(e)) throw;
          std::cout.flush();
          std::cerr << base::verdict_line(shown, e) << "\n";
          return 2;
        }
      },
      {.lead = "error: "});
}
