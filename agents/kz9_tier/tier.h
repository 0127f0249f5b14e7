// kz9_tier: the S3 cold-tiering agent. A scan lists one bucket page by
// page, selects keys by name and age, turns each selected object into a
// verified archive `<key>.kz9` beside it (deleting the source only on
// request, and only after the stored archive and the unchanged source were
// checked), and appends what it tiered to the hash-chained ledger object
// at the bucket root.
//
// Data-loss rules beyond the plain flow:
//   - an archive is kept only while the source has the size and tag it
//     was downloaded with (checked before the upload, after it, and before
//     a deletion; a changed source has its new archive removed and is
//     left for the next scan);
//   - a source is deleted only when the uploaded archive has the local
//     archive's size and entity tag (or reads back with its SHA-256) and
//     the source is unchanged;
//   - an object deleted between the listing and its download is skipped;
//   - each object is worked on in a folder of the run's own
//     ("kz9tier-<pid>-XXXXXX" in the temporary folder); a later run removes
//     the folders of runs that were killed;
//   - the ledger object counts as empty only on 404 NoSuchKey; any other
//     read failure, a body that is not UTF-8 or a last line that is not a
//     chained record ends the scan without writing the ledger, and it is
//     read and checked before the first object of a scan is touched, so
//     such a ledger stops the scan before anything is tiered or deleted;
//   - a truncated listing page without a continuation token is an error;
//   - each object is recorded as soon as it is done (a part object of the
//     ledger, folded into the ledger object at the scan's end), so a scan
//     that ends in an error or is killed has recorded the work it
//     finished; an archive stores the source's tag, size and digest, and a
//     record covers it only when it is the last record of its key and
//     holds that digest. A later scan tiers a source again whose archive
//     was made from other content, or that no record covers, and records
//     (after checking it decodes) an archive whose source a killed scan
//     deleted unrecorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/kz9_tier/s3_client.h"
#include "core/json.h"

namespace kz9_tier {

// Key of the ledger object at the bucket root (never tiered).
inline constexpr const char* LEDGER_KEY = ".kz9_tier_ledger.jsonl";
// Key prefix of the ledger's parts: "<prefix><n>", n = 1, 2, ... (never
// tiered). Each holds the chained line of one record appended since the
// ledger object was last folded.
inline constexpr const char* LEDGER_PARTS_PREFIX = ".kz9_tier_ledger.jsonl.parts/";
// Key prefix of a fold's copy of the whole ledger text: "<prefix><MD5 of
// the text, hex>" (never tiered), written before the ledger object is
// and deleted after the fold's parts.
inline constexpr const char* LEDGER_FOLD_PREFIX = ".kz9_tier_ledger.jsonl.fold/";
// Suffixes of objects that are already compressed (never tiered).
extern const std::vector<std::string> ALREADY;

// A duration text ("7d", "12h", "30m", "90s", "1w", "3600", "1.5h") in
// whole seconds, truncated toward zero. Raises ValueError for text whose
// number does not parse and for a number that is not finite.
int64_t dur(const std::string& s);

// True when `key` may be tiered: not the ledger or one of its parts, no ALREADY suffix, and
// (with patterns) a base name that matches one of the shell-style
// `includes`.
bool should_tier(const std::string& key, const std::vector<std::string>& includes);

// Seconds since the epoch of an ISO 8601 date-time ("2026-12-14T15:20:30.000Z",
// offsets allowed) or of a number text. Raises ValueError for anything else.
double epoch(const std::string& value);

// The include option split at "," into trimmed, non-empty patterns.
std::vector<std::string> split_includes(const std::string& text);

// The parsed command line (field names of the options).
struct Options {
  std::string bucket;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::string prefix;
  std::string older_than = "7d";
  std::string include = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl";
  bool delete_original = false;
  int64_t interval = 300;
  bool once = false;
  bool dry_run = false;
  std::optional<double> now;
};

// The client of `args`: endpoint (default: the region's AWS endpoint),
// region (--region, AWS_REGION, AWS_DEFAULT_REGION, us-east-1) and keys:
// the options' pair, else KZ9_TIER_ACCESS_KEY / KZ9_TIER_SECRET_KEY (each
// resolved by itself; a pair is used only when both are set), else
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), else
// the profile (AWS_PROFILE, default "default") of the shared credentials
// file (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials).
std::unique_ptr<S3Client> make_client(const Options& args, ClientTuning tuning = {});

// A listing, drawn entry by entry; a page is requested only when the
// consumer draws past the last entry of the one before.
class ObjectLister {
 public:
  ObjectLister(S3Client& s3, std::string bucket, std::string prefix);
  // The next entry; none at the end. Raises the listing's errors and
  // ValueError for a truncated page that carries no continuation token.
  std::optional<ListEntry> next();
  int requests() const { return requests_; }  // pages requested so far

 private:
  S3Client& s3_;
  std::string bucket_, prefix_;
  ListPage page_;
  size_t at_ = 0;
  bool started_ = false;
  bool done_ = false;
  int requests_ = 0;
};

// One line of output (no line end).
using Log = std::function<void(const std::string&)>;
// Writes the line and a line feed to standard output.
void print_line(const std::string& line);

// SHA-256 of the file at `path` (64 lower-case hex digits), read in 1 MiB
// chunks.
std::string sha256_file(const std::string& path);

// The archives the ledger's "tiered" records name, each with the sha256
// of its last such record.
using RecordedArchives = std::map<std::string, std::string>;

// The user metadata names an archive is stored with: the source's tag,
// size and SHA-256 when it was downloaded, and the codec.
inline constexpr const char* META_SOURCE_ETAG = "kz9-source-etag";
inline constexpr const char* META_SOURCE_SIZE = "kz9-source-size";
inline constexpr const char* META_SOURCE_SHA256 = "kz9-source-sha256";
inline constexpr const char* META_CODEC = "kz9-codec";

// True when a record covers the stored archive `kz9_key` (as HeadObject
// describes it): the last record of that key holds the digest stored with
// the archive. An archive stored without one (by an earlier version) is
// covered by any record.
bool record_covers(const RecordedArchives& recorded, const std::string& kz9_key, const ObjectInfo& archive);

// The bucket ledger: the ledger object LEDGER_KEY and its parts. A record
// is appended as a part of its own (one small PUT); the parts are folded
// into the ledger object (one PUT of the whole object, then a DELETE per
// part) at the end of a scan and whenever they are as many as the ledger's
// lines (at least 1,000), so a scan of N objects moves ledger bytes in
// proportion to the ledger and N, not to their product.
//
// A kill at any point loses no record whose part PUT was answered and
// duplicates none: a part whose line the ledger object already holds (its
// chain among the object's chains: a fold killed before its deletions) is
// skipped by every reader and deleted by the next fold. A store may keep
// a request cut short by the writer's death as a shorter object: a fold
// first writes the whole new text as a copy named by its MD5, and a copy
// whose text has that MD5 stands for the ledger object (which the next
// fold writes again); a copy or a part that is not whole (a part's text
// ends in a line feed) was never acknowledged and is passed over.
class BucketLedger {
 public:
  // Reads the ledger object and its parts. Only a 404 NoSuchKey is an
  // empty ledger; any other failure to read, text that is not UTF-8, a
  // last line that is not a chained record, or a part whose lines are not
  // chained records raises an error naming the object (S3Error,
  // UnicodeDecodeError, ValueError).
  BucketLedger(S3Client& s3, std::string bucket);
  // The archives the records name (ledger and parts).
  const RecordedArchives& recorded() const { return recorded_; }
  // Every record (ledger, then the parts not yet folded), in order,
  // without its chain.
  std::vector<base::Json> records() const;
  // Appends `rec` as a new part; folds when the parts are many.
  void append(const base::Json& rec);
  // Writes the ledger text with the parts' lines and `more` records after
  // its own, first as the fold's copy and then as the ledger object, then
  // deletes the parts and the copies. Writes nothing when there is nothing
  // to add and the ledger object is whole.
  void fold(const std::vector<base::Json>& more = {});
  // Part objects in the bucket now (folded or not).
  size_t parts() const { return part_keys_.size(); }

 private:
  std::string name(const std::string& key) const;
  S3Client& s3_;
  std::string bucket_;
  std::vector<std::string> lines_;    // the ledger object's record lines, as stored
  std::vector<std::string> pending_;  // the parts' lines the ledger object does not hold
  std::vector<std::string> part_keys_;
  std::vector<std::string> fold_keys_;  // copies of folds in the bucket
  bool object_stale_ = false;           // the ledger object lacks lines a whole copy holds
  uint64_t next_part_ = 1;
  std::string head_;  // chain of the last record, "" when none
  RecordedArchives recorded_;
};

// Every record of the bucket's ledger, parts included (see BucketLedger).
std::vector<base::Json> ledger_records(S3Client& s3, const std::string& bucket);

// Tiers one object; none when its archive already exists, when the object
// is gone by the time it is read ("  !! skipped KEY (vanished since the
// listing)") and when it changed while it was compressed (its archive is
// not kept; the next scan takes the new content). Records:
// tiered (nine members, `original_deleted` tenth when the source was
// deleted), {key, action "would_tier"} on a dry run, {key, action
// "verify_failed"} when the decoded archive differs from the download.
//
// An existing archive is compared with the source first: the archive
// stores the source's tag, size and digest it was made from. A source
// whose tag or size differ from them is tiered again (its archive
// replaced). With `recorded`, what the ledger holds: an archive no record
// covers (see record_covers) whose source is still there is made again (a
// run was killed before its record), and one whose source is gone is read
// back, checked to decode to the stored digest and recorded ("  recorded
// after an interrupted run: KEY (original deleted)").
std::optional<base::Json> tier_object(S3Client& s3, const std::string& bucket, const std::string& key,
                                      bool delete_original, bool dry_run, const Log& log = print_line,
                                      const RecordedArchives* recorded = nullptr);

// An archive `kz9_key` (a key ending in ".kz9") met in a listing, looked
// at with one HeadObject: when no record covers it (see record_covers) and
// its source is gone (a scan was killed between the deletion and its
// record), it is read back, checked to decode to the digest stored with
// it, and its tiered record returned ("  recorded after an interrupted
// run: KEY (original deleted)"), or a "verify_failed" record. None when
// the archive is gone, covered, or its source is still there (the
// source's own turn tiers it).
std::optional<base::Json> recover_archive(S3Client& s3, const std::string& bucket, const std::string& kz9_key,
                                          const RecordedArchives& recorded, const Log& log = print_line);

// Appends one chained line per record to the bucket's ledger object (with
// the parts not yet folded before them) and writes the object back. An
// empty list makes no request. A ledger that cannot be appended to (see
// BucketLedger) raises an error naming the object and is left as it was.
void append_ledger(S3Client& s3, const std::string& bucket, const std::vector<base::Json>& recs);

// Named points of tier_object at which a fault-injection build calls the
// hook ("before-download", "after-compress", "after-upload",
// "after-delete"); production builds never call it.
using FaultHook = std::function<void(const char* point)>;
void set_fault_hook(FaultHook hook);

// One scan: every record, in listing order. Unless it is a dry run, the
// ledger is read and checked before the first selected object is touched,
// each tiered record is appended to it (as a part) as soon as its object
// is done, and the parts are folded into the ledger object at the end.
std::vector<base::Json> run_once(S3Client& s3, const Options& args, const Log& log = print_line);

// The command line (without the program name): 0 after a once-mode scan,
// 3 when that scan met a failed verification; loop mode does not return.
int main(const std::vector<std::string>& argv, ClientTuning tuning = {});

// The program: main() with the usual endings (parser refusals 2, an
// escaping error 1 with its message on standard error, exit requests
// their own status).
int program_main(int argc, char** argv);

}  // namespace kz9_tier
