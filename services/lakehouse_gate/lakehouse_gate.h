// The cold-tier gateway: Parquet data files kept as queryable archives
// (NAME.parquet.kz9 with its schema sidecar) and handed out as value-exact
// Parquet on demand, over HTTP with byte ranges or to library callers.
//
// A key ("sales.parquet") names the archive root/KEY.kz9 or, when there
// is none, the plain file root/KEY, served unchanged. The first request
// converts the archive (its table read a row group at a time and written
// as Parquet with the bridge's fixed writer settings, so a second
// conversion gives the same bytes) or copies the plain file into the disk
// cache, and every request is served from that cache file: no object is
// ever held in memory, whatever its size.
//
// Cache identity: an object is cached under the SHA-1 of the absolute
// root, the key and its source's size, modification time (ns) and inode,
// and for an archive the version of the table reading its conversion
// follows, so a replaced archive is converted again, so is one converted
// under an earlier reading, two roots never share an entry, and a vanished
// source is gone (every request stats it first).
// Disk cache files are that hex digest + ".parquet" in a private directory
// of this user; only such names are counted and evicted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/args/args.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/file_cache.h"
#include "core/files.h"
#include "core/json.h"
#include "services/http/byte_range.h"
#include "services/http/work_budget.h"

namespace kz9_http {
class Server;
class Exchange;
}  // namespace kz9_http

namespace lakehouse_gate {

// The suffix that marks an archived data file: the archive of N is N + ".kz9".
inline constexpr const char* KZ9_SUFFIX = ".kz9";

// The system's Range parser, offered here too for the services that serve
// objects of this gateway.
using kz9_http::ByteRange;
using kz9_http::parse_byte_range;
using kz9_http::RangeNotSatisfiable;

// An object's complete bytes: its disk cache file, open (the bytes stay
// this reader's while the cache replaces or evicts the file).
using Object = std::shared_ptr<const base::CachedFile>;

// The object key a request target names: every leading "/" removed, the
// query ("?" on) cut away, no percent-decoding. A key may name a file in a
// folder below the root ("y/t.parquet", as tiering leaves it) when each of
// its segments is a plain name. Absent (refused, 403) when the key holds
// "..", "\\" or ":", or a segment that is empty or ".", which could leave
// the root or name one file by many keys.
std::optional<std::string> object_key(std::string_view target);

// An archive that holds no table (a log, a JSON document, a raw archive
// without a schema sidecar): it has no Parquet form.
class NotATable : public base::ValueError {
 public:
  explicit NotATable(const std::string& msg) : base::ValueError(msg) {}
  const char* kind() const noexcept override { return "NotATable"; }
};

// The words a conversion that did not get its turn within its wait is
// refused with (kz9_http::HttpError 503): the conversions in flight hold
// the service's memory budget (or every core).
inline constexpr const char* kConversionsFull =
    "the service is at its memory budget for conversions in flight; try again later";

// What one conversion is counted as holding against the budget: the
// decoder with its dictionary, the table reader's row group and the
// Parquet writer's, with the engine that writes it (the whole budget when
// that is less: the conversion then runs alone).
inline constexpr uint64_t kConversionMemory = uint64_t{128} << 20;

// How long a request served over HTTP waits for its conversion's turn
// before it is refused.
inline constexpr std::chrono::seconds kConversionWait{30};

// The default disk cache: the system temporary directory + "/kz9_coldtier_cache".
std::string default_cache_dir();

class ColdTierGateway {
 public:
  // Sets the attributes and makes the cache directory (mode 0700, parents
  // as needed). An existing cache directory must be a real directory (not
  // a link) owned by this user and writable by no one else, and must not
  // be the root; otherwise PermissionError / ValueError. Reads no archive,
  // starts no server. `cache_dir` absent or empty: default_cache_dir().
  // Conversions in flight share the memory budget
  // kz9_http::service_memory_budget() and run at most one per usable core
  // (the allocator keeps heaps for as many as the budget's constructor
  // says).
  ColdTierGateway(const std::string& root, std::string host = "127.0.0.1", uint16_t port = 0,
                  std::optional<std::string> cache_dir = std::nullopt, int64_t max_cache_mb = 2048);
  // Stops the server and waits for its connections.
  ~ColdTierGateway();
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;

  const std::string& root() const { return root_; }            // absolute, normalised
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }                      // the bound port after start()
  const std::string& cache_dir() const { return cache_dir_; }  // as given (relative stays relative)
  uint64_t max_cache() const { return max_cache_; }            // disk bound in bytes
  uint64_t hits() const { return hits_; }                      // requests answered from the disk cache
  uint64_t misses() const { return misses_; }                  // requests that converted or copied a source

  // The complete bytes of the object `key` names, or null when the root
  // holds neither an archive nor a plain file for it (a regular file,
  // links followed: a directory names no object). Raises when the
  // object exists but cannot be produced (nothing is cached then). The key
  // is joined to the root unchanged: callers pass only names that stay in
  // the root. Thread-safe; one conversion per object at a time (callers
  // that arrive meanwhile wait for it and count as hits). Each conversion
  // holds about a row group of its table and is counted as
  // kConversionMemory against the budget of conversions(); it waits for
  // its turn at most `wait` (absent: as long as it takes) and raises
  // kz9_http::HttpError 503 saying kConversionsFull when the turn has not
  // come by then (nothing is cached). A
  // conversion runs to its end once begun, its caller gone or not, and its
  // file stays in the cache.
  Object materialize(const std::string& key, std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // What a key names right now: its archive (or plain file), and the
  // identity of that version of it.
  struct Source {
    std::string path;          // the archive or the plain file
    bool archive = false;      // true: converted; false: served unchanged
    base::FileIdentity file;   // device, inode, size, modification time (ns)
    std::string id;            // 40 hex digits: root, key, kind and the identity
  };
  // The source of `key`, or nothing when the root holds neither an
  // archive nor a plain file for it. A link is followed only to a file
  // inside the root: one that leads out of it names no object.
  std::optional<Source> locate(const std::string& key) const;
  // True when `path`, links resolved, lies inside the root.
  bool inside_root(const std::string& path) const;
  // The complete bytes of the version `src` names (materialize(key) once
  // the key is located), cached under its identity. Raises NotATable for
  // an archive that holds no table: an archive becomes Parquet only when
  // its codec is a table's (columnar, qcolumnar) or a schema sidecar says
  // it holds one, and it has a column; OSError when the file changed
  // meanwhile; HttpError 503 as above.
  Object materialize(const Source& src, std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // Why an object could not be produced (`e`, raised by materialize), in
  // words a client may read: the first line of the error's words, with
  // the root's and the temporary directory's paths taken out (the client
  // learns what is wrong with the object, not where the gateway keeps it).
  std::string failure_words(const std::exception& e) const;
  // The disk cache file the object `key` would have now (null: no source).
  std::optional<std::string> cache_path(const std::string& key) const;
  // The budget of the conversions in flight.
  kz9_http::WorkBudget& conversions() { return conversions_; }
  // How long a request served over HTTP waits for its conversion's turn
  // before it is answered 503 (default kConversionWait).
  void set_conversion_wait(std::chrono::milliseconds wait) { conversion_wait_ms_ = wait.count(); }

  // Trims the disk cache to max_cache(), oldest modification time first,
  // counting and removing only the gateway's own cache names.
  void evict_if_needed();

  // Binds host:port (IPv4, HTTP/1.0, one thread per connection, at most
  // kMaxConnections at once, a request head complete within 10 s) and
  // serves GET and HEAD; returns "http://host:port" and sets port() to the
  // bound port. Raises OSError when the listener cannot be bound. Bound to
  // a loopback address (127.0.0.0/8, whatever the host's spelling: 127.1
  // and 0x7f000001 are 127.0.0.1), it answers only requests whose Host
  // names the loopback host or the host it was given (or that have none,
  // as an HTTP/1.0 client may send):
  // another Host is refused 403 (a page that points its own name at this
  // address, DNS rebinding, reads nothing), two Host lines or a malformed
  // one 400. An object that exists but cannot be produced (a damaged
  // archive, a file that cannot be read) answers 500 with the text "the
  // object cannot be read: " and its failure_words, which also go to
  // standard error in one line.
  std::string start();
  // Ends the accept loop and closes the listener; connections being served
  // are not waited for. Safe before start and twice.
  void stop();

 private:
  // materialize(src, wait) for the request `client` (null: a library
  // caller): its conversion's turn is given up when its client leaves
  // (ClientGone) while it waits.
  Object fetch(const Source& src, std::optional<std::chrono::milliseconds> wait, kz9_http::Exchange* client);
  void produce(const Source& src, base::TempFile& out, std::optional<std::chrono::milliseconds> wait,
               kz9_http::Exchange* client);
  void serve(kz9_http::Exchange& ex, bool body);

  std::string root_;
  std::string host_;
  uint16_t port_;
  std::string cache_dir_;
  uint64_t max_cache_;
  base::FileCache cache_;  // "<id>.parquet" in cache_dir_

  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  mutable std::mutex mu_;                   // guards tables_
  std::unordered_set<std::string> tables_;  // identities of archives found to hold a table

  kz9_http::WorkBudget conversions_;         // memory and cores of the conversions in flight
  std::atomic<int64_t> conversion_wait_ms_;  // how long a request over HTTP waits for its conversion's turn

  std::mutex server_mu_;
  std::unique_ptr<kz9_http::Server> server_;             // the running (or last) server
  std::vector<std::unique_ptr<kz9_http::Server>> old_;  // stopped servers, kept until destruction
};

// Called at named points of a tiering run, for the tests that change the
// tree there: "listed" (the files known), then per file "opened",
// "converted", "verified", "flushed" (the archive and its sidecar
// published), "taking" (after every check, just before the rename that
// takes the Parquet file's name), "taken" (the name taken, before the
// checks after it) and "removed".
using TierHook = std::function<void(std::string_view point)>;

// Cold-tiers every *.parquet file under `root` (any depth; dot names and
// dot directories skipped, directory links not followed, directories named
// *.parquet skipped; a table's folder and our programs' work folders
// passed over whole, and a link leading out of the root passed over, each
// with a line on standard output naming it and why): NAME.parquet ->
// NAME.parquet.kz9 + sidecar. Every file is reached from the root held
// open, without following a link that leads out of it at that moment. The
// archive and sidecar are written and proven in a folder of the run's own
// beside the file, take the file's mode (and owner, as root), and are then
// renamed into place over whatever stands at their names, which is never
// opened. A file goes only after the table read back from its archive
// equals its own and archive, sidecar and directory are flushed to disk,
// and only while its path still names that very file: the removal takes
// that file, never one put at its name since. On a mismatch nothing is
// published, the file stays, one line on standard error names the file and
// the first differing column, and the run goes on. A *.parquet that is no
// regular file (a FIFO, a socket, a device), a link leading out put on a
// file's way, or the file moved or changed while the run works (its
// folder moved during the file's removal included: the file is put back)
// ends it with OSError naming the file. Returns {"files",
// "parquet_bytes", "kz9_bytes", "ratio"} over the files tiered.
base::Json tier_dir_to_kz9(const std::string& root, std::optional<uint64_t> row_group = std::nullopt,
                           const TierHook& at_point = {});

// Connections served at once; past them a new one is answered 503 with
// the reason.
inline constexpr size_t kMaxConnections = 512;

// The --cache and --max-cache-mb options of a program that serves this
// gateway's conversions (lakehouse_gate serve, s3_front serve).
std::vector<kz9_args::ArgSpec> cache_options();

// lakehouse_gate serve ROOT [...] | tier ROOT [--row-group N]. `serve`
// returns only by raising; the interrupt ends the process (see main).
int lakehouse_gate_main(const std::vector<std::string>& argv);

}  // namespace lakehouse_gate
