// The HTTP range reader against nginx and against scripted servers that
// misbehave: every response must hold exactly the requested bytes, or the
// reader fails; redirects, credentials and time-outs are handled safely.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "container/kz9.h"
#include "core/testing/test_http.h"
#include "core/testing/time_limits.h"
#include "core/text.h"
#include "readers/reader_fixtures.h"
#include "readers/remote_reader.h"

namespace kz9_readers {
namespace {

using namespace testing_support;
using test_http::Reply;
using test_http::ScriptServer;

int64_t stat(const base::Stats& s, const std::string& k) { return s.at(k).as_int(); }

// A head window that holds the head of the table below but not the whole
// object, so its blocks are fetched by range (a whole object in the first
// answer serves every block from memory).
constexpr uint64_t BY_RANGE_CHUNK = 1024;

// The container every server here holds: a table of 1,000 rows.
class RemoteFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::TempDir("kz9remote");
    std::filesystem::create_directories(dir->path() + "/www");
    original = new std::string(make_csv(0));
    path = new std::string(dir->path() + "/www/t.kz9");
    write_container("qcolumnar", *original, *path);
    blob = new std::string(base::read_file(*path));
  }
  static void TearDownTestSuite() {
    delete blob;
    delete path;
    delete original;
    delete dir;
  }
  static base::TempDir* dir;
  static std::string* original;
  static std::string* path;
  static std::string* blob;
};
base::TempDir* RemoteFixture::dir = nullptr;
std::string* RemoteFixture::original = nullptr;
std::string* RemoteFixture::path = nullptr;
std::string* RemoteFixture::blob = nullptr;

// "bytes=a-b" of a request head.
std::pair<uint64_t, uint64_t> requested(const std::string& head) {
  size_t p = head.find("Range: bytes=");
  if (p == std::string::npos) return {0, UINT64_MAX};
  uint64_t a = 0, b = 0;
  std::sscanf(head.c_str() + p + 13, "%lu-%lu", &a, &b);
  return {a, b};
}

// A correct 206 for the request, with `mangle` applied to (range header, body).
Reply partial(const std::string& data, const std::string& head,
              const std::function<void(std::string&, std::string&)>& mangle = nullptr) {
  auto [a, b] = requested(head);
  if (a >= data.size()) return {ScriptServer::response("416 Range Not Satisfiable", {}, "")};
  b = std::min<uint64_t>(b, data.size() - 1);
  std::string cr = "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(data.size());
  std::string body = data.substr(a, b - a + 1);
  if (mangle) mangle(cr, body);
  return {ScriptServer::response("206 Partial Content", {cr.empty() ? "X-None: 1" : "Content-Range: " + cr}, body)};
}

TEST_F(RemoteFixture, MisbehavingServersFailInsteadOfMisreading) {
  const std::string& data = *blob;
  struct Case {
    std::string name;
    ScriptServer::Handler handler;
    std::string kind;     // error kind
    std::string text;     // part of the message
    bool at_query;        // the head is fine; the first block fetch fails
  };
  const std::vector<Case> cases = {
      // Identity is asked for: a coded body is no span of the object,
      // whatever its length.
      {"gzip-coded range",
       [&](const std::string& h) {
         Reply r = partial(data, h);
         r.bytes.insert(r.bytes.find("\r\n") + 2, "Content-Encoding: gzip\r\n");
         return r;
       },
       "KZ9Error", "answer in the gzip coding (Content-Encoding: gzip), not the object's bytes as asked", false},
      {"range shifted by one",
       [&](const std::string& h) {
         return partial(data, h, [](std::string& cr, std::string&) { cr[6] = '1'; });
       },
       "KZ9Error", "does not answer bytes=0-1023", false},
      {"short body with a matching length",
       [&](const std::string& h) { return partial(data, h, [](std::string&, std::string& b) { b.resize(b.size() - 10); }); },
       "KZ9Error", "body of", false},
      {"no Content-Range", [&](const std::string& h) { return partial(data, h, [](std::string& cr, std::string&) { cr.clear(); }); },
       "KZ9Error", "without a valid Content-Range", false},
      {"connection closed early",
       [&](const std::string& h) {
         Reply r = partial(data, h);
         r.bytes.resize(r.bytes.size() - 100);
         return r;
       },
       "OSError", "", false},
      {"stalls", [&](const std::string&) { return Reply{"HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\nKZ9", true}; },
       "TimeoutError", "timed out", false},
      {"404", [&](const std::string&) { return Reply{ScriptServer::response("404 Not Found", {}, "gone")}; }, "OSError",
       "HTTP status 404", false},
      {"empty object", [&](const std::string&) { return Reply{ScriptServer::response("200 OK", {}, "")}; }, "KZ9Error",
       "it is empty", false},
  };
  HttpOptions quick;
  quick.read_timeout = 1;
  quick.connect_timeout = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.handler);
    try {
      RemoteKZ9 r(server.url("/t.kz9"), {}, BY_RANGE_CHUNK, quick);
      EXPECT_TRUE(c.at_query) << "head accepted";
      r.query({{0, kz9::Predicate::range(500, 510)}});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(RemoteFixture, RedirectsKeepAuthorizationOnlyWithinTheOrigin) {
  ScriptServer other([&](const std::string& h) { return partial(*blob, h); });
  const std::string away = other.url("/t.kz9");
  ScriptServer server([&](const std::string& h) {
    if (h.rfind("GET /same", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: /t.kz9"}, "")};
    if (h.rfind("GET /away", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: " + away}, "")};
    if (h.rfind("GET /ftp", 0) == 0)
      return Reply{ScriptServer::response("302 Found", {"Location: ftp://127.0.0.1/t.kz9"}, "")};
    if (h.rfind("GET /file", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: file:///etc/passwd"}, "")};
    return partial(*blob, h);
  });
  const HttpHeaders auth = {{"Authorization", "Bearer t0ken"}, {"range", "bytes=9-9"}, {"X-Trace", "7"}};

  RemoteKZ9 same(server.url("/same"), auth);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& h : reqs) {
    EXPECT_NE(h.find("Authorization: Bearer t0ken"), std::string::npos) << h;
    EXPECT_NE(h.find("Range: bytes=0-65535"), std::string::npos) << h;  // the caller's Range replaced
    EXPECT_EQ(h.find("bytes=9-9"), std::string::npos) << h;
  }

  // Rows far past the head window: their blocks come by range too.
  RemoteKZ9 moved(server.url("/away"), auth, BY_RANGE_CHUNK);
  kz9::QueryResult q = moved.query({{0, kz9::Predicate::range(900, 910)}});
  EXPECT_EQ(q.rows.size(), 11u);
  auto got = other.requests();
  EXPECT_GT(stat(q.stats, "http_requests"), 0);
  ASSERT_EQ(got.size(), moved.http_requests());
  for (const auto& h : got) {
    EXPECT_EQ(h.find("Authorization"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Trace: 7"), std::string::npos) << h;
  }

  for (const char* p : {"/ftp", "/file"}) {
    try {
      RemoteKZ9 r(server.url(p));
      ADD_FAILURE() << p;
    } catch (const base::OSError& e) {
      EXPECT_NE(std::string(e.what()).find("not http or https"), std::string::npos) << e.what();
    }
  }
}

TEST_F(RemoteFixture, MessagesNeverShowCredentialsOrQueries) {
  ScriptServer server([](const std::string&) { return Reply{ScriptServer::response("403 Forbidden", {}, "no")}; });
  std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) +
                    "/t.kz9?X-Amz-Signature=abcdef&token=zzz#frag";
  try {
    RemoteKZ9 r(url);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("HTTP status 403"), std::string::npos) << m;
    for (const char* hidden : {"alice", "s3cret", "Signature", "abcdef", "token", "zzz", "frag"})
      EXPECT_EQ(m.find(hidden), std::string::npos) << m;
  }
  EXPECT_THROW(RemoteKZ9("file:///etc/passwd"), base::OSError);
  EXPECT_THROW(RemoteKZ9("gopher://127.0.0.1/x"), base::OSError);
}

// Every damaged or cut head fails with one of the system's errors.
TEST_F(RemoteFixture, DamagedHeadsFailCleanly) {
  std::mutex mu;
  std::string served;
  ScriptServer server([&](const std::string& h) {
    std::lock_guard<std::mutex> lock(mu);
    return partial(served, h);
  });
  const uint64_t head = RemoteKZ9([&] {
    std::lock_guard<std::mutex> lock(mu);
    served = *blob;
    return server.url("/t.kz9");
  }()).blocks_abs();
  int refused = 0;
  for (uint64_t pos = 4; pos < head; ++pos) {
    for (int variant = 0; variant < 3; ++variant) {
      {
        std::lock_guard<std::mutex> lock(mu);
        served = variant == 2 ? blob->substr(0, pos) : *blob;
        if (variant == 0) served[pos] = static_cast<char>(served[pos] ^ 0xff);
        if (variant == 1) served[pos] = '\x7f';
      }
      try {
        RemoteKZ9 r(server.url("/t.kz9"), {}, 64);
        r.query({{0, kz9::Predicate::range(10, 20)}});
      } catch (const base::Error&) {
        ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "position " << pos << " variant " << variant << ": " << e.what();
      }
    }
  }
  EXPECT_GT(refused, 0);
}

// TLS peers are verified: a self-signed server is refused.
TEST_F(RemoteFixture, SelfSignedCertificateIsRefused) {
  base::TempDir d("kz9tls");
  const std::string cert = d.path() + "/cert.pem", key = d.path() + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                    "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  test_http::Nginx tls(d.path(), dir->path() + "/www", "", cert, key);
  if (!tls.up()) GTEST_SKIP() << "nginx did not start";
  try {
    RemoteKZ9 r(tls.url("/t.kz9"));
    ADD_FAILURE() << "self-signed certificate accepted";
  } catch (const base::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("https://127.0.0.1:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

// Heads built by hand: what the head parse refuses, and what it costs.
class RemoteHeads : public RemoteFixture {
 protected:
  void SetUp() override {
    www = dir->path() + "/www";
    nginx = std::make_unique<test_http::Nginx>(dir->path(), www);
    if (!nginx->up()) GTEST_SKIP() << "nginx did not start";
  }
  std::string put(const std::string& name, const std::string& bytes) {
    base::write_file(www + "/" + name, bytes);
    return nginx->url("/" + name);
  }
  std::string www;
  std::unique_ptr<test_http::Nginx> nginx;
};

std::string container(int id, const base::StreamSet& streams) {
  return std::string(kz9::MAGIC) + static_cast<char>(id) + kz9::pack(streams, 0, kz9::B_STORED).blob;
}

TEST_F(RemoteHeads, RefusedHeads) {
  KZ9Reader mem(*path);
  base::StreamSet no_index;
  no_index.set("meta", mem.streams().at("meta"));
  no_index.set("blocks", "");
  // A sound directory of more streams than a queryable head declares
  // (each a name its codec writes).
  const char* names[] = {"meta", "verbatim", "cr", "ends", "index", "bloom", "blocks"};
  std::string count65 = std::string(kz9::MAGIC) + '\x07' + kz9::stream_count_head(65);
  for (int i = 0; i < 65; ++i) count65 += kz9::record_head(names[i % 7], kz9::B_STORED, "");
  // The head with one bit of each checked part flipped: meta's body, and
  // the backend byte of its record.
  base::StreamSet checked;
  checked.set("meta", mem.streams().at("meta"));
  checked.set("index", mem.streams().at("index"));
  checked.set("blocks", "");
  const std::string good = container(7, checked);
  const size_t meta_record = 5 + kz9::stream_count_head(2).size();
  const size_t meta_body = meta_record + kz9::record_head("meta", kz9::B_STORED, checked.at("meta")).size();
  std::string meta_flipped = good, backend_flipped = good;
  meta_flipped[meta_body] = static_cast<char>(meta_flipped[meta_body] ^ 1);
  backend_flipped[meta_record + 5] = static_cast<char>(backend_flipped[meta_record + 5] ^ 2);
  struct Case {
    std::string name, bytes, kind, text;
  };
  const std::vector<Case> cases = {
      {"text file", "hello, world\n", "KZ9Error", "not a KZ-9 file"},
      {"ssh id over a table's streams", container(0, no_index), "KZ9Error", "its streams are not those of codec ssh"},
      // The raw form's id before a stream count of 2, read as its backend
      // id: a stored payload, which has no end of its own to check.
      {"raw fallback", container(255, no_index), "NotQueryable",
       "' is not a queryable KZ-9 file (it is stored in its raw form); re-compress with `kz9 compress qcolumnar ... "
       "--keep-queryable` (CSV)"},
      {"65 streams", count65, "KZ9Error", "bad stream count"},
      {"meta flipped", meta_flipped, "KZ9Error", "corrupt stream 'meta': checksum mismatch"},
      {"meta's backend byte flipped", backend_flipped, "KZ9Error",
       "corrupt stream directory (record 1 of 3): checksum mismatch"},
      {"no index", container(7, no_index), "KZ9Error", "not a queryable container (missing meta/index/blocks)"},
      {"cut before the blocks payload", blob->substr(0, RemoteKZ9(put("t.kz9", *blob)).blocks_abs() - 20), "KZ9Error",
       "it ends inside its streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = put("h.kz9", c.bytes);
    try {
      RemoteKZ9 r(url);
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(RemoteHeads, SmallChunksCostOneRequestPerChunk) {
  std::string url = put("t.kz9", *blob);
  RemoteKZ9 whole(url);
  RemoteKZ9 chunked(url, {}, 64);
  // The head is every byte before the blocks payload; each fetch of at
  // least 64 bytes continues where the last ended.
  EXPECT_EQ(whole.blocks_abs(), chunked.blocks_abs());
  EXPECT_GT(chunked.http_requests(), 1u);
  EXPECT_LE(chunked.http_requests(), (whole.blocks_abs() + 63) / 64 + 1);
  EXPECT_GE(chunked.http_bytes(), whole.blocks_abs());
  kz9::QueryResult a = whole.query({{3, kz9::Predicate::eq("4")}}, std::vector<int64_t>{0});
  kz9::QueryResult b = chunked.query({{3, kz9::Predicate::eq("4")}}, std::vector<int64_t>{0});
  EXPECT_EQ(a.rows, b.rows);
  // The whole object came with the first window: its blocks cost nothing.
  EXPECT_EQ(whole.http_requests(), 1u);
  EXPECT_EQ(stat(a.stats, "http_bytes_fetched"), 0);
  // Small windows: the blocks' bytes the head's last window brought are
  // not fetched again.
  EXPECT_GT(stat(b.stats, "http_bytes_fetched"), 0);
  EXPECT_LE(stat(b.stats, "http_bytes_fetched"), stat(b.stats, "bytes_read"));
  EXPECT_LE(chunked.http_bytes(), blob->size());
}

// An object cut inside its blocks is refused when it is opened, in the
// words every command gives a file cut there, before any block is asked
// for (a query would otherwise answer from the blocks still there).
TEST_F(RemoteHeads, ObjectCutInsideTheBlocksIsRefusedWhenOpened) {
  KZ9Reader mem(*path);
  const auto& e = mem.entries();
  const uint64_t ncols = mem.meta().ncols;
  // Cut inside the last row group's first block.
  RemoteKZ9 full(put("t.kz9", *blob));
  uint64_t last = mem.meta().nrg - 1;
  uint64_t cut = full.blocks_abs() + e[last * ncols].off + 3;
  try {
    RemoteKZ9 r(put("cut.kz9", blob->substr(0, cut)));
    ADD_FAILURE() << "a cut object was opened";
  } catch (const base::CutShort& err) {
    EXPECT_EQ(std::string(err.what()), "it ends inside its streams");
  }
}

struct Outcome {
  int status;
  std::string out, err;
};
Outcome run(const std::string& args, const std::string& dir) {
  std::string cmd = "'" + std::string(KZ9_BIN_DIR) + "/kz9remote' " + args + " >'" + dir + "/o' 2>'" + dir + "/e'";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/o"), base::read_file(dir + "/e")};
}

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

Outcome run_remote(const std::vector<std::string>& args, const std::string& dir) {
  std::string cmd = "TMPDIR='" + dir + "' '" + std::string(KZ9_BIN_DIR) + "/kz9remote'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >'" + dir + "/o' 2>'" + dir + "/e'";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/o"), base::read_file(dir + "/e")};
}

// Runs `kz9 ARGS` with a TMPDIR of its own.
Outcome run_kz9(const std::vector<std::string>& args, const std::string& dir) {
  std::string cmd = "TMPDIR='" + dir + "' '" + std::string(KZ9_BIN_DIR) + "/kz9'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >'" + dir + "/o' 2>'" + dir + "/e'";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/o"), base::read_file(dir + "/e")};
}

// The lines nginx logged for the requests made since the last call (the
// first `seen` lines of `log` were taken before): nginx logs a request
// once it is done, and a mark requested now is logged after every request
// made before it.
std::vector<std::string> logged_since(const test_http::Nginx& nginx, const std::string& log, size_t& seen) {
  static int marks = 0;
  const std::string mark = "/mark-" + std::to_string(marks++);
  base::HttpRequest get;
  get.url = nginx.url(mark);
  base::http_request(get);
  const auto until = std::chrono::steady_clock::now() + base::scaled(std::chrono::seconds(30));
  std::vector<std::string> lines;
  for (;;) {
    lines = lines_of(base::read_file(log));
    if (!lines.empty() && lines.back().find(mark) != std::string::npos) break;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the mark never reached the log";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size() - 1)),
                               lines.end() - 1);
  seen = lines.size();
  return out;
}

TEST_F(RemoteHeads, CommandLine) {
  std::string url = put("t.kz9", *blob);
  base::TempDir out;
  Outcome none = run("", out.path());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("RFC 7233"), std::string::npos);

  RemoteKZ9 r(url);
  kz9::QueryResult q = r.query({{0, kz9::Predicate::range(10, 20)}});
  Outcome ok = run("'" + url + "' '{\"0\": [10, 20]}'", out.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  std::string expect = "schema: " + base::repr(r.schema()) + "\n";
  // Each row shows its values: a quoted cell without its quotes.
  for (size_t i = 0; i < 10; ++i) {
    const auto& row = q.rows[i];
    expect += "['" + row[0] + "', '" + base::csv_unquote(row[1]) + "', '" + row[2] + "', '" + row[3] + "']\n";
  }
  // The traffic line counts the whole run, head included.
  expect += "... 11 matched; fetched " + base::group_u(r.http_bytes()) + " B over " +
            std::to_string(r.http_requests()) + " range-GETs (file: " + base::group(static_cast<int64_t>(blob->size())) + " B)\n";
  EXPECT_EQ(ok.out, expect);

  // A key names a column by index, by name or as c<index>.
  for (const char* key : {"0", "id", "c0"}) {
    Outcome named = run("'" + url + "' '{\"" + std::string(key) + "\": [10, 20]}'", out.path());
    EXPECT_EQ(named.status, 0) << key << ": " << named.err;
    EXPECT_EQ(named.out, expect) << key;
  }
  // Keys naming one column two ways: both conditions hold.
  Outcome both = run("'" + url + "' '{\"id\": [10, null], \"c0\": [null, 20], \"0\": [5, 25]}'", out.path());
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, expect);
  // null or an empty object asks nothing: every row answers.
  const std::string every = "... " + std::to_string(r.query({}).stats.at("matched").as_int()) + " matched;";
  for (const char* none : {"null", "{}"}) {
    Outcome all = run("'" + url + "' '" + none + "'", out.path());
    EXPECT_EQ(all.status, 0) << none << ": " << all.err;
    EXPECT_NE(all.out.find(every), std::string::npos) << none << ": " << all.out;
  }
  for (const char* bad : {"'{\"x\": [1, 2]}'", "'{\"0\": 5}'", "'[1]'", "'{'"}) {
    Outcome b = run("'" + url + "' " + bad, out.path());
    EXPECT_EQ(b.status, 1) << bad;
  }
}


// A column that names none, and predicates that are no JSON object: the
// words of the local query (status 1 stays the remote command's), before
// any request where the text alone is wrong; a URL the client cannot
// fetch and an answer it cannot use say what is wrong with them.
TEST_F(RemoteHeads, ErrorsSpeakAsTheLocalQuery) {
  const std::string url = put("t.kz9", *blob);
  base::TempDir out;
  const Outcome local = run_kz9({"query", *path, "--where", "nosuch:1:2"}, out.path());
  EXPECT_EQ(local.status, 2) << local.err;
  EXPECT_EQ(local.err, "error: \"unknown column/field 'nosuch'; available: ['id', 'name', 'price', 'qty']\"\n");
  const Outcome remote = run_remote({url, "{\"nosuch\": [1, 2]}"}, out.path());
  EXPECT_EQ(remote.status, 1);
  EXPECT_EQ(remote.out, "");
  EXPECT_EQ(remote.err, local.err);

  ScriptServer counted([&](const std::string& h) { return partial(*blob, h); });
  struct Case {
    std::string url, predicates, err;
  };
  const std::vector<Case> cases = {
      {counted.url("/t.kz9"), "nope",
       "error: PREDICATES must be a JSON object, such as '{\"0\": [10, 20]}'; the text given is no JSON "
       "(Expecting value: line 1 column 1 (char 0))\n"},
      {counted.url("/t.kz9"), "[1]", "error: PREDICATES must be a JSON object\n"},
      {counted.url("/a b.kz9"), "{}", "error: " + counted.url("/a b.kz9") + ": a URL cannot hold a space; write it as %20\n"},
      {"ftp://127.0.0.1/t.kz9", "{}", "error: ftp://127.0.0.1/t.kz9: only http and https URLs are fetched\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.predicates);
    const Outcome o = run_remote({c.url, c.predicates}, out.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(counted.requests().size(), 0u) << "a request was made for a text that is wrong alone";

  ScriptServer coded([&](const std::string& h) {
    Reply r = partial(*blob, h);
    r.bytes.insert(r.bytes.find("\r\n") + 2, "Content-Encoding: gzip\r\n");
    return r;
  });
  const Outcome o = run_remote({coded.url("/t.kz9"), "{}"}, out.path());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: " + coded.url("/t.kz9") +
                       ": the server sent its answer in the gzip coding (Content-Encoding: gzip), not the object's "
                       "bytes as asked\n");
}

// A sound archive of a form no reader queries is refused in the words of
// the local query: a framed --stream archive and a bundle from their head
// and last bytes, two requests at most, not one for each frame or entry;
// a whole one of another codec by its framing check. A cut one gets the
// verdict the local commands give it.
TEST_F(RemoteHeads, ArchivesNoReaderQueriesAreRefusedFromTheirEnds) {
  const std::string work = dir->path() + "/ends";
  const std::string www2 = work + "/www";
  std::filesystem::create_directories(www2);
  base::TempDir tmp;
  std::string log_text;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 40000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    log_text += "2026-03-0" + std::to_string(1 + i % 9) + " 10:" + std::to_string(10 + i % 50) + ":00 host app[" +
                std::to_string(100 + i % 7) + "]: request " + std::to_string(x % 1000003) + " served in " +
                std::to_string(x % 300) + " ms\n";
  }
  base::write_file(tmp.path() + "/app.log", log_text);
  std::vector<std::string> bundle_args = {"bundle", www2 + "/bundle.kz9"};
  for (int f = 0; f < 40; ++f) {
    const std::string name = tmp.path() + "/part" + std::to_string(f) + ".log";
    base::write_file(name, log_text.substr(static_cast<size_t>(f) * 40000, 40000));
    bundle_args.push_back(name);
  }
  ASSERT_EQ(run_kz9({"compress", "log", tmp.path() + "/app.log", www2 + "/stream.kz9", "--stream", "--chunk-lines",
                     "500"},
                    tmp.path())
                .status,
            0);
  ASSERT_EQ(run_kz9({"compress", "log", tmp.path() + "/app.log", www2 + "/whole.kz9"}, tmp.path()).status, 0);
  ASSERT_EQ(run_kz9(bundle_args, tmp.path()).status, 0);
  for (const char* name : {"stream", "whole", "bundle"}) {
    const std::string bytes = base::read_file(www2 + "/" + name + ".kz9");
    ASSERT_GT(bytes.size(), 2 * HEADER_CHUNK) << name << ": the head window would hold it whole";
    base::write_file(www2 + "/" + name + "-cut.kz9", bytes.substr(0, bytes.size() / 2));
  }
  const std::string log = work + "/access.log";
  test_http::Nginx logged(work, www2, "    access_log " + log + " ranges;\n");
  if (!logged.up()) GTEST_SKIP() << "nginx did not start";
  size_t seen = 0;
  for (const char* name : {"stream", "whole", "bundle", "stream-cut", "whole-cut", "bundle-cut"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(name) + ".kz9";
    const Outcome o = run_remote({logged.url("/" + file), "{\"0\": [1, 2]}"}, tmp.path());
    const std::vector<std::string> requests = logged_since(logged, log, seen);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    if (std::string(name).find("-cut") == std::string::npos) {
      EXPECT_EQ(o.err, "error: '" + logged.url("/" + file) +
                           "' is not a queryable KZ-9 file; re-compress with `kz9 compress qcolumnar ...` (CSV) or "
                           "`kz9 compress qjson ...` (NDJSON)\n");
      if (std::string(name) != "whole") {
        EXPECT_LE(requests.size(), 2u);
      }
      continue;
    }
    // The verdict `kz9 query` gives the same bytes.
    const Outcome local = run_kz9({"query", www2 + "/" + file, "--where", "0:1:2"}, tmp.path());
    EXPECT_EQ(local.status, 2);
    const size_t says = local.err.find("' is cut short: ");
    ASSERT_NE(says, std::string::npos) << local.err;
    EXPECT_EQ(o.err, "error: '" + logged.url("/" + file) + local.err.substr(says)) << local.err;
  }
}

// ---- one version per read, and the whole traffic -------------------------

// A table of noisy codes, too large for the first head window: its blocks
// come by range. With `bump_row`, that row's quantity is one more.
std::string noisy_csv(int n, int bump_row = -1) {
  std::string s = "id,code,price,qty\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char code[16];
    std::snprintf(code, sizeof code, "%010llx", static_cast<unsigned long long>(x & 0xffffffffffull));
    int qty = (i * 7) % 10;
    if (i == bump_row) qty = (qty + 1) % 10;
    s += std::to_string(i) + "," + code + "," + std::to_string(i % 40) + ".25," + std::to_string(qty) + "\n";
  }
  return s;
}

// Ids from `lo` to `hi` in a noisy table, counted the plain way.
int64_t ids_between(const std::string& csv, int64_t lo, int64_t hi) {
  int64_t n = 0;
  for (const std::string& line : lines_of(csv)) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const int64_t id = std::stoll(line.substr(0, line.find(',')));
    n += id >= lo && id <= hi;
  }
  return n;
}

class RemoteVersions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::TempDir("kz9versions");
    original = new std::string(noisy_csv(kRows));
    a = new std::string(compressed(*original, "a"));
    // The same table with one cell changed and an archive of the same size:
    // only its validators tell it apart.
    b = new std::string();
    for (int row = kRows - 1; row > kRows - 200 && b->size() != a->size(); --row)
      *b = compressed(noisy_csv(kRows, row), "b");
    longer = new std::string(compressed(noisy_csv(kRows + 40), "c"));
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete longer;
    delete original;
    delete dir;
  }
  static std::string compressed(const std::string& text, const std::string& name) {
    const std::string path = dir->path() + "/" + name + ".kz9";
    write_container("qcolumnar", text, path, 400);
    return base::read_file(path);
  }
  static constexpr int kRows = 20000;
  static base::TempDir* dir;
  static std::string* original;
  static std::string* a;       // the archive first served
  static std::string* b;       // one cell changed, same size
  static std::string* longer;  // another size
};
base::TempDir* RemoteVersions::dir = nullptr;
std::string* RemoteVersions::original = nullptr;
std::string* RemoteVersions::a = nullptr;
std::string* RemoteVersions::b = nullptr;
std::string* RemoteVersions::longer = nullptr;

// A server whose object is replaced after its first answer: a query of
// kz9remote then ends with status 1 and no rows, never with an answer
// mixing the two versions; a read of one version answers as the table.
TEST_F(RemoteVersions, AnObjectReplacedDuringTheReadEndsTheQuery) {
  ASSERT_GT(a->size(), 2 * HEADER_CHUNK);
  ASSERT_EQ(a->size(), b->size()) << "no variant of the same size";
  ASSERT_NE(*a, *b);
  const uint64_t blocks_abs = [&] {
    test_http::ScriptServer once([&](const std::string& h) { return partial(*a, h); });
    return RemoteKZ9(once.url("/t.kz9")).blocks_abs();
  }();
  const int64_t lo = kRows - 30, hi = kRows - 20;
  // The object cut where the blocks of the row group holding `lo` begin.
  KZ9Reader mem(dir->path() + "/a.kz9");
  const uint64_t ncols = mem.meta().ncols;
  uint64_t group = 0;
  while (group < mem.meta().nrg && std::get<int64_t>(mem.entries()[group * ncols].zmax) < lo) ++group;
  uint64_t first_lost = mem.blocks_len();
  for (size_t i = group * ncols; i < mem.entries().size(); ++i) first_lost = std::min(first_lost, mem.entries()[i].off);
  const std::string cut = a->substr(0, blocks_abs + first_lost);

  struct Validators {
    std::string etag, last_modified;  // "" when not sent
  };
  struct Case {
    std::string name;
    const std::string* later;    // what every answer after the first serves
    Validators first, then;      // the validators of the first and the later answers
    bool honours_if_match;       // a later If-Match that fails gets 412
    std::string key;             // the predicate's column
    std::string error;           // part of the message; "" for an answer
  };
  const Validators none;
  const std::vector<Case> cases = {
      {"one version throughout", a, {"\"a1\"", "Mon, 07 Dec 2026 10:00:00 GMT"},
       {"\"a1\"", "Mon, 07 Dec 2026 10:00:00 GMT"}, true, "id", ""},
      {"strong ETag, If-Match honoured", b, {"\"a1\"", ""}, {"\"b2\"", ""}, true, "id",
       "the object changed during the read (status 412 to If-Match)"},
      {"strong ETag, If-Match ignored", b, {"\"a1\"", ""}, {"\"b2\"", ""}, false, "0",
       "the object changed during the read (its ETag differs)"},
      {"weak ETag", b, {"W/\"a1\"", ""}, {"W/\"b2\"", ""}, false, "0",
       "the object changed during the read (its ETag differs)"},
      {"Last-Modified only", b, {"", "Mon, 07 Dec 2026 10:00:00 GMT"}, {"", "Mon, 07 Dec 2026 10:00:09 GMT"},
       false, "id", "the object changed during the read (its Last-Modified date differs)"},
      // A validator the first answer had and a later one lacks: that
      // answer may come from any version, here a changed one of the same
      // size from a server that ignores If-Match.
      {"ETag, then none", b, {"\"a1\"", ""}, none, false, "0",
       "the object changed during the read (a later answer has no ETag)"},
      {"ETag, then Last-Modified only", b, {"\"a1\"", ""}, {"", "Mon, 07 Dec 2026 10:00:00 GMT"}, false, "id",
       "the object changed during the read (a later answer has no ETag)"},
      {"Last-Modified, then none", b, {"", "Mon, 07 Dec 2026 10:00:00 GMT"}, none, false, "0",
       "the object changed during the read (a later answer has no Last-Modified date)"},
      {"no validator, another size", longer, none, none, false, "0",
       "the object changed during the read (it was " + std::to_string(a->size()) + " bytes, now " +
           std::to_string(longer->size()) + ")"},
      {"cut short since the head was read", &cut, none, none, false, "0",
       "the object changed during the read (it was " + std::to_string(a->size()) + " bytes, now fewer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    int answered = 0;
    test_http::ScriptServer server([&](const std::string& h) {
      std::lock_guard<std::mutex> lock(mu);
      const bool first = answered++ == 0;
      const Validators& v = first ? c.first : c.then;
      std::vector<std::string> fields;
      if (!v.etag.empty()) fields.push_back("ETag: " + v.etag);
      if (!v.last_modified.empty()) fields.push_back("Last-Modified: " + v.last_modified);
      const size_t im = h.find("If-Match: ");
      if (!first && c.honours_if_match && im != std::string::npos &&
          h.compare(im + 10, v.etag.size(), v.etag) != 0)
        return Reply{ScriptServer::response("412 Precondition Failed", fields, "")};
      const std::string& data = first ? *a : *c.later;
      Reply r = partial(data, h);
      const size_t end = r.bytes.find("\r\n");
      for (const std::string& f : fields) r.bytes.insert(end + 2, f + "\r\n");
      return r;
    });
    base::TempDir out;
    const std::string where = "{\"" + c.key + "\": [" + std::to_string(lo) + ", " + std::to_string(hi) + "]}";
    Outcome o = run_remote({server.url("/t.kz9"), where}, out.path());
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.out.find("... " + std::to_string(ids_between(*original, lo, hi)) + " matched;"), std::string::npos)
          << o.out;
    } else {
      EXPECT_EQ(o.status, 1) << o.out;
      EXPECT_EQ(o.out, "") << "an answer was printed";
      EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("HTTP status"), std::string::npos) << o.err;
    }
    // After the first request, a strong ETag goes with every request.
    const std::vector<std::string> heads = server.requests();
    ASSERT_GT(heads.size(), 1u);
    for (size_t i = 0; i < heads.size(); ++i) {
      const bool strong = c.first.etag.rfind('"', 0) == 0;
      EXPECT_EQ(heads[i].find("If-Match: " + c.first.etag + "\r\n") != std::string::npos, i > 0 && strong)
          << heads[i];
    }
  }
}

// The traffic line of kz9remote against nginx's own log of the ranges it
// was asked and the bytes it sent: every fetch counts, head and column
// names included; no byte is asked twice in one run (the blocks the head's
// window holds are cut from it, the first row group's blocks read for the
// names serve the query), so a run never fetches more than the archive;
// an archive that fits the first window costs one plain download.
TEST_F(RemoteVersions, EachByteIsFetchedOnceAndTheTrafficLineIsWhatTheServerSent) {
  const std::string www = dir->path() + "/www";
  std::filesystem::create_directories(www);
  base::write_file(www + "/large.kz9", *a);
  // The same table in two row groups: the first group's first blocks lie
  // inside the head's window.
  write_container("qcolumnar", *original, www + "/two.kz9", 16384);
  const std::string small = make_csv(0);
  write_container("qcolumnar", small, www + "/small.kz9");
  const std::string log = dir->path() + "/access.log";
  test_http::Nginx nginx(dir->path(), www, "    access_log " + log + " ranges;\n");
  if (!nginx.up()) GTEST_SKIP() << "nginx did not start";

  // A code of the noisy table, and how many rows hold it, counted the
  // plain way.
  const std::vector<std::string> rows = lines_of(*original);
  const std::string code = rows.at(12345).substr(rows[12345].find(',') + 1, 10);
  const int64_t with_code = std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
    return row.find("," + code + ",") != std::string::npos;
  });
  struct Case {
    std::string file, where;
    int64_t matched;    // counted the plain way
    bool one_download;  // the whole archive in one request
    bool every_group;   // the query reads every row group
  };
  const std::vector<Case> cases = {
      {"large.kz9", "{\"id\": [19000, 19100]}", ids_between(*original, 19000, 19100), false, false},
      {"large.kz9", "{\"0\": [5, 9], \"qty\": [\"=\", \"3\"]}", 1, false, false},
      {"two.kz9", "{\"0\": [5, 8]}", 4, false, false},
      {"two.kz9", "{\"code\": [\"=\", \"" + code + "\"]}", with_code, false, true},
      {"large.kz9", "{\"code\": [\"=\", \"" + code + "\"]}", with_code, false, true},
      {"small.kz9", "{\"id\": [10, 20]}", 11, true, false},
  };
  const std::regex line_re("\"GET (\\S+) HTTP/[0-9.]+\" ([0-9]+) ([0-9]+) \"bytes=([0-9]+)-([0-9]+)\"");
  const std::regex summary_re("\\.\\.\\. ([0-9]+) matched; fetched ([0-9,]+) B over ([0-9]+) range-GETs");
  size_t seen = 0;  // log lines of earlier cases
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.where);
    base::TempDir out;
    Outcome o = run_remote({nginx.url("/" + c.file), c.where}, out.path());
    ASSERT_EQ(o.status, 0) << o.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, summary_re)) << o.out;
    EXPECT_EQ(std::stoll(m[1]), c.matched);
    std::string grouped = m[2];
    grouped.erase(std::remove(grouped.begin(), grouped.end(), ','), grouped.end());
    const uint64_t bytes = std::stoull(grouped), requests = std::stoull(m[3]);

    const std::vector<std::string> lines = logged_since(nginx, log, seen);
    const uint64_t size = std::filesystem::file_size(www + "/" + c.file);
    uint64_t sent = 0, served = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first, last] as asked
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch l;
      ASSERT_TRUE(std::regex_search(lines[i], l, line_re)) << lines[i];
      EXPECT_EQ(l[1].str(), "/" + c.file);
      EXPECT_EQ(l[2].str(), "206");
      // Only the first request, before the size is known, may reach past
      // the end.
      const uint64_t first = std::stoull(l[4]), asked_last = std::stoull(l[5]);
      if (i > 0) {
        EXPECT_LT(asked_last, size) << lines[i] << ": asked past the end";
      }
      const uint64_t last = std::min(asked_last, size - 1);
      EXPECT_EQ(std::stoull(l[3]), last - first + 1) << lines[i];
      ranges.emplace_back(first, last);
      sent += std::stoull(l[3]);
      ++served;
    }
    EXPECT_EQ(bytes, sent);
    EXPECT_EQ(requests, served);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      EXPECT_GT(ranges[i].first, ranges[i - 1].second)
          << "bytes " << ranges[i].first << "-" << std::min(ranges[i].second, ranges[i - 1].second) << " asked twice";
    EXPECT_LE(bytes, size);
    if (c.one_download) {
      EXPECT_EQ(requests, 1u);
      EXPECT_EQ(bytes, size);
    } else if (!c.every_group) {
      EXPECT_GE(requests, 2u);
      EXPECT_LT(bytes, size);
    } else {
      // Every block but those of untouched columns (none here): nearly
      // the whole archive, once.
      EXPECT_GT(bytes, size * 9 / 10);
    }
  }
}


// A server that ignores Range (nginx with max_ranges 0) answers every range
// with the whole object, and servers of our own state no size ("bytes
// 0-65535/*") or start sending the whole object midway: the reader reads
// such an answer whole, or learns the size from the object's last bytes,
// so the framing check has seen the object's end before a row is
// answered. A cut archive ends 2, never 0; a sound one answers as the
// table does, and the traffic line is what the server sent.
TEST_F(RemoteVersions, ServersThatIgnoreRangeOrStateNoSizeNeverAnswerFromPartOfTheObject) {
  const std::string www = dir->path() + "/whole";
  std::filesystem::create_directories(www);
  const std::string small_table = noisy_csv(300);
  const std::string small = compressed(small_table, "small");
  ASSERT_LT(small.size(), HEADER_CHUNK);
  ASSERT_GT(a->size(), 2 * HEADER_CHUNK);
  struct Archive {
    std::string file, bytes;
    const std::string* table;
    int64_t lo, hi;  // the query: ids from lo to hi
    bool cut;
  };
  // The cut ones are asked for rows whose blocks are still there.
  const std::vector<Archive> archives = {
      {"large.kz9", *a, original, kRows - 500, kRows - 400, false},
      {"large-cut.kz9", a->substr(0, 100000), original, 10, 20, true},
      {"small.kz9", small, &small_table, 100, 120, false},
      {"small-cut.kz9", small.substr(0, small.size() - 50), &small_table, 100, 120, true},
  };
  for (const Archive& x : archives) base::write_file(www + "/" + x.file, x.bytes);

  // Servers of our own, each over the archive its request names.
  enum class Manner { kNoSize, kNoSizeNoTail, kRangesThenWhole };
  struct Sent {
    std::mutex mu;
    uint64_t bytes = 0, requests = 0;
  };
  auto script = [all = &archives](Manner manner, Sent* counter) {
    return [all, counter, manner](const std::string& h) {
      Sent& sent = *counter;
      const std::string name = h.substr(4, h.find(' ', 4) - 4);
      const Archive* x = nullptr;
      for (const Archive& y : *all)
        if ("/" + y.file == name) x = &y;
      if (!x) return Reply{ScriptServer::response("404 Not Found", {}, "")};
      const std::string& data = x->bytes;
      std::lock_guard<std::mutex> lock(sent.mu);
      const bool first = sent.requests++ == 0;
      std::string body, status = "206 Partial Content";
      std::vector<std::string> fields;
      const size_t p = h.find("Range: bytes=");
      if (manner == Manner::kRangesThenWhole) {
        if (!first) {
          sent.bytes += data.size();
          return Reply{ScriptServer::response("200 OK", {}, data)};
        }
        Reply r = partial(data, h);
        sent.bytes += r.bytes.size() - r.bytes.find("\r\n\r\n") - 4;
        return r;
      }
      if (h.compare(p + 13, 1, "-") == 0) {  // the last bytes
        if (manner == Manner::kNoSizeNoTail) return Reply{ScriptServer::response("501 Not Implemented", {}, "")};
        const uint64_t n = std::min<uint64_t>(std::stoull(h.substr(p + 14)), data.size());
        body = data.substr(data.size() - n);
        fields.push_back("Content-Range: bytes " + std::to_string(data.size() - n) + "-" +
                         std::to_string(data.size() - 1) + "/*");
      } else {
        auto [from, to] = requested(h);
        if (from >= data.size()) return Reply{ScriptServer::response("416 Range Not Satisfiable", {}, "")};
        to = std::min<uint64_t>(to, data.size() - 1);
        body = data.substr(from, to - from + 1);
        fields.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/*");
      }
      sent.bytes += body.size();
      return Reply{ScriptServer::response(status, fields, body)};
    };
  };

  const std::string log = dir->path() + "/whole.log";
  test_http::Nginx nginx(dir->path() + "/ignoring", www, "    max_ranges 0;\n    access_log " + log + " ranges;\n");
  if (!nginx.up()) GTEST_SKIP() << "nginx did not start";
  size_t seen = 0;
  const std::regex summary_re("\\.\\.\\. ([0-9]+) matched; fetched ([0-9,]+) B over ([0-9]+) range-GETs \\(file: ([0-9,]+) B\\)");
  auto number = [](std::string grouped) {
    grouped.erase(std::remove(grouped.begin(), grouped.end(), ','), grouped.end());
    return std::stoull(grouped);
  };
  const char* server_names[] = {"nginx, max_ranges 0", "no size", "no size, last bytes refused",
                                "ranges, then the whole object"};
  for (int server = 0; server < 4; ++server) {
    for (const Archive& x : archives) {
      SCOPED_TRACE(std::string(server_names[server]) + ", " + x.file);
      Sent sent;
      std::unique_ptr<ScriptServer> ours;
      if (server > 0) ours = std::make_unique<ScriptServer>(script(static_cast<Manner>(server - 1), &sent));
      const std::string url = server == 0 ? nginx.url("/" + x.file) : ours->url("/" + x.file);
      base::TempDir out;
      const std::string where = "{\"id\": [" + std::to_string(x.lo) + ", " + std::to_string(x.hi) + "]}";
      const Outcome o = run_remote({url, where}, out.path());
      // The whole object's temporary copy goes with the run.
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(out.path())) left.push_back(e.path().filename());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"e", "o"}));
      uint64_t sent_bytes = 0, sent_requests = 0;
      if (server == 0) {
        // Every request was answered with the whole object.
        for (const std::string& line : logged_since(nginx, log, seen)) {
          EXPECT_NE(line.find("\" 200 " + std::to_string(x.bytes.size()) + " \"bytes="), std::string::npos) << line;
          sent_bytes += x.bytes.size();
          ++sent_requests;
        }
        EXPECT_EQ(sent_requests, 1u) << "the whole object was read more than once";
      } else {
        std::lock_guard<std::mutex> lock(sent.mu);
        sent_bytes = sent.bytes;
        sent_requests = sent.requests;
      }
      // Whether the object is whole cannot be told without its end: it is
      // not read.
      if (server > 0 && static_cast<Manner>(server - 1) == Manner::kNoSizeNoTail) {
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("the object's size is unknown: no answer states it, and the server answered a request "
                             "for its last bytes with status 501"),
                  std::string::npos)
            << o.err;
        continue;
      }
      if (x.cut) {
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("' is cut short: "), std::string::npos) << o.err;
        continue;
      }
      std::smatch m;
      if (o.status != 0 || !std::regex_search(o.out, m, summary_re)) {
        ADD_FAILURE() << "status " << o.status << "\n" << o.out << o.err;
        continue;
      }
      EXPECT_EQ(std::stoll(m[1]), ids_between(*x.table, x.lo, x.hi));
      EXPECT_GT(std::stoll(m[1]), 0);
      EXPECT_EQ(number(m[2]), sent_bytes);
      EXPECT_EQ(number(m[3]), sent_requests);
      EXPECT_EQ(number(m[4]), x.bytes.size());
    }
  }
}

}  // namespace
}  // namespace kz9_readers
