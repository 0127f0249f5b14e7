/*
 * Talks to an S3-compatible store over HTTP: it signs requests, streams bodies to and from files,
 * and retries failures that may pass. Each public operation fills in a Request and hands it to
 * send, which repeats send_once; that signs the request, attaches the body callbacks, performs the
 * transfer and turns any answer outside 2xx into an S3Error. Callbacks cannot report errors by
 * themselves, so they leave them in a BodyFlow that is examined after the transfer. Requests only
 * borrow their file descriptors and memory bodies, so the caller must keep both alive until send
 * returns. The requests of one client share a single HTTP handle.
 */
#include "agents/kz9_tier/s3_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "services/s3/s3_request.h"

namespace kz9_tier {
namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kPageCap = size_t{64} << 20;   // a listing page held in memory
constexpr size_t kErrorCap = size_t{1} << 20;   // an error body kept for its message
// Applies only when the tuning sets no part size; a smaller tuned size is used as given.
constexpr uint64_t kMinPart = uint64_t{64} << 20;
// S3 accepts at most this many parts in one multipart upload, so part_size_for enlarges the parts
// of very large files.
constexpr uint64_t kMaxParts = 10000;
constexpr size_t kChunk = size_t{1} << 20;
constexpr const char* kMetaPrefix = "x-amz-meta-";

// The Content-MD5 header of a body whose MD5 digest is `md5` (raw): the
// store keeps the body only when what it received has that digest, so a
// request cut short (the agent killed while sending) stores nothing.
std::pair<std::string, std::string> content_md5(const base::Bytes& md5) {
  // The 16 digest bytes become 24 base64 characters, and EVP_EncodeBlock adds a terminating zero,
  // so 25 of the 32 bytes are used. The returned length leaves the zero out.
  unsigned char out[32] = {};
  const int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(md5.data()), static_cast<int>(md5.size()));
  return {"content-md5", std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n))};
}

// Reads the whole range [offset, offset + length) of `fd` through `fn`.
template <typename Fn>
void read_range(int fd, uint64_t offset, uint64_t length, const std::string& path, Fn fn) {
  // Memory use stays at one chunk however long the range is: 2.5 MiB reaches fn as at most 1 MiB
  // at a time. pread leaves the descriptor's own position alone.
  std::string buf(kChunk, '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      base::raise_errno(errno, path);
    }
    // End of file before the range is complete means the size taken earlier no longer holds;
    // without this check the loop would never end.
    if (n == 0) throw base::OSError("file shrank while it was read: " + base::text_literal(path));
    fn(buf.data(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
}

}  // namespace

// Follows the tag form S3 uses for multipart objects: the MD5 of the parts' raw digests joined in
// part order, then a dash and the part count. It depends on where the parts were cut, so the same
// bytes with another part size give another tag.
std::string multipart_etag(const std::vector<base::Bytes>& part_md5s) {
  base::Md5 md5;
  for (const auto& d : part_md5s) md5.update(d);
  base::Bytes d = md5.digest();
  return "\"" + base::hex(d) + "-" + std::to_string(part_md5s.size()) + "\"";
}

// One request: what is sent and where the answer's body goes.
struct S3Client::Request {
  std::string op;      // "ListObjectsV2", ... for messages
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string bucket;
  std::string key;     // "" for a bucket request
  std::vector<std::pair<std::string, std::string>> query;  // unencoded
  std::vector<std::pair<std::string, std::string>> headers;  // further signed headers (lower-case names)
  // Body: memory, or a range of a file; none when both are empty.
  base::BytesView body_mem;
  int body_fd = -1;
  uint64_t body_offset = 0;
  uint64_t body_length = 0;
  std::string body_path;       // for messages
  std::string payload_sha256;  // hex of the body ("" = the empty body's)
  // Answer body: into `sink_fd` (2xx answers only) or memory up to `cap`.
  int sink_fd = -1;
  std::string sink_path;
  size_t cap = kPageCap;
  bool unbounded = false;  // keep a 2xx body in memory whatever its size
};

// Made anew for each attempt, so bytes received before a failure never mix with those of the
// retry.
struct S3Client::Response {
  long status = 0;
  std::string body;            // memory body (error bodies always land here)
  std::string etag;            // ETag header
  std::optional<uint64_t> content_length;
  std::map<std::string, std::string> metadata;  // x-amz-meta-* headers, by lower-case name after the prefix
  uint64_t received = 0;       // body bytes of a 2xx answer
};

// What went wrong on our side of a transfer's bodies.
struct S3Client::BodyFlow {
  bool overflow = false;  // a 2xx body passed its cap
  int write_errno = 0;    // writing the sink file failed
  int read_errno = 0;     // reading the body file failed
};

S3Client::S3Client(std::string endpoint, std::string region, std::optional<Credentials> credentials,
                   ClientTuning tuning)
    : region_(std::move(region)),
      credentials_(std::move(credentials)),
      tuning_(tuning) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!base::is_http_url(endpoint)) throw base::ValueError("endpoint is not an http or https URL: " + base::redact_url(endpoint));
  CURLU* u = curl_url();
  std::string host, port, path;
  // Taking the URL apart leaves out any user name or fragment, as endpoint_ is put together again
  // from scheme, host, port and path alone.
  if (u && curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) port = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &part, 0) == CURLUE_OK) path = part;
    curl_free(part);
    part = nullptr;
    // Requests append their own query to the URL, so one in the endpoint would clash with it. The
    // part is freed here because the throw skips the cleanup below.
    if (curl_url_get(u, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part && *part) {
      curl_free(part);
      curl_url_cleanup(u);
      throw base::ValueError("endpoint must not hold a query: " + base::redact_url(endpoint));
    }
    curl_free(part);
  }
  if (u) curl_url_cleanup(u);
  if (host.empty()) throw base::ValueError("endpoint is not an http or https URL: " + base::redact_url(endpoint));
  // The port is kept only when the endpoint names one. This same string is signed and sent as the
  // Host header, and the two must agree.
  host_ = port.empty() ? host : host + ":" + port;
  while (!path.empty() && path.back() == '/') path.pop_back();
  scheme_ = base::ascii_lower(endpoint.substr(0, endpoint.find(':')));
  base_path_ = path;
  endpoint_ = scheme_ + "://" + host_ + path;
  base::HttpClientOptions options;
  options.connect_timeout = tuning_.connect_timeout;
  options.read_timeout = tuning_.read_timeout;
  handle_ = std::make_unique<base::HttpHandle>(options);
}

S3Client::~S3Client() = default;

// A configured size is kept unless it would need too many parts, so callers must cut the file by
// the returned value.
uint64_t S3Client::part_size_for(uint64_t size) const {
  uint64_t part = tuning_.part_size ? tuning_.part_size : kMinPart;
  // Both divisions round up. At 64 MiB, 10000 parts cover 625 GiB; a 1 TiB file would need 16384,
  // so its part size becomes 109951163 bytes, which gives exactly 10000 parts.
  if ((size + part - 1) / part > kMaxParts) part = (size + kMaxParts - 1) / kMaxParts;
  return part;
}

// Puts the bucket in the path, not in the host name: endpoint path "/store", bucket "b" and key
// "x" give "/store/b/x". The result goes into both the signature and the URL.
std::string S3Client::path_of(const std::string& bucket, const std::string& key) const {
  std::string path = base_path_ + "/" + kz9_s3::uri_encode(bucket, false);
  if (!key.empty()) path += "/" + kz9_s3::uri_encode(key, true);
  return path;
}

// Makes one attempt and returns only for a 2xx status. An S3Error with status 0 means no usable
// answer arrived, which send treats as worth repeating.
S3Client::Response S3Client::send_once(Request& req) {
  if (!credentials_) throw S3Error("S3 " + req.op + " failed: unable to locate credentials", 0, "");
  // Signing happens on each attempt, so a retry after a long pause carries a fresh time; S3
  // refuses signatures whose time is too far off.
  base::HttpRequest request = signed_request(req);
  Response resp;
  BodyFlow flow;
  attach_body(req, resp, flow, request);
  const std::string what = "S3 " + req.op + " " + (req.key.empty() ? req.bucket : req.bucket + "/" + req.key);
  const base::HttpReply reply = base::http_request(*handle_, request);
  resp.status = reply.status;
  resp.etag = reply.header("ETag").value_or("");
  for (const auto& [name, value] : reply.headers) {
    const std::string lower = base::ascii_lower(name);
    // Header names arrive in any case, so they are lowered before the prefix is cut:
    // "X-Amz-Meta-Mtime" is stored as "mtime".
    if (lower.rfind(kMetaPrefix, 0) == 0) resp.metadata[lower.substr(std::strlen(kMetaPrefix))] = value;
  }
  if (auto length = reply.header("Content-Length")) {
    // A length that is malformed or negative is left unset, and the callers then skip their
    // completeness check.
    if (auto v = base::try_parse_int(*length); v && *v >= 0) resp.content_length = static_cast<uint64_t>(*v);
  }
  // The callbacks' own errors are examined before reply.ok(), because a stopped transfer also
  // looks like a failed one and would lose its real cause. The overflow error carries the 2xx
  // status, so send does not fetch the same oversized answer again.
  if (flow.write_errno) base::raise_errno(flow.write_errno, req.sink_path);
  if (flow.read_errno) base::raise_errno(flow.read_errno, req.body_path);
  if (flow.overflow) throw S3Error(what + " failed: answer larger than " + base::group_u(req.cap) + " bytes", resp.status, "");
  if (!reply.ok()) throw S3Error(what + " failed: " + reply.error, 0, "");
  if (resp.status >= 200 && resp.status < 300) return resp;
  std::string code, message;
  // The body may not be S3's error XML, for example when a proxy answered; the message then holds
  // just the HTTP status.
  if (auto e = kz9_s3::parse_error_body(resp.body)) {
    code = e->code;
    message = e->message;
  }
  std::string text = what + " failed: HTTP " + std::to_string(resp.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  throw S3Error(text, resp.status, code);
}

// Needs credentials_ to be set, which send_once checks first. Path, query, host and payload digest
// must reach the server exactly as signed, so the URL is built from the very strings given to the
// signer.
base::HttpRequest S3Client::signed_request(const Request& req) const {
  const Credentials& cred = *credentials_;
  // The query as sent, and as signed: its pairs encoded and sorted.
  std::string raw_query;
  for (const auto& [k, v] : req.query) raw_query += (raw_query.empty() ? "" : "&") + kz9_s3::uri_encode(k, false) + "=" + kz9_s3::uri_encode(v, false);
  const std::string query = kz9_s3::_canonical_query(raw_query);

  const std::string canonical_uri = path_of(req.bucket, req.key);
  const std::time_t now = tuning_.clock ? tuning_.clock() : std::time(nullptr);
  const std::string payload = req.payload_sha256.empty() ? kEmptySha256 : req.payload_sha256;
  const kz9_s3::ClientSignature signature = kz9_s3::sign_request(cred, region_, "s3", req.method, canonical_uri, query, host_,
      payload, now, req.headers);

  base::HttpRequest request;
  request.method = req.method;
  request.url = scheme_ + "://" + host_ + canonical_uri + (query.empty() ? "" : "?" + query);
  request.headers.emplace_back("Host", host_);
  // Host was already added above; sending it twice would make the request malformed.
  for (const auto& line : signature.headers)
    if (line.first != "host") request.headers.push_back(line);
  request.headers.emplace_back("Authorization", signature.authorization);
  // No "Expect: 100-continue" round trip and no default content type.
  request.headers.emplace_back("Expect", "");
  request.headers.emplace_back("Content-Type", "");
  return request;
}

void S3Client::attach_body(Request& req, Response& resp, BodyFlow& flow, base::HttpRequest& request) {
  // The request body: a range of a file, or memory.
  if (req.body_fd >= 0) {
    request.body_length = req.body_length;
    // The offset counts from the start of the body, so body_offset is added to reach this part's
    // place in the file. Since pread moves no file position, a retry can read the same range
    // again.
    request.read_body = [&req, &flow](char* out, size_t n, uint64_t offset) -> size_t {
      ssize_t got;
      do {
        got = ::pread(req.body_fd, out, n, static_cast<off_t>(req.body_offset + offset));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        // Reading nothing before body_length is reached means the file became shorter, for which
        // errno has no value, so EIO stands for it.
        flow.read_errno = got < 0 ? errno : EIO;
        return 0;
      }
      return static_cast<size_t>(got);
    };
  } else {
    request.body = req.body_mem;
  }
  // The answer's body: a 2xx body to the sink file when there is one, any
  // other body to memory within its cap.
  request.on_body = [&req, &resp, &flow](std::string_view chunk, long status) {
    const bool ok = status >= 200 && status < 300;
    if (ok && req.sink_fd >= 0) {
      size_t done = 0;
      // write may take fewer bytes than asked, so the rest is offered again until the chunk is
      // used up.
      while (done < chunk.size()) {
        ssize_t w = ::write(req.sink_fd, chunk.data() + done, chunk.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          flow.write_errno = errno;
          return base::HttpTake::kStop;
        }
        done += static_cast<size_t>(w);
      }
      resp.received += chunk.size();
      return base::HttpTake::kTaken;
    }
    const size_t cap = ok ? req.cap : kErrorCap;
    if (ok && req.unbounded) {
      resp.body.append(chunk);
    } else if (resp.body.size() + chunk.size() > cap) {
      if (ok) {
        flow.overflow = true;
        return base::HttpTake::kStop;
      }
      // An error body is cut at its cap rather than refused, so its start can still be parsed.
      // With 1,000,000 bytes held, a chunk of 100,000 adds only 48,576. The rest is accepted and
      // dropped.
      resp.body.append(chunk.substr(0, cap - std::min(cap, resp.body.size())));
    } else {
      resp.body.append(chunk);
    }
    if (ok) resp.received += chunk.size();
    return base::HttpTake::kTaken;
  };
}

// Repeats send_once on S3Errors that may pass; other exceptions leave at once. With retries set to
// 3 there are up to four attempts, and a starting pause of 100 ms grows to 200 and then 400.
S3Client::Response S3Client::send(Request& req) {
  long pause = tuning_.retry_pause_ms;
  for (int attempt = 0;; ++attempt) {
    try {
      if (req.sink_fd >= 0) {
        // An earlier attempt may have written part of the body. Without emptying and rewinding the
        // file, the next answer would land behind those bytes.
        if (::ftruncate(req.sink_fd, 0) != 0 || ::lseek(req.sink_fd, 0, SEEK_SET) != 0)
          base::raise_errno(errno, req.sink_path);
      }
      return send_once(req);
    } catch (const S3Error& e) {
      const bool transient = e.status == 0 || e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504;
      // Missing credentials also show up as status 0, but waiting cannot supply them, so that case
      // is excluded from retrying.
      if (!transient || attempt >= tuning_.retries || !credentials_) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause *= 2;
  }
}

ListPage S3Client::list_objects_v2(const std::string& bucket, const std::string& prefix, const std::string& token) {
  Request req;
  req.op = "ListObjectsV2";
  req.method = "GET";
  req.bucket = bucket;
  req.query = {{"list-type", "2"}, {"prefix", prefix}};
  // An empty token means the first page. ObjectLister passes the token of the previous page to go
  // on from there.
  if (!token.empty()) req.query.emplace_back("continuation-token", token);
  Response r = send(req);
  return kz9_s3::parse_list_page(r.body);
}

std::optional<ObjectInfo> S3Client::head_object(const std::string& bucket, const std::string& key) {
  Request req;
  req.op = "HeadObject";
  req.method = "HEAD";
  req.bucket = bucket;
  req.key = key;
  try {
    Response r = send(req);
    return ObjectInfo{r.content_length.value_or(0), r.etag, std::move(r.metadata)};
  } catch (const S3Error& e) {
    // A HEAD answer has no body and so no error code; the status alone has to say that the object
    // is absent. A missing bucket looks the same here.
    if (e.status == 404) return std::nullopt;
    throw;
  }
}

ObjectInfo S3Client::download(const std::string& bucket, const std::string& key, const std::string& path) {
  // The file is created or emptied before the request goes out, so earlier contents are gone even
  // when the download fails.
  const base::UniqueFd fd = base::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  Request req;
  req.op = "GetObject";
  req.method = "GET";
  req.bucket = bucket;
  req.key = key;
  req.sink_fd = fd.get();
  req.sink_path = path;
  Response r = send(req);
  // Compares the bytes written with the announced length, so a shortened body is not taken for the
  // object. This check is outside send and is not retried.
  if (r.content_length && *r.content_length != r.received)
    throw S3Error("S3 GetObject " + bucket + "/" + key + " failed: body cut short", r.status, "");
  return ObjectInfo{r.received, r.etag, {}};
}

std::optional<std::string> S3Client::get_object(const std::string& bucket, const std::string& key) {
  Request req;
  req.op = "GetObject";
  req.method = "GET";
  req.bucket = bucket;
  req.key = key;
  // Lifts the page cap, so the caller must expect the whole object in memory.
  req.unbounded = true;
  try {
    Response r = send(req);
    if (r.content_length && *r.content_length != r.received)
      throw S3Error("S3 GetObject " + bucket + "/" + key + " failed: body cut short", r.status, "");
    return std::move(r.body);
  } catch (const S3Error& e) {
    // Only a missing key becomes an empty result. A missing bucket is a 404 as well but has
    // another code, and it is thrown on.
    if (e.status == 404 && e.code == "NoSuchKey") return std::nullopt;
    throw;
  }
}

void S3Client::put_object(const std::string& bucket, const std::string& key, base::BytesView body) {
  Request req;
  req.op = "PutObject";
  req.method = "PUT";
  req.bucket = bucket;
  req.key = key;
  req.body_mem = body;
  // The digest is part of the signature, so the bytes behind the view must not change until send
  // returns.
  req.payload_sha256 = base::sha256_hex(body);
  base::Md5 md5;
  md5.update(body);
  req.headers = {content_md5(md5.digest())};
  send(req);
}

void S3Client::delete_object(const std::string& bucket, const std::string& key) {
  Request req;
  req.op = "DeleteObject";
  req.method = "DELETE";
  req.bucket = bucket;
  req.key = key;
  // S3 also answers 2xx when the key does not exist, so deleting twice is no error.
  send(req);
}

// Stores the file with one PUT or, above the threshold, in parts, and returns the quoted tag
// computed from the local bytes, not the one the store sent. Names in the metadata are lowered,
// matching how send_once reads them back.
std::string S3Client::upload_file(const std::string& path, const std::string& bucket, const std::string& key,
                                  const Metadata& metadata) {
  std::vector<std::pair<std::string, std::string>> meta_headers;
  for (const auto& [name, value] : metadata) meta_headers.emplace_back(kMetaPrefix + base::ascii_lower(name), value);
  const base::UniqueFd fd = base::open_fd(path, O_RDONLY);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // The digests of one range: SHA-256 for the signature, MD5 for the tag.
  auto digests = [&](uint64_t offset, uint64_t length) {
    base::Sha256 sha;
    base::Md5 md5;
    read_range(fd.get(), offset, length, path, [&](const char* p, size_t n) {
      sha.update(base::BytesView(p, n));
      md5.update(base::BytesView(p, n));
    });
    base::Bytes s = sha.digest();
    return std::make_pair(base::hex(s), md5.digest());
  };

  // An empty file always takes this branch, so the multipart path below has at least one part.
  if (size <= tuning_.multipart_threshold) {
    auto [sha, md5] = digests(0, size);
    Request req;
    req.op = "PutObject";
    req.method = "PUT";
    req.bucket = bucket;
    req.key = key;
    req.body_fd = fd.get();
    req.body_length = size;
    req.body_path = path;
    req.payload_sha256 = sha;
    req.headers = meta_headers;
    req.headers.push_back(content_md5(md5));
    send(req);
    return "\"" + base::hex(md5) + "\"";
  }

  Request init;
  init.op = "CreateMultipartUpload";
  init.method = "POST";
  init.bucket = bucket;
  init.key = key;
  init.query = {{"uploads", ""}};
  // Metadata belongs to the object as a whole and is given when the upload is created; the part
  // requests do not carry it.
  init.headers = meta_headers;
  const std::string upload_id = kz9_s3::parse_upload_id(send(init).body);
  try {
    const uint64_t part = part_size_for(size);
    std::vector<base::Bytes> md5s;
    std::string complete = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Part numbers start at 1 and the last part takes what remains: 150 MiB in 64 MiB parts gives
    // 64, 64 and 22.
    for (uint64_t offset = 0, number = 1; offset < size; offset += part, ++number) {
      const uint64_t length = std::min(part, size - offset);
      auto [sha, md5] = digests(offset, length);
      Request req;
      req.op = "UploadPart";
      req.method = "PUT";
      req.bucket = bucket;
      req.key = key;
      req.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
      req.body_fd = fd.get();
      req.body_offset = offset;
      req.body_length = length;
      req.body_path = path;
      req.payload_sha256 = sha;
      req.headers = {content_md5(md5)};
      Response r = send(req);
      // Parts must be listed in ascending order, which the loop ensures. The store's own tag is
      // preferred, with the local MD5 used when the answer has none, and the tag's quotes are
      // escaped for the XML.
      complete += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
                  base::html_escape(r.etag.empty() ? "\"" + base::hex(md5) + "\"" : r.etag) +
                  "</ETag></Part>";
      md5s.push_back(std::move(md5));
    }
    complete += "</CompleteMultipartUpload>";
    Request done;
    done.op = "CompleteMultipartUpload";
    done.method = "POST";
    done.bucket = bucket;
    done.key = key;
    done.query = {{"uploadId", upload_id}};
    const base::BytesView body(complete.data(), complete.size());
    done.body_mem = body;
    done.payload_sha256 = base::sha256_hex(body);
    Response r = send(done);
    ErrorBody error;
    // S3 can answer this request with status 200 and still put an error in the body, so the status
    // check in send_once is not enough.
    if (!kz9_s3::parse_complete_result(r.body, error))
      throw S3Error("S3 CompleteMultipartUpload " + bucket + "/" + key + " failed: " + error.code + ": " + error.message,
                    r.status, error.code);
    return multipart_etag(md5s);
  } catch (...) {
    try {
      Request abort;
      abort.op = "AbortMultipartUpload";
      abort.method = "DELETE";
      abort.bucket = bucket;
      abort.key = key;
      abort.query = {{"uploadId", upload_id}};
      send(abort);
    } catch (const base::Error&) {
      // The upload's first failure is the one reported.
    }
    throw;
  }
}

}  // namespace kz9_tier
