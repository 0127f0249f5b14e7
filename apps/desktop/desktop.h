// kz9_desktop: a local web application on 127.0.0.1. One browser page and
// a small JSON API: compress an uploaded file through the proof gate into
// the output directory, turn it into a searchable page, and describe and
// query local or remote queryable archives. An optional access key guards
// the API.
//
// The endpoints work on an upload already streamed into a temporary file
// of their own (the handler does that, after the Host, cross-site, key and
// length checks); each returns an Answer or raises, and the handler turns
// errors into JSON answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "apps/page/page.h"
#include "container/proof_gate.h"
#include "core/json.h"
#include "services/http/request.h"

namespace kz9_http {
class Work;
}

namespace kz9_desktop {

// Largest request body accepted (2 GiB; equal passes).
inline constexpr uint64_t MAX_UPLOAD = 2147483648ull;
// Largest query body: a query is a few hundred bytes; more is refused
// rather than held in memory.
inline constexpr uint64_t MAX_QUERY_BODY = 16u << 20;

inline constexpr const char* GATE_REFUSED = "verification gate refused this file (no output written)";
inline constexpr const char* TOO_LARGE_UPLOAD = "file too large for the desktop uploader";

// The configuration record, filled once before the server starts.
struct Config {
  std::optional<std::string> key;     // the access key; absent or empty: none
  std::optional<std::string> outdir;  // absent or empty: ~/KZ9
  bool dev = true;                    // no key configured
};

// The services the endpoints call; tests swap in their own codecs.
struct Services {
  kz9::CodecFactory factory = kz9::registry_codec_factory();
  kz9_page::BuildEnv page_env = kz9_page::default_env();
  // Tests: called with the upload's name on a compress or page job's
  // thread once its turn has come, before its work begins (a test may
  // hold it there).
  std::function<void(const std::string& name)> job_turn;
};

// An endpoint's answer: the status and the JSON object sent.
struct Answer {
  int status = 200;
  base::Json body;
};

// An upload as the endpoints see it: the temporary file that holds the
// request body, its length, and the file name the client gave.
struct Upload {
  std::string path;
  uint64_t size = 0;
  std::string name;
};

// Equality of a configured key and a presented one whose running time
// depends only on the configured key's length.
bool keys_equal(std::string_view configured, std::string_view presented);

// The access key gate: true in dev mode; with a key, true exactly when the
// first X-KZ9-Key value equals it.
bool _key_ok(const Config& cfg, const kz9_http::Headers& headers);

// The "mode" text of GET /api/mode.
std::string mode_text(const Config& cfg);

// The output directory (configured, else ~/KZ9), created with its parents.
std::string output_dir(const Config& cfg);
// `dir` and `name` joined by one "/".
std::string join_path(const std::string& dir, const std::string& name);

// POST /api/compress: the codec chosen for queries ("log" when the choice
// fails), compressed through the proof gate into <outdir>/<name>.kz9;
// 422 with GATE_REFUSED when the gate refuses.
Answer api_compress(const Config& cfg, const Services& svc, const Upload& upload);

// POST /api/page: the searchable page <outdir>/<name without a final
// ".kz9">.brightfold.html; 422 with GATE_REFUSED when the gate refuses.
// `upload.path` must end in "/" + upload.name (the builder reads the
// extension).
Answer api_page(const Config& cfg, const Services& svc, const Upload& upload);

// GET /api/schema: a remote archive when "url" is given, else the local
// file "path".
Answer api_schema(const std::map<std::string, std::string>& params);

// POST /api/query: at most "limit" rows of the local or remote archive.
// With `work`, what the query holds (the archive read whole, the rows and
// their JSON form) is reserved in its budget before it is held, and the
// scan waits for its place among the queries running at once.
Answer api_query(std::string_view body, kz9_http::Work* work = nullptr);

}  // namespace kz9_desktop
