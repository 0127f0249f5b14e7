#include "apps/desktop/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "apps/desktop/request_text.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/program.h"
#include "core/refusal.h"
#include "query/between_groups.h"
#include "services/http/host.h"
#include "services/http/stop_when_gone.h"

namespace kz9_desktop {

namespace {

using kz9_http::Exchange;

void send_json(Exchange& ex, int status, const base::Json& body) {
  ex.respond(status, "", {{"Content-Type", "application/json"}}, base::dump_json(body, base::kSpacedJson));
}

void send_error(Exchange& ex, int status, const std::string& text) { send_json(ex, status, {{"error", text}}); }

// Runs an endpoint and answers its result, or its error by the error
// table: a missing file or a file that is not queryable 404 with the
// message, anything else 400 with the kind's name and the message. The
// gate's refusal is 422 (its line printed, as a program prints it). The
// facility's own errors (a stalled or broken body, a client gone) pass
// on to it.
template <typename F>
void guarded(Exchange& ex, F&& endpoint, kz9_http::Work* work = nullptr) {
  Answer a;
  try {
    a = endpoint();
  } catch (const kz9_http::HttpError&) {
    throw;
  } catch (const kz9_http::ClientGone&) {
    throw;  // no one to answer
  } catch (const base::NotQueryable& e) {
    a = {404, {{"error", e.what()}}};
  } catch (const base::NotKZ9File& e) {  // a file of another kind: no archive to query
    a = {404, {{"error", e.what()}}};
  } catch (const base::FileNotFoundError& e) {
    a = {404, {{"error", e.what()}}};
  } catch (const base::Error& e) {
    a = {400, {{"error", std::string(e.kind()) + ": " + e.display()}}};
  } catch (const std::exception& e) {
    a = {400, {{"error", std::string("Exception: ") + e.what()}}};
  } catch (const base::ProofRefused& refused) {
    base::print_refusal(refused);
    a = {422, {{"error", GATE_REFUSED}}};
  }
  if (!work) return send_json(ex, a.status, a.body);
  // The answer's text is whole before its first byte goes: only its bytes
  // stay reserved while the client reads them.
  std::string text = base::dump_json(a.body, base::kSpacedJson);
  a.body = base::Json();
  work->answer_ready(text.capacity());
  ex.respond(a.status, "", {{"Content-Type", "application/json"}}, text);
}

// A body that ended before its declared length is never routed: whatever
// arrived is dropped and the connection is closed.
[[noreturn]] void cut_short() { throw kz9_http::HttpError(400, "Bad Request"); }

// Streams the body into `fd` (`path` names it in errors).
uint64_t stream_body(Exchange& ex, int fd, const std::string& path) {
  std::vector<char> buf(size_t{1} << 20);
  uint64_t total = 0;
  for (;;) {
    size_t n = ex.read_some(buf.data(), buf.size());
    if (n == 0) break;
    base::write_all(fd, base::BytesView(buf.data(), n), path);
    total += n;
  }
  if (ex.truncated()) cut_short();
  return total;
}

// Reads and drops the body.
void drain_body(Exchange& ex) {
  char buf[64 * 1024];
  while (ex.read_some(buf, sizeof buf) != 0) {
  }
  if (ex.truncated()) cut_short();
}

// Runs a compress or page job on `upload` once its turn has come: one
// job at a time. A job whose client leaves gives up its place in the line,
// or stops within a second wherever its work is, publishing nothing
// (ClientGone: no answer).
Answer run_job(Desktop& d, Exchange& ex, const Upload& upload,
               Answer (*job)(const Config&, const Services&, const Upload&)) {
  kz9_http::Work turn(d.jobs, &ex, 1, std::nullopt);
  if (d.svc.job_turn) d.svc.job_turn(upload.name);
  kz9_http::StopWhenGone stop(turn);
  return stop.run([&] { return job(d.cfg, d.svc, upload); });
}

// The upload streamed into an exclusive temporary file "<unique>_<name>",
// then compressed; the file is removed on every path.
Answer compress_upload(Desktop& d, Exchange& ex) {
  const std::string name = upload_name(ex.headers());
  base::TempFile tmp(base::temp_dir(), "_" + name);
  uint64_t size = stream_body(ex, tmp.fd(), tmp.path());
  tmp.close();
  return run_job(d, ex, Upload{tmp.path(), size, name}, api_compress);
}

// The upload streamed under its own name into a private temporary
// directory (the page builder reads the extension), removed on every path.
Answer page_upload(Desktop& d, Exchange& ex) {
  const std::string name = upload_name(ex.headers());
  base::TempDir dir("kz9desktop");
  const std::string path = dir.path() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) base::raise_errno(errno, path);
  uint64_t size = 0;
  try {
    size = stream_body(ex, fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) base::raise_errno(errno, path);
  return run_job(d, ex, Upload{path, size, name}, api_page);
}

// A query runs within the budget of the queries in flight: reserved
// before it holds anything, one of those running at once once its share is
// reserved (api_query), stopped between row groups when its client has
// gone.
void answer_query(Desktop& d, Exchange& ex) {
  base::Bytes body = ex.read_body(MAX_QUERY_BODY);
  if (ex.truncated()) cut_short();
  kz9_http::Work work(d.budget, ex, kz9_http::request_share(body.size()));
  kz9_query::BetweenGroups stop([&] { work.check(); });
  guarded(ex, [&] { return api_query(body, &work); }, &work);
}

void do_get(Desktop& d, Exchange& ex) {
  if (!kz9_http::_host_ok(ex.headers())) return send_error(ex, 403, "bad Host header");
  auto [path, query] = split_target(ex.target());
  if (path.rfind("/api/", 0) == 0 && cross_site(ex.headers(), d.port))
    return send_error(ex, 403, "cross-site request refused");
  if (path == "/") {
    return ex.respond(200, "",
                      {{"Content-Type", "text/html; charset=utf-8"},
                       {"Content-Security-Policy", "frame-ancestors 'none'"},
                       {"X-Frame-Options", "DENY"}},
                      PAGE());
  }
  if (path == "/api/mode") return send_json(ex, 200, {{"mode", mode_text(d.cfg)}});
  if (!_key_ok(d.cfg, ex.headers())) return send_error(ex, 401, "missing or invalid KZ-9 key");
  if (path == "/api/schema") {
    const std::map<std::string, std::string> params = decode_query(query);
    return guarded(ex, [&] { return api_schema(params); });
  }
  send_error(ex, 404, "not found");
}

void do_post(Desktop& d, Exchange& ex) {
  if (!kz9_http::_host_ok(ex.headers())) return send_error(ex, 403, "bad Host header");
  auto [path, query] = split_target(ex.target());
  if (path.rfind("/api/", 0) == 0 && cross_site(ex.headers(), d.port))
    return send_error(ex, 403, "cross-site request refused");
  if (!_key_ok(d.cfg, ex.headers())) return send_error(ex, 401, "missing or invalid KZ-9 key");
  // The facility has refused a malformed Content-Length (400) and a
  // chunked body (411) before this point; the declared length is checked
  // before any body byte is read.
  const uint64_t length = ex.head().content_length.value_or(0);
  if (length > MAX_UPLOAD || (path == "/api/query" && length > MAX_QUERY_BODY)) {
    ex.close_after();
    return send_error(ex, 413, "too large");
  }
  if (path == "/api/compress") return guarded(ex, [&] { return compress_upload(d, ex); });
  if (path == "/api/page") return guarded(ex, [&] { return page_upload(d, ex); });
  if (path == "/api/query") return answer_query(d, ex);
  drain_body(ex);
  send_error(ex, 404, "not found");
}

}  // namespace

std::map<std::string, kz9_http::Handler> handlers(Desktop& d) {
  return {{"GET", [&d](Exchange& ex) { do_get(d, ex); }}, {"POST", [&d](Exchange& ex) { do_post(d, ex); }}};
}

kz9_http::Settings settings(uint16_t port) {
  kz9_http::Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.ipv4_only = true;
  s.max_connections = MAX_CONNECTIONS;
  // "Expect: 100-continue" is answered before the handler runs, whatever
  // it then answers.
  s.continue_at_once = true;
  // A head that takes longer is answered 408 and its connection closed:
  // half-sent requests cannot keep the connection slots.
  s.limits.head_time = std::chrono::seconds(10);
  s.limits.overlong_length_413 = true;
  // The server's own refusals (a malformed or slow head, a full house)
  // answer in the API's form, with their reason; a method without a route
  // gets the plain 501 page.
  s.refusal_body = [](int status, std::string_view reason) -> std::pair<std::string, std::string> {
    if (status == 501) return {"text/html; charset=utf-8", kz9_http::error_page(status, reason)};
    const std::string text = status == 413 ? "too large" : std::string(reason.empty() ? kz9_http::reason_phrase(status) : reason);
    return {"application/json", base::dump_json({{"error", text}}, base::kSpacedJson)};
  };
  return s;
}

void open_browser(const std::string& url) {
  base::ProcessOptions o;
  o.search_path = true;
  o.stdout_to = base::OutputTo::kNull;
  o.stderr_to = base::OutputTo::kNull;
  try {
    base::run_process("xdg-open", {url}, o);
  } catch (...) {
  }
}

int main_program(const std::vector<std::string>& args) {
  using kz9_args::ArgKind;
  kz9_args::Grammar g;
  g.prog = "kz9_desktop";
  g.description = "KZ-9 Desktop: compress and query files from your browser, on 127.0.0.1 only";
  g.args = {
      {.name = "--port", .kind = ArgKind::Int, .def = int64_t{8181}, .min = 0, .max = 65535},
      {.name = "--key",
       .kind = ArgKind::Text,
       .def = kz9_args::ArgValue{},
       .help = "require this key on every API call (SME mode)",
       .env = "KZ9_DESKTOP_KEY"},
      {.name = "--outdir",
       .kind = ArgKind::Text,
       .def = kz9_args::ArgValue{},
       .help = "where .kz9 files are written (default ~/KZ9)"},
      {.name = "--no-browser", .kind = ArgKind::Flag, .def = false},
  };
  kz9_args::Args a = kz9_args::parse_args(g, args);
  const int64_t port = a.integer("port").value_or(8181);  // 0-65535, as the grammar bounds it

  auto d = std::make_unique<Desktop>();
  d->cfg.key = a.opt_text("key");
  d->cfg.outdir = a.opt_text("outdir");
  d->cfg.dev = !d->cfg.key || d->cfg.key->empty();

  kz9_http::Settings s = settings(static_cast<uint16_t>(port));
  std::string url;
  s.banner = [&](const std::string& bound, uint16_t p) {
    d->port = p;
    url = bound;
    std::cout << "KZ-9 Desktop at " << url << "  (auth=" << (d->cfg.dev ? "dev/none" : "key") << ")" << std::endl;
  };
  // Lives until the process ends: there is no way to stop but an interrupt.
  auto* server = new kz9_http::Server(std::move(s), handlers(*d));
  server->start();
  try {
    base::flush_stdout();  // a banner that was lost ends the program
  } catch (...) {
    delete server;
    throw;
  }
  if (!a.flag("no_browser"))
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      open_browser(url);
    }).detach();
  d.release();
  for (;;) ::pause();
}

}  // namespace kz9_desktop
