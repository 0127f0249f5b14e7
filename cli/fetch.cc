#include "cli/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/constants.h"
#include "container/output_sink.h"
#include "core/content_coding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/lines.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

constexpr size_t READ_BLOCK = 1048576;
// Body bytes held before the transfer is paused until the reader catches up.
constexpr size_t MAX_BUFFERED = 4 * READ_BLOCK;


// The scheme of `url` in lower case, "" when it has none.
std::string scheme_of(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return "";
  return base::ascii_lower(url.substr(0, colon));
}

// A parsed URL handle; nullptr when curl cannot parse the text.
struct UrlHandle {
  CURLU* h = curl_url();
  explicit UrlHandle(const std::string& url) {
    if (h && curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      curl_url_cleanup(h);
      h = nullptr;
    }
  }
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (!h || curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

std::string redact_url(const std::string& url) { return base::redact_url(url); }

std::string url_path(const std::string& url) {
  base::http_client_init();
  UrlHandle u(url);
  std::string path;
  if (u.h) {
    path = u.get(CURLUPART_PATH).value_or("");
  } else {
    std::string s = url.substr(0, url.find_first_of("?#"));
    size_t start = s.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t slash = s.find('/', start);
    path = slash == std::string::npos ? "" : s.substr(slash);
  }
  size_t last = path.rfind('/');
  size_t semi = path.find(';', last == std::string::npos ? 0 : last);
  if (semi != std::string::npos) path.resize(semi);
  return path;
}

std::string fetch_label(const std::string& url) {
  std::string path = url_path(url);
  size_t last = path.rfind('/');
  std::string seg = last == std::string::npos ? path : path.substr(last + 1);
  return seg.empty() ? redact_url(url) : seg;
}

std::optional<std::string> _infer_fetch_domain(const std::string& url, const std::string& content_type) {
  std::string p = base::ascii_lower(url_path(url));
  if (p.ends_with(".gz")) p.resize(p.size() - 3);
  static const std::pair<const char*, const char*> by_extension[] = {
      {".vcf", "vcf"}, {".ndjson", "json"}, {".jsonl", "json"}, {".log", "log"}, {".tsv", "columnar"}, {".csv", "columnar"},
  };
  for (const auto& [ext, domain] : by_extension)
    if (p.ends_with(ext)) return std::string(domain);
  const std::string ct = base::ascii_lower(content_type);
  if (ct.find("csv") != std::string::npos) return std::string("columnar");
  if (ct.find("ndjson") != std::string::npos) return std::string("json");
  return std::nullopt;
}

// ---- the HTTP response ------------------------------------------------------

struct HttpResponse::Impl {
  std::unique_ptr<base::HttpBodyStream> stream;
};

HttpResponse::HttpResponse(const std::string& url) : impl_(std::make_unique<Impl>()) {
  const std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https")
    throw OpenError("URLError", "unsupported URL scheme '" + (scheme.empty() ? std::string("") : scheme) + "' (http and https only)");
  // Every wait on the network is bounded: the connection, and any stretch
  // of 60 seconds in which not one byte arrives. The client library
  // follows the redirects.
  base::HttpClientOptions options;
  options.connect_timeout = FETCH_TIMEOUT_SECONDS;
  options.read_timeout = FETCH_TIMEOUT_SECONDS;
  options.max_redirects = MAX_REDIRECTS;
  options.follow_redirects = true;
  base::HttpRequest request;
  request.url = url;
  // The file itself is asked for; a server may still send it in a content
  // coding, which is then decoded (or refused below), never stored.
  request.headers = {{"User-Agent", "kz9-fetch/1.0"}, {"Accept-Encoding", "identity"}};
  request.decode_content = true;
  impl_->stream = std::make_unique<base::HttpBodyStream>(request, options, MAX_BUFFERED);

  // The final response head has arrived once body bytes flow or the
  // transfer has ended.
  impl_->stream->wait_for_head();
  const base::HttpReply& reply = impl_->stream->reply();
  // A coding the client cannot undo: refused in words, whether or not the
  // transfer has failed on it yet.
  if (const std::optional<std::string> coding = reply.header("Content-Encoding"))
    for (const base::BytesView token : base::split_on(*coding, ',')) {
      const std::string_view name = base::trim(token);
      if (!name.empty() && !base::is_known_content_coding(name))
        throw OpenError("HTTPError", "the server sent the file in the content coding " + base::quoted_name(name) +
                                         ", which is not decoded here (gzip, deflate, br and zstd are)");
    }
  if (!reply.ok()) {
    std::string kind = reply.result == CURLE_OPERATION_TIMEDOUT ? "TimeoutError" : "URLError";
    throw OpenError(kind, reply.error);
  }
  const long status = reply.status;
  if (status < 200 || status > 299) {
    std::string msg = "HTTP Error " + std::to_string(status);
    if (!reply.reason.empty()) msg += ": " + reply.reason;
    throw OpenError("HTTPError", msg);
  }
  // 204 says there is no body: no file to store, not an empty one.
  if (status == 204)
    throw OpenError("HTTPError", "HTTP status 204 (No Content): the answer holds no file");
  // No range was asked for: a part of the file is kept only when it is
  // the whole of it.
  if (status == 206) {
    const std::optional<std::string> field = reply.header("Content-Range");
    const std::optional<base::ContentRange> range = base::parse_content_range(field.value_or(""));
    if (!range || range->first != 0 || !range->total || range->last + 1 != *range->total)
      throw OpenError("HTTPError", "the server answered with part of the file (" +
                                       (field ? *field : std::string("no Content-Range")) + ")");
  }
}

HttpResponse::~HttpResponse() = default;

size_t HttpResponse::read(char* out, size_t n) {
  const size_t k = impl_->stream->read(out, n);
  if (k == 0 && !impl_->stream->reply().ok())
    throw base::OSError("download failed: " + impl_->stream->reply().error);
  return k;
}

std::string HttpResponse::content_type() const { return impl_->stream->reply().header("Content-Type").value_or(""); }

// ---- the command ------------------------------------------------------------

int _cli_fetch(const std::string& url, const std::string& output, const std::string& domain_in, int preset,
               int64_t chunk_lines, const std::string& delim, int backend, bool force_buffer) {
  const std::string shown = redact_url(url);
  // An output no file can be made at fails before anything is downloaded.
  base::check_output_folder(output);
  // The lines of the fetch go where the report goes: with the archive on
  // standard output ("-"), to standard error.
  std::ostream& say = kz9::progress_stream(output);
  std::unique_ptr<HttpResponse> resp;
  try {
    resp = std::make_unique<HttpResponse>(url);
  } catch (const OpenError& e) {
    std::cerr << "error: could not open " << shown << " (" << e.kind() << ": " << e.what() << ")\n";
    return 1;
  }
  const std::string label = fetch_label(url);
  std::optional<std::string> domain = domain_in;
  if (domain_in == "auto") domain = _infer_fetch_domain(url, resp->content_type());

  if (domain && kz9::STREAMABLE.count(*domain) && !force_buffer) {
    say << "[fetch] streaming " << shown << "\n        -> " << output << "   (codec=" << *domain
        << "; raw plaintext never stored)\n";
    say.flush();
    kz9::CompressOptions so;
    so.stream = true;
    so.preset = preset;
    so.chunk_lines = chunk_lines;
    so.delimiter = delim;
    so.backend = backend;
    kz9::CompressInput in;
    in.source = resp.get();
    in.name = label;
    const kz9::CompressResult r = kz9::run_compress(kz9::registry_codec_factory(), *domain, std::move(in), output, so);
    kz9::print_compress_result(kz9::progress_stream(output), r);
    return 0;
  }

  say << "[fetch] codec '" << domain.value_or("auto")
      << "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext "
         "is on disk only transiently).\n";
  say.flush();
  // Private download file beside the output (for standard output, in the
  // temporary folder): exclusive, mode 0600, an unpredictable name,
  // removed on every way out.
  base::TempFile tmp(base::temp_dir_for(output), ".rawtmp", output);
  uint64_t n = 0;
  {
    std::string block(READ_BLOCK, '\0');
    for (;;) {
      size_t k = resp->read(block.data(), block.size());
      if (k == 0) break;
      tmp.write(std::string_view(block.data(), k));
      n += k;
    }
  }
  tmp.close();
  resp.reset();
  say << "[fetch] downloaded " << base::group_u(n) << " bytes; compressing\u2026\n";
  say.flush();
  std::string d = delim;
  // The download is read back once: the codec choice and the compress
  // both work from that copy.
  const base::Bytes data = base::read_file(tmp.path());
  if (!domain) {
    kz9::Selection sel = kz9::auto_select_input(data, "size");
    domain = sel.domain;
    if (sel.delimiter && !sel.delimiter->empty()) d = *sel.delimiter;
    say << "[auto] selected codec: " << *domain << "\n";
    say.flush();
  }
  kz9::CompressOptions co;
  co.preset = preset;
  co.delimiter = d;
  co.backend = backend;
  kz9::CompressInput in;
  in.bytes = data;
  in.name = label;  // the resource, never the private download file
  const kz9::CompressResult r = kz9::run_compress(kz9::registry_codec_factory(), *domain, std::move(in), output, co);
  kz9::print_compress_result(kz9::progress_stream(output), r);
  return 0;
}

}  // namespace kz9_cli
