// CloudStore: the managed object service's store. Every object lives below
// one root as a verified container file <root>/<key>.kz9 beside its
// metadata sidecar <root>/<key>.kz9meta (one JSON object); the tree is the
// only truth: no index, no database, and a container copied in by hand is
// an object too.
//
// Writes are verified and durable: put encodes the bytes with the codec
// that automatic selection (policy "query") picks, writes the container to
// a temporary file in the work folder beside its final place, decodes that
// very file again, compares SHA-256 digests, and only then publishes it by
// a durable rename, its record with it (see Temporaries). Publication and
// deletion of one key are serialised, so a container and its sidecar
// always come from one put. A record is trusted only while its sha256
// equals the digest in the container's integrity trailer; a container
// with no such record (copied in by hand, or left by an earlier version
// of the store) gets one rebuilt from its bytes, so no version's size or
// entity tag is ever shown beside another's bytes.
//
// Keys and files: a key's normal form (its listed form) drops leading and
// trailing "/", empty segments and "." segments but a last one; keys that
// differ only there name the same object, for reads. A key whose last segment is longer than
// 247 bytes (or another segment longer than 255), which no file name can
// hold, is kept under .kz9:long/ as the SHA-256 of its normal form, its
// sidecar holding the key; the listing reads the key back from there. No key maps into that folder otherwise (a key holds
// no ":").
//
// Temporaries: each folder that holds objects keeps the store's
// temporary work in a folder of its own, WORK_DIR, that no key maps into
// (a key holds no ":"): there, in writers' folders (core/files), the
// containers being written (".kz9put"), the sidecars being written
// (".part"); in the root's, the uploads being received (".kz9body").
// Below the root the store makes no temporary anywhere else (its decode
// cache lives in the temporary folder, see Reads), so what it sweeps is
// never an object's, whatever a key looks like (a key of the form of a
// writer's folder, ".kz9tmp-124-ffffffffffff/z.csv", is an object like
// any other).
//
// An object and its record are one: a put writes the new record into
// WORK_DIR as the put's pending record "<name>.kz9meta" first, then
// publishes the container, then renames the pending record over the
// sidecar. Reads take the pending record while it describes the container
// in place; opening a store finishes a put a kill interrupted (its
// container in place: the record becomes its sidecar) or drops its
// pending record (the old container, or none, in place), and removes the
// writers' folders of ended processes in every WORK_DIR. It also removes
// what earlier versions of the store left beside the objects: loose files
// named ".kz9tmp-", twelve letters or digits and ".kz9put", ".kz9body" or
// ".part", and writers' folders holding nothing else. Nothing else is
// removed: no object, no record, no folder a key names.
//
// Reads: an object is decoded piece by piece (as its codec hands the
// output on: a table, a log, the raw form, a framed container) into a
// file of the decode cache, a private folder of this process in the
// temporary folder whose files are bounded by decode_cache_bytes (the
// least recently used go first; a file is removed when the store ends),
// and read from there a slice at a time; decoded objects of at most
// kHeldBytes are kept in memory besides, bounded by decode_memory_bytes.
// Both are keyed by the container's identity (device, inode, size,
// modification time), with one decode per key at a time: a read of an
// object the cache holds decodes nothing. Queryable objects are handed out
// as shared readers from a second cache, bounded by container bytes.
//
// Encodes: the encodes in flight hold at most encode_memory bytes between
// them. Each reserves what its body needs (encode_need) before it reads
// the body (a received body waits in its file, holding no memory) and
// keeps it through its proof and verification; one that does not fit
// waits for its turn, the smallest first, and an eighth of the bound is
// kept for small encodes, so a small upload is never held behind large
// ones (the budget of services/http/work_budget). An encode for a request
// whose client leaves (put_file with `client`), while it waits or at any
// step until it is published, stops within a second: ClientGone, nothing
// published, its temporaries removed.
//
// Thread-safe: any number of threads may call any operation at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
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

#include "container/proof_gate.h"
#include "core/bytes.h"
#include "core/file_cache.h"
#include "core/files.h"
#include "core/json.h"
#include "readers/kz9_reader.h"
#include "services/http/work_budget.h"

namespace kz9_cloud {

// The folder below the root that holds the objects of long keys.
inline constexpr const char* LONG_KEYS_DIR = ".kz9:long";
// The folder in each folder of objects that holds the store's temporary
// work and the records of puts being published (a name the tree walkers
// know, and pass over).
inline constexpr const char* WORK_DIR = base::kCloudWorkName.data();

// The normal (listed) form of a key: "/" at either end, empty segments
// and "." segments but a last one dropped ("/a//./b/" -> "a/b"; "a/."
// stays, its file being "a/..kz9"). Checks nothing else.
std::string normal_key(std::string_view key);

// What must hold of the object in place when a put publishes: called with
// the entity-tag digest (MD5, hex) of the current object, or nothing when
// there is none; raises to refuse the put.
using PutCondition = std::function<void(const std::optional<std::string>& current_md5)>;

// The user metadata kept with an object: each name (lower case, without
// "x-amz-meta-") and its value.
using UserMetadata = std::map<std::string, std::string>;

// The member of a metadata record that holds the object's user metadata
// (an object of name to value text; absent when the object has none).
inline constexpr const char* USER_METADATA_MEMBER = "metadata";

// The store's ten counters, in the order the statistics page shows them.
struct CloudStats {
  uint64_t puts = 0;
  uint64_t gets = 0;
  uint64_t deletes = 0;
  uint64_t sql = 0;
  uint64_t orig_bytes_in = 0;
  uint64_t stored_bytes = 0;
  uint64_t bytes_served = 0;
  uint64_t sql_bytes_read = 0;
  uint64_t sql_block_bytes = 0;
  uint64_t sql_rows = 0;
  // The ten members in order, as a JSON object.
  base::Json to_json() const;
};

// Decoded objects of at most this many bytes are kept in memory once read.
inline constexpr uint64_t kHeldBytes = uint64_t{256} << 10;

// One decoded version of an object: its size and digests (lower-case hex),
// and its bytes, held in memory or in its file of the decode cache (open:
// readable as long as this object lives, even once the cache let it go).
struct StoredObject {
  uint64_t size = 0;
  std::string sha256;
  std::string md5;                               // the entity tag's digest
  base::Bytes held;                              // the bytes, when held in memory
  std::shared_ptr<const base::CachedFile> file;  // else the file that holds them

  // The bytes [offset, offset + n), cut at the end; raises OSError.
  base::Bytes read(uint64_t offset, uint64_t n) const;
  // Every byte (for callers that take a whole object anyway).
  base::Bytes bytes() const { return read(0, size); }
};

// A queryable object: its shared reader and its column names (absent when
// the table has no row group or no column): a table's header cells
// without their CSV quoting, a JSON archive's field names.
struct QueryableObject {
  std::shared_ptr<const kz9_readers::KZ9Reader> reader;
  std::optional<std::vector<std::string>> names;
};

// One version of a stored object read whole: its bytes and digests, its
// metadata record, and the container's identity (device, inode, size,
// modification time in ns), all from the one container opened.
struct ObjectRead {
  std::shared_ptr<const StoredObject> object;
  base::Json meta;
  base::FileIdentity source;
};

// What opening a store found of the puts a kill interrupted.
struct StartupSweep {
  uint64_t finished = 0;  // container in place: its record made its sidecar
  uint64_t dropped = 0;   // container never published: its record removed
};

// What an encode of a body of `body` bytes is reckoned to hold at most:
// the body and the copies the encode and its checks make of it, and the
// xz coders it may run at once (within a compress's coder budget).
uint64_t encode_need(uint64_t body);

// Bounds of the store's resources.
struct CloudStoreOptions {
  // Bytes the encodes in flight may hold between them; 0: a preset-9
  // encoder's 704 MiB for each usable core, as many as the free memory
  // holds, at least one.
  uint64_t encode_memory = 0;
  // Decoded bytes kept for reads in the decode cache's files (in the
  // temporary folder, which may be memory); 0: a quarter of the free
  // memory, between 256 MiB and 2 GiB.
  uint64_t decode_cache_bytes = 0;
  // Decoded bytes of objects of at most kHeldBytes kept in memory; 0:
  // 64 MiB.
  uint64_t decode_memory_bytes = 0;
  // Container bytes held by cached readers; 0: as decode_cache_bytes.
  uint64_t reader_cache_bytes = 0;
  // Codec objects for put (tests); empty: the codec registry.
  kz9::CodecFactory factory;
  // Tests: called with the step and the key on a put's thread as it
  // reaches each of its steps, so that a test may hold it there: "line"
  // (about to wait for its turn), "turn" (its turn has come, nothing read
  // yet), "verify" (the container written, about to be decoded again),
  // "published" (the object in place, its answer not yet given).
  std::function<void(std::string_view step, std::string_view key)> put_step;
};

class CloudStore {
 public:
  // Makes `root` absolute and lexically normal and creates it with its
  // parents; raises the file system's error (also when it is no directory).
  // Settles what interrupted processes left below the root (see
  // Temporaries).
  explicit CloudStore(const std::string& root, CloudStoreOptions options = {});
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  const std::string& root() const { return root_; }
  // Construction time, wall-clock seconds since the epoch.
  double t0() const { return t0_; }
  // The interrupted puts that opening the store finished or dropped.
  const StartupSweep& swept() const { return swept_; }

  // Absolute path of the file that holds `key` with `suffix`: leading and
  // trailing "/" removed, the segments joined below the root, normalised by
  // text alone (a long key: below LONG_KEYS_DIR by the SHA-256 of its
  // normal form). ValueError "invalid key" for an empty key, a ".."
  // segment, a backslash or ":" anywhere, or a path that leaves the root.
  std::string _path(std::string_view key, std::string_view suffix = ".kz9") const;
  // True when `key` (in normal form) is kept below LONG_KEYS_DIR.
  static bool is_long_key(std::string_view key);
  // True when the store can hold `key` as files: _path accepts it, it has
  // no NUL, no segment is too long for the file system, no symbolic link
  // lies on its path below the root, and its container path is not a
  // directory. ValueError "invalid key" only for what _path refuses.
  bool holdable(std::string_view key) const;

  // Encodes, verifies and publishes `data` under `key`; returns the
  // metadata record (key, content_type, orig_bytes, compressed_bytes,
  // ratio, sha256, codec, ts, md5, and `metadata` when `user_metadata` is
  // not empty), as written to the sidecar. Raises
  // ValueError "invalid key" (a key the store cannot hold included, before
  // anything is encoded), RuntimeError "verify_failed", KZ9Error of the
  // verification decode, and the errors of selection, compress and the
  // file system; compress's refusal (base::ProofRefused) passes untouched.
  // A failed put leaves the object as it was (parent directories may stay).
  // `condition`, when given, is asked before the encode and again, with
  // the key's publication held, just before the new object replaces the
  // current one; its error passes unchanged and nothing is published.
  base::Json put(std::string_view key, base::BytesView data,
                 const std::string& content_type = "application/octet-stream", const PutCondition& condition = {},
                 const UserMetadata& user_metadata = {});
  // The same for a body received into the file `body_path` (read only
  // once the encode's turn has come, so waiting uploads hold no memory).
  // With `client`, the request it serves: when its client leaves, the put
  // stops within a second wherever it is (waiting for its turn, encoding,
  // verifying) and raises kz9_http::ClientGone; nothing is published.
  base::Json put_file(std::string_view key, const std::string& body_path,
                      const std::string& content_type = "application/octet-stream",
                      const PutCondition& condition = {}, const UserMetadata& user_metadata = {},
                      kz9_http::Exchange* client = nullptr);
  // A new temporary file below the root for the body of an upload to
  // `key` (removed when the object dies); its failures name the object.
  std::unique_ptr<base::TempFile> body_file(std::string_view key) const;

  // The object's exact bytes and digests, or null when there is none.
  // Raises "invalid key", KZ9Error of the decode, file-system errors.
  std::shared_ptr<const StoredObject> get_object(std::string_view key);
  // The object's exact bytes (a copy), or absent.
  std::optional<base::Bytes> get(std::string_view key);
  // The object's bytes with the metadata record of that very version (as
  // meta gives it), or absent. Raises as get_object.
  std::optional<ObjectRead> read(std::string_view key);

  // The metadata record: the sidecar's, while its sha256 matches the
  // container's trailer (or when the container is gone); otherwise the
  // record rebuilt from the container (key, content_type
  // "application/octet-stream", orig_bytes, compressed_bytes, sha256, md5).
  // Null when the object is absent. Raises "invalid key" and the read's
  // errors of the rebuild.
  std::optional<base::Json> meta(std::string_view key);
  // The sidecar's record as written, whether or not it still describes
  // the container: what is known of an object whose container cannot be
  // read. Absent when there is no readable sidecar. Never raises.
  std::optional<base::Json> recorded_meta(std::string_view key) const;

  // Removes the object's container and sidecar; true when the container
  // existed and was removed. Never raises for the key or its files.
  bool delete_key(std::string_view key);
  // True when `key` names a stored object (a container in place). Never
  // raises for the key.
  bool contains(std::string_view key) const;
  // The entity tag's digest (MD5, hex) of the object in place, or nothing
  // when there is none: its record's, or its decode's when the record no
  // longer describes it. Raises as meta.
  std::optional<std::string> current_md5(std::string_view key);

  // Keys of the stored objects that start with `prefix` (plain text
  // prefix), sorted by code point: the keys a request can name (UTF-8
  // text that the key rules accept), so a container copied in under a
  // name no key maps to is not listed.
  std::vector<std::string> list_keys(std::string_view prefix = "") const;

  // The object's cached queryable reader, or null when the key has no
  // queryable object. Raises "invalid key" and the reader's errors other
  // than NotQueryable.
  std::shared_ptr<const QueryableObject> reader_for(std::string_view key);

  // A copy of the counters.
  CloudStats stats() const;
  // Counts one object read answered with `body_bytes` (the HTTP front-end).
  void count_read(uint64_t body_bytes);
  // Counts one executed SQL query (run_sql).
  void count_sql(uint64_t rows, uint64_t bytes_read, uint64_t block_bytes);

  // Decodes actually run by get_object and meta (a cache hit runs none).
  uint64_t decodes() const { return decodes_.load(); }
  // The bounds in force.
  uint64_t encode_memory() const { return encodes_->bytes(); }
  uint64_t decode_cache_bytes() const { return decode_cache_bytes_; }
  uint64_t decode_memory_bytes() const { return decode_memory_bytes_; }
  uint64_t reader_cache_bytes() const { return reader_cache_bytes_; }

 private:
  using Identity = base::FileIdentity;
  struct OpenFile;                       // an opened container and its identity
  struct ReaderEntry {
    Identity id;
    std::shared_ptr<const QueryableObject> object;
    uint64_t cost = 0;
  };

  std::mutex& key_lock(const std::string& path);  // serialises publication per key
  base::Json put_impl(std::string_view key, const base::BytesView* data, const std::string* body_path,
                      const std::string& content_type, const PutCondition& condition,
                      const UserMetadata& user_metadata, kz9_http::Exchange* client);
  void sweep_interrupted_work();  // at construction (see Temporaries)
  bool nameable(std::string_view key) const;      // a key a request can name
  std::optional<OpenFile> open_container(std::string_view key) const;
  std::shared_ptr<const StoredObject> decode(const OpenFile& f);
  // Keeps what is known of the version `id` (lock_ held).
  void remember_decoded(const Identity& id, std::shared_ptr<const StoredObject> known);
  std::optional<base::Json> read_sidecar(std::string_view key) const;
  // The record of the version `f`: `record` (the sidecar's) when it
  // describes that version, else one rebuilt by decoding it.
  base::Json meta_of(const OpenFile& f, std::string_view key, std::optional<base::Json> record);
  void drop_reader(const std::string& key);

  std::string root_;
  double t0_ = 0;
  StartupSweep swept_;
  kz9::CodecFactory factory_;
  std::function<void(std::string_view, std::string_view)> put_step_;
  uint64_t decode_cache_bytes_ = 0;
  uint64_t decode_memory_bytes_ = 0;
  uint64_t reader_cache_bytes_ = 0;

  // What the store knows of a decoded version: an object held in memory,
  // or the size and digests of one whose bytes are in its cache file.
  struct Decoded {
    std::shared_ptr<const StoredObject> object;  // no file: that is looked up anew
    std::list<Identity>::iterator lru;
  };

  mutable std::mutex lock_;  // guards stats_, the caches in memory and their LRU lists
  CloudStats stats_;
  std::map<std::string, ReaderEntry> readers_;                 // key as passed
  std::list<std::string> reader_lru_;                          // front: most recent
  uint64_t reader_bytes_ = 0;
  std::map<Identity, Decoded> decoded_;
  std::list<Identity> decoded_lru_;                            // front: most recent
  uint64_t held_bytes_ = 0;                                    // of the objects held in memory
  mutable std::mutex records_mu_;
  mutable std::map<Identity, base::Json> records_;  // sidecars read, by their file's identity
  std::unique_ptr<base::TempDir> cache_dir_;                   // the decode cache's folder
  std::unique_ptr<base::FileCache> cache_;                     // its files

  std::unique_ptr<kz9_http::WorkBudget> encodes_;  // the memory of the encodes in flight

  static constexpr size_t kKeyLocks = 64;
  std::mutex key_locks_[kKeyLocks];     // by hash of the container path
  std::mutex decode_locks_[kKeyLocks];  // one decode per key at a time
  std::atomic<uint64_t> decodes_{0};
};

}  // namespace kz9_cloud
