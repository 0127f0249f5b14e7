// The S3 object-store client of the bucket agent: path-style requests
// (endpoint/bucket/key) signed with AWS Signature Version 4, over the
// system's one HTTP client set-up.
//
// Operations: ListObjectsV2 (one page), HeadObject, GetObject into a file
// or into memory, PutObject from memory, upload of a file (one PUT up to
// the multipart threshold, a multipart upload above it), DeleteObject.
// Transient failures (connection errors, 500, 502, 503, 504) are retried
// a few times; everything else raises S3Error at once. No message holds a
// secret: errors name the operation, the bucket and key, the status and
// the service's error code and message.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "services/s3/s3_xml.h"
#include "services/s3/sigv4.h"

namespace kz9_tier {

// The answers' readers live with the rest of the S3 wire code.
using kz9_s3::ErrorBody;
using kz9_s3::ListEntry;
using kz9_s3::ListPage;

// A failed S3 request. `status` is 0 when no HTTP answer arrived.
class S3Error : public base::OSError {
 public:
  S3Error(const std::string& msg, long status, std::string code)
      : base::OSError(msg), status(status), code(std::move(code)) {}
  const char* kind() const noexcept override { return "S3Error"; }
  long status;       // HTTP status, 0 for a transport failure
  std::string code;  // the error body's Code ("" when none)
};

// A static key pair (with an optional session token).
using Credentials = kz9_s3::ClientKey;

// Tuning of the client; the defaults are the production values.
struct ClientTuning {
  uint64_t multipart_threshold = uint64_t{5} << 30;  // largest single PUT
  uint64_t part_size = 0;          // 0: 64 MiB, grown so that at most 10,000 parts are needed
  int retries = 3;                 // further attempts of a transient failure
  long retry_pause_ms = 200;       // first pause, doubled per attempt
  long connect_timeout = 30;       // seconds
  long read_timeout = 60;          // seconds a transfer may stall
  std::function<std::time_t()> clock;  // request time; empty: the wall clock (tests fix it)
};

// Size and entity tag of an object (the tag as sent, quotes included).
struct ObjectInfo {
  uint64_t size = 0;
  std::string etag;
  // The object's user metadata (x-amz-meta-NAME), by NAME in lower case;
  // filled by head_object.
  std::map<std::string, std::string> metadata;
};

// User metadata to store with an upload: NAME (lower case) and value,
// sent as x-amz-meta-NAME.
using Metadata = std::map<std::string, std::string>;

// The entity tag S3 gives a multipart upload whose parts have the MD5
// digests `part_md5s` (raw, in part order): the MD5 of their concatenation
// in hex, "-" and the number of parts, quoted.
std::string multipart_etag(const std::vector<base::Bytes>& part_md5s);

class S3Client {
 public:
  // `endpoint`: "http(s)://host[:port]" (path-style); `region`: the
  // signing region; no credentials: every request raises S3Error
  // "unable to locate credentials". Raises ValueError for an endpoint that
  // is not an http or https URL.
  S3Client(std::string endpoint, std::string region, std::optional<Credentials> credentials,
           ClientTuning tuning = {});
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }
  bool has_credentials() const { return credentials_.has_value(); }
  const ClientTuning& tuning() const { return tuning_; }

  // One ListObjectsV2 page of `bucket` under `prefix`, continuing at
  // `token` when it is not empty.
  ListPage list_objects_v2(const std::string& bucket, const std::string& prefix, const std::string& token);
  // HeadObject: the object's size and tag; none for a 404. Raises S3Error
  // for every other failure.
  std::optional<ObjectInfo> head_object(const std::string& bucket, const std::string& key);
  // GetObject into the file at `path` (created or truncated); the size and
  // tag of what was received. A body shorter than announced raises.
  ObjectInfo download(const std::string& bucket, const std::string& key, const std::string& path);
  // GetObject into memory; none for a 404 whose code is NoSuchKey.
  std::optional<std::string> get_object(const std::string& bucket, const std::string& key);
  // PutObject of `body`, no other field.
  void put_object(const std::string& bucket, const std::string& key, base::BytesView body);
  // Uploads the file at `path` as `key`: one PUT up to the multipart
  // threshold, a multipart upload above it (aborted on failure). Returns
  // the entity tag S3 computes for such an upload (the MD5 of the file, or
  // of its parts' MD5s with "-<parts>"), quoted.
  // `metadata` is stored with the object.
  std::string upload_file(const std::string& path, const std::string& bucket, const std::string& key,
                          const Metadata& metadata = {});
  // DeleteObject.
  void delete_object(const std::string& bucket, const std::string& key);

  // The part size used for a file of `size` bytes.
  uint64_t part_size_for(uint64_t size) const;

 private:
  struct Request;
  struct Response;
  struct BodyFlow;
  Response send(Request& req);
  Response send_once(Request& req);
  // The signed request for `req`, its bodies not yet attached.
  base::HttpRequest signed_request(const Request& req) const;
  // Attaches the body of `req` and the answer's sink (into `resp` or the
  // sink file) to `request`; failures on our side are noted in `flow`.
  static void attach_body(Request& req, Response& resp, BodyFlow& flow, base::HttpRequest& request);
  // The request path (encoded once, as sent and as signed).
  std::string path_of(const std::string& bucket, const std::string& key) const;

  std::string endpoint_;   // scheme://host[:port][/path], without a trailing "/"
  std::string scheme_;     // "http" or "https"
  std::string host_;       // Host header value (host[:port])
  std::string base_path_;  // the endpoint's own path ("" or "/x")
  std::string region_;
  std::optional<Credentials> credentials_;
  ClientTuning tuning_;
  std::unique_ptr<base::HttpHandle> handle_;  // reused, so connections are kept
};

}  // namespace kz9_tier
