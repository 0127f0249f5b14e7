// S3Gateway: a read-only, path-style S3 surface with one bucket over one
// data directory. The archive KEY.kz9 is served as the object KEY (the
// materialized bytes of the cold-tier core: value-exact Parquet for an
// archived table); every other regular file is an object with its own
// bytes. ListBuckets (the one bucket), GetBucketLocation, ListObjectsV2
// and ListObjects (prefix, delimiter, continuation), GetObject and
// HeadObject with one byte range, and a JSON select answered by a
// pushdown scan of the object's queryable archive. Every other request is
// refused before anything is read: writes with 405, sub-resources and
// parameters a route does not take with 501 (services/s3/s3_routes.h).
// Requests are verified by SigV4 for one key pair (any region and
// service, the Host signed), on their head before any body is read;
// without a key pair the gateway is anonymous and binds only a loopback
// host. Loopback peers get /_kz9/stats and /_kz9/ticker. Only what the
// listing shows is served: no dot name, no schema sidecar, no link out of
// the root, and an archive becomes Parquet only when it holds a table.
// GET and HEAD answer their conditions (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since) on the version they serve.
//
// Every answer about an object comes from one version of its source,
// known by its identity (device, inode, size, modification time in ns):
// the listing's size and ETag, HEAD and GET agree, and a source replaced
// under the same modification time is a new version. An archive that
// cannot be materialized is recorded once per version (one line on
// standard error): it is left out of listings and its GET answers 500
// InternalError saying why, without converting it again.
//
// Locks: `mu_` guards the size, failure and reader caches, held only
// around a lookup or a store, never during file-system calls,
// materialization, reader construction, scans or writes. Counters are
// atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/files.h"
#include "core/json.h"
#include "services/http/request.h"
#include "services/http/server.h"
#include "services/http/work_budget.h"
#include "services/lakehouse_gate/lakehouse_gate.h"
#include "services/s3/s3_listing.h"
#include "services/s3/s3_reply.h"
#include "services/s3/s3_request.h"
#include "services/s3/sigv4.h"

namespace kz9_readers {
class KZ9Reader;
}

namespace s3_front {

// Largest accepted select request body, in bytes.
inline constexpr uint64_t MAX_SELECT_BODY = 1048576;
// Largest number of rows in one select answer.
inline constexpr int64_t MAX_SELECT_ROWS = 100000;
// The savings ticker page (UTF-8 HTML, self-contained).
extern const std::string_view TICKER_HTML;
// Size, modification time and ETag (32 lower-case hex digits) of one
// version of an object, and that version's identity.
struct SizeEntry {
  uint64_t size = 0;
  double mtime = 0;  // seconds since 1970, with the fraction
  std::string etag;
  base::FileIdentity source;
};

// The statistics counters, in the order the statistics answer lists them.
struct Counters {
  std::atomic<int64_t> objects_served{0};
  std::atomic<int64_t> bytes_served{0};
  std::atomic<int64_t> selects{0};
  std::atomic<int64_t> select_bytes_read{0};
  std::atomic<int64_t> select_block_bytes_total{0};
  std::atomic<int64_t> select_rows{0};
};

// What one select answers: an HTTP status and the JSON answer map.
struct SelectAnswer {
  int status = 200;
  base::Json body;
};

// The server's limits for a gateway facing untrusted clients (s3_limits);
// tests lower them.
kz9_http::Limits default_limits();
inline constexpr size_t kMaxConnections = kz9_s3::kS3MaxConnections;

class S3Gateway {
 public:
  // Raises ValueError "access_key and secret_key must be set together" when
  // exactly one key is non-empty (before anything is built); the core's
  // errors when its cache directory cannot be made.
  S3Gateway(const std::string& root, std::string bucket = "kz9", std::string host = "127.0.0.1", uint16_t port = 0,
            std::optional<std::string> access_key = std::nullopt,
            std::optional<std::string> secret_key = std::nullopt,
            std::optional<std::string> cache_dir = std::nullopt, int64_t max_cache_mb = 2048,
            std::string region = "us-east-1");
  ~S3Gateway();
  S3Gateway(const S3Gateway&) = delete;
  S3Gateway& operator=(const S3Gateway&) = delete;

  // Object keys that begin with `prefix`, each once, in byte order: the
  // names a GET can address (valid UTF-8, without "..", "\\" or ":").
  std::vector<std::string> list_keys(std::string_view prefix = {}) const;
  // Size, time and ETag of the object `key` (a name directly in the root),
  // or nothing when it has no source or its source cannot be
  // materialized. Materializes an archive once per version of its source.
  std::optional<SizeEntry> stat(const std::string& key);
  // The listing (ListObjectsV2 or ListObjects) for `req`: its body, or the
  // refusal of a page with a key XML cannot carry.
  kz9_s3::ListAnswer _list_objects_xml(const kz9_s3::ListRequest& req);
  // A select request map run against the object's queryable archive.
  // Status 404 (with an empty body: the caller answers NoSuchKey) when
  // there is no object `key` at all.
  // With `work`, the rows and their forms are reserved in its budget
  // before they are held, and its errors (the budget's refusal, a client
  // gone) pass.
  SelectAnswer select(const std::string& key, const base::Json& req, kz9_http::Work* work = nullptr);
  // The statistics answer (JSON text, spaced form).
  std::string stats_json() const;

  // Binds host:port, starts serving on a background thread and returns the
  // base URL. Raises RuntimeError "refusing to bind non-loopback host
  // without credentials" for a non-loopback host without a key pair, and
  // the system's error when the address cannot be bound.
  std::string start();
  // Ends the accept loop and closes the listener. Safe before start and twice.
  void stop();
  // Waits until no connection is served and every connection's thread has
  // been joined (Server::wait_idle; fuzz targets between their inputs).
  void wait_idle();

  // Server limits (tests lower them); take effect at the next start.
  void set_limits(const kz9_http::Limits& limits, size_t max_connections = kMaxConnections);

  const std::string& root() const;
  const std::string& bucket() const { return bucket_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& region() const { return region_; }
  const kz9_s3::SigV4Verifier* verifier() const { return verifier_.get(); }
  const Counters& stats() const { return stats_; }

  // The request router (public for the fuzz target and the tests).
  void handle(kz9_http::Exchange& ex);

 private:
  struct ReaderEntry {
    base::FileIdentity source;  // the archive's version the reader was opened on
    std::shared_ptr<const kz9_readers::KZ9Reader> reader;
    std::optional<std::vector<std::string>> names;
    uint64_t bytes = 0;      // the archive's size: what the entry holds in memory
    uint64_t last_used = 0;  // for eviction, least recently used first
  };
  std::pair<std::shared_ptr<const kz9_readers::KZ9Reader>, std::optional<std::vector<std::string>>> _reader_for(
      const std::string& key);
  using Source = lakehouse_gate::ColdTierGateway::Source;
  // The source of `key` when the listing shows the key: a name directly
  // in the root, no dot name, no schema sidecar, valid UTF-8 without "..",
  // "\\" or ":", and (links followed) a regular file inside the root.
  // Nothing else is served, by any route.
  std::optional<Source> source_of(const std::string& key) const;
  // The size entry of the version `src` of `key` whose bytes are `bytes`
  // (its MD5 computed once per version, reading the file a piece at a time).
  SizeEntry remember(const std::string& key, const Source& src, const base::CachedFile& bytes);
  // Why the version `src` of `key` does not materialize, when that is known.
  std::optional<std::string> failed(const std::string& key, const Source& src) const;
  // Records that the version `src` of `key` does not materialize and
  // returns why, in words a client may read (names inside the root only);
  // the first record of a version writes one line on standard error. An
  // input or output error is reported each time and not recorded.
  std::string record_failure(const std::string& key, const Source& src, const std::exception& e);

  void route(kz9_http::Exchange& ex, const std::string& method, const kz9_s3::HeaderMap& hdrs);
  void bucket_ops(kz9_http::Exchange& ex, const std::map<std::string, std::string>& q);
  void object_ops(kz9_http::Exchange& ex, const base::Bytes& body, const std::string& key,
                  const std::map<std::string, std::string>& q, const kz9_s3::HeaderMap& hdrs);
  void get_object(kz9_http::Exchange& ex, const std::string& key, const kz9_s3::HeaderMap& hdrs);

  std::unique_ptr<lakehouse_gate::ColdTierGateway> core_;
  std::string bucket_;
  std::string host_;
  uint16_t port_;
  std::string region_;
  std::unique_ptr<kz9_s3::SigV4Verifier> verifier_;
  double t0_;
  int64_t created_;  // the bucket's creation time: the data directory's modification time at start-up
  Counters stats_;
  kz9_http::Limits limits_;
  size_t max_connections_ = kMaxConnections;
  kz9_http::WorkBudget budget_;  // the memory of the selects in flight (KZ9_SERVICE_MEMORY_MB)
  uint64_t reader_budget_;  // bytes the reader cache may hold

  mutable std::mutex mu_;
  std::map<std::string, SizeEntry> sizes_;               // key -> its latest version served
  struct Failure {
    base::FileIdentity source;  // the version that does not materialize
    std::string why;
  };
  std::map<std::string, Failure> failures_;  // key -> its version that does not materialize
  std::map<std::string, ReaderEntry> readers_;
  uint64_t reader_bytes_ = 0;
  uint64_t reader_clock_ = 0;

  std::mutex server_mu_;
  std::unique_ptr<kz9_http::Server> server_;
  std::vector<std::unique_ptr<kz9_http::Server>> old_servers_;
};

}  // namespace s3_front
