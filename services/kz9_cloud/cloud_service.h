// CloudService: the managed object service on the shared HTTP server. One
// bucket over one CloudStore, path-style S3 routes (PutObject, GetObject
// and HeadObject with one byte range, DeleteObject, ListBuckets,
// ListObjectsV2 and ListObjects with prefix, delimiter and continuation,
// GetBucketLocation), a JSON select on queryable objects, POST /sql
// running one statement of the SQL subset, and the counters at
// /_kz9/stats for loopback peers.
//
// Requests pass, in this order, on their head alone: the loopback-Host
// test (anonymous mode only, against DNS rebinding), the refusal of
// streamed uploads, the statistics gate, the SQL gate (a bearer token;
// with a key pair and no token, the SigV4 check), the SigV4 check (made
// for this region and S3, covering Host), the bucket, the routes'
// allow-lists (a sub-resource, parameter, copy or multipart upload that
// no route implements is answered 501 before the store is touched), the
// key rules (a write takes only a key in its normal form, UTF-8, at most
// 1,024 bytes, XML-safe), and for a PUT what it asks to keep, its
// conditions and its integrity headers. Only then is a body read: a POST
// body of at most 1 MiB, or an upload streamed to a file below the root
// with its digests; the payload hash and the checksums are compared
// before anything is published. An object that cannot be read answers
// 500 InternalError, with a line on standard error naming its key and why
// once per version of its container; it stays listed with the size its
// sidecar recorded. The service writes no line per request.
//
// Keys and token are compared in constant time and never printed.
// Thread-safe: one thread per connection; the store guards itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "services/http/request.h"
#include "services/http/server.h"
#include "services/http/work_budget.h"
#include "services/kz9_cloud/cloud_sql.h"
#include "services/kz9_cloud/cloud_store.h"
#include "services/kz9_cloud/constants.h"
#include "services/s3/s3_wire.h"
#include "services/s3/sigv4.h"

namespace kz9_cloud {

// An answer that is not an object: status, content type and body.
struct Reply {
  int status = 200;
  std::string ctype = "application/xml";
  base::Bytes body;
};

// What the service needs beyond its constructor arguments (tests lower them).
struct ServiceOptions {
  CloudStoreOptions store;
  std::optional<CloudLimits> limits;  // default: limits(), from the environment
  std::optional<kz9_http::Limits> http;  // default: service_limits()
  size_t max_connections = 512;
  // Bytes the queries in flight may hold at once; default: KZ9_SERVICE_MEMORY_MB.
  std::optional<uint64_t> memory_budget;
  // The clock of the SigV4 check (seconds since the epoch); default: the wall clock.
  kz9_s3::SigV4Verifier::Clock clock;
};

class CloudService {
 public:
  // Raises ValueError "access_key and secret_key must be set together" when
  // exactly one key is non-empty (before the store's root is created), and
  // the store's errors.
  CloudService(const std::string& root, std::string bucket = "kz9", std::string host = "127.0.0.1",
               uint16_t port = 0, std::optional<std::string> access_key = std::nullopt,
               std::optional<std::string> secret_key = std::nullopt,
               std::optional<std::string> sql_token = std::nullopt, std::string region = "us-east-1",
               ServiceOptions options = {});
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  // Binds, starts serving on background threads and returns the base URL
  // ("http://" host ":" port, the host as configured). RuntimeError
  // "refusing to bind non-loopback host without credentials" for a host
  // other than "127.0.0.1", "localhost" and "::1" without a key pair; the
  // system's error when the address cannot be bound.
  std::string start();
  // Ends the accept loop and closes the listener. Safe before start and twice.
  void stop();
  // Waits until no connection is served and every connection's thread has
  // been joined (Server::wait_idle; fuzz targets between their inputs).
  void wait_idle();

  // One statement of the SQL subset over the store, cut to the row cap
  // (with `work`, within its budget: run_sql).
  SqlResult run_sql(std::string_view sql, kz9_http::Work* work = nullptr);

  // The select route's answer for `body` on the object `key` (status 200,
  // 400 or 409 as JSON, or 400 MalformedJSON as XML). With `work`, the
  // rows and their forms are reserved in its budget before they are held,
  // and its errors (the budget's refusal, a client gone) pass.
  Reply select(const std::string& key, base::BytesView body, kz9_http::Work* work = nullptr);
  // The statistics answer: the ten counters, objects, uptime_s,
  // pushdown_bytes_saved.
  base::Json stats_json();

  // The request router (public for the fuzz target and the tests).
  void handle(kz9_http::Exchange& ex);

  CloudStore& store() { return *store_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& region() const { return region_; }
  bool has_keys() const { return verifier_ != nullptr; }
  bool has_token() const { return !sql_token_.empty(); }
  const CloudLimits& limits() const { return limits_; }

 private:
  struct Request;
  void route(kz9_http::Exchange& ex, Request& rq);
  // The SigV4 check of the request's head (answers 403 when it fails).
  bool signature_ok(kz9_http::Exchange& ex, Request& rq);
  // The payload-hash check of a body whose SHA-256 is `body_sha256`
  // (answers 403 when the claimed hash differs).
  bool payload_ok(kz9_http::Exchange& ex, Request& rq, const std::string& body_sha256);
  // Reads a body of at most `cap` bytes into rq.body (413 above it, 400
  // IncompleteBody when cut short), then checks its payload hash.
  bool read_small_body(kz9_http::Exchange& ex, Request& rq, uint64_t cap, bool check_payload = true);
  // The condition of a PUT's If-Match and If-None-Match, or none.
  PutCondition put_condition(const Request& rq) const;
  // Why a PUT or DELETE may not name `key` (decoded from rq's path).
  std::optional<kz9_s3::Refusal> write_key_refusal(const Request& rq, const std::string& key) const;
  void sql_gate(kz9_http::Exchange& ex, Request& rq);
  // The /sql answer of `sql` (JSON: its rows, or its error), within `work`.
  Reply sql_reply(const std::string& sql, kz9_http::Work& work);
  // Runs `query` within the budget of the queries in flight (reserved
  // before it holds anything, one of those running at once, stopped
  // between row groups when its client has gone) and answers its reply,
  // whose bytes stay reserved until sent. `body_bytes`: the request body
  // it holds.
  void answer_query(kz9_http::Exchange& ex, uint64_t body_bytes, const std::function<Reply(kz9_http::Work&)>& query);
  void list(kz9_http::Exchange& ex, const std::map<std::string, std::string>& q);
  void put(kz9_http::Exchange& ex, Request& rq, const std::string& key);
  void get(kz9_http::Exchange& ex, Request& rq, const std::string& key);
  // One line on standard error saying why `key` cannot be read, once per
  // version of its container and reason, however often it is asked for.
  void report_unreadable(const std::string& key, const std::exception& e);

  std::unique_ptr<CloudStore> store_;
  std::string bucket_;
  std::string host_;
  uint16_t port_;
  std::string region_;
  std::unique_ptr<kz9_s3::SigV4Verifier> verifier_;
  std::string sql_token_;  // empty: no token
  std::string created_;    // the bucket's creation time: the store root's modification time at start-up
  CloudLimits limits_;
  kz9_http::Limits http_limits_;
  std::unique_ptr<kz9_http::WorkBudget> budget_;  // the memory of the queries in flight
  size_t max_connections_;

  std::mutex server_mu_;
  std::unique_ptr<kz9_http::Server> server_;

  struct Unreadable {
    std::optional<base::FileIdentity> version;  // of the container that failed
    std::string why;
  };
  std::mutex unreadable_mu_;
  std::map<std::string, Unreadable> unreadable_;  // keys reported, with what was said
};

// The server's limits: the S3 services' (s3_limits), but an upload body
// may go silent for up to 300 s before the connection is dropped.
kz9_http::Limits service_limits();

}  // namespace kz9_cloud
