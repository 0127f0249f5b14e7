// One object: download, choose a codec, compress, prove by decoding, upload,
// and delete the source only after the stored archive and the unchanged
// source were checked.
#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "agents/kz9_tier/tier.h"
#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/decompress.h"
#include "agents/ledger/run_dir.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9_tier {
namespace {

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

#ifdef KZ9_TIER_FAULT_POINTS
// The tests' stops: the hook runs, and the process kills itself at the
// point that KZ9_TIER_STOP_AT names ("POINT", or "POINT#N" for its N-th
// passage), or stops itself there (SIGSTOP) for KZ9_TIER_PAUSE_AT, so that
// a test can act and then kill it at that moment.
bool names_this_passage(const char* variable, const std::string& point, int passage) {
  const char* at = std::getenv(variable);
  if (!at) return false;
  const std::string want = at;
  if (want == point) return passage == 1;
  return want == point + "#" + std::to_string(passage);
}

void stop_at(const char* point) {
  if (fault_hook()) fault_hook()(point);
  static std::map<std::string, int> passages;
  const int passage = ++passages[point];
  if (names_this_passage("KZ9_TIER_STOP_AT", point, passage)) ::raise(SIGKILL);
  if (names_this_passage("KZ9_TIER_PAUSE_AT", point, passage)) ::raise(SIGSTOP);
}
#else
inline void stop_at(const char*) {}
#endif


// An entity tag without its quotes, hex digits in lower case.
std::string bare_tag(const std::string& etag) {
  std::string t = etag;
  if (t.rfind("W/", 0) == 0) t.erase(0, 2);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// True when the source object is still what was downloaded (same size and
// entity tag).
bool source_unchanged(S3Client& s3, const std::string& bucket, const std::string& key, const ObjectInfo& source) {
  auto now = s3.head_object(bucket, key);
  return now && !source.etag.empty() && now->size == source.size && bare_tag(now->etag) == bare_tag(source.etag);
}

// True when the stored archive is the local one: the same size and the tag
// S3 computes for what was uploaded, or, when the store names objects
// otherwise, the same SHA-256 read back.
bool stored_archive_matches(S3Client& s3, const std::string& bucket, const std::string& kz9_key,
                            const std::string& local, uint64_t local_size, const std::string& expected_tag,
                            const std::string& back_path) {
  auto info = s3.head_object(bucket, kz9_key);
  if (!info || info->size != local_size) return false;
  if (!info->etag.empty() && bare_tag(info->etag) == bare_tag(expected_tag)) return true;
  ObjectInfo back = s3.download(bucket, kz9_key, back_path);
  return back.size == local_size && sha256_file(back_path) == sha256_file(local);
}

constexpr const char* kMetaSourceEtag = META_SOURCE_ETAG;
constexpr const char* kMetaSourceSize = META_SOURCE_SIZE;
constexpr const char* kMetaSourceSha256 = META_SOURCE_SHA256;
constexpr const char* kMetaCodec = META_CODEC;

// What an existing archive means for its source.
enum class ArchiveState {
  kCurrent,     // it stands for the source as it is (or as it was deleted)
  kSourceGone,  // the source is gone and no record says so
  kRedo,        // the source must be tiered (again)
};

// Compares an existing archive with the source now. An archive made from
// other content than the source holds now (its stored tag or size differ),
// and one no ledger record covers while its source is still there (a run
// was killed between the upload and the record), are made again; an
// archive whose source is gone unrecorded is recorded once it is checked.
// Without a ledger to ask (`recorded` none, a dry run) every archive
// counts as recorded; an archive stored without the source's tag is then
// taken as it is.
ArchiveState check_archive(S3Client& s3, const std::string& bucket, const std::string& key,
                           const ObjectInfo& archive, bool dry_run, const RecordedArchives* recorded,
                           const Log& log) {
  const bool is_recorded = !recorded || record_covers(*recorded, key + ".kz9", archive);
  const auto etag = archive.metadata.find(kMetaSourceEtag);
  const auto size = archive.metadata.find(kMetaSourceSize);
  const bool knows_source = etag != archive.metadata.end() && size != archive.metadata.end();
  if (!knows_source && is_recorded) return ArchiveState::kCurrent;
  std::optional<ObjectInfo> source;
  try {
    source = s3.head_object(bucket, key);
  } catch (const base::Error&) {
    return ArchiveState::kCurrent;  // the next scan looks again
  }
  if (!source) return is_recorded || dry_run ? ArchiveState::kCurrent : ArchiveState::kSourceGone;
  if (knows_source && (bare_tag(source->etag) != etag->second || std::to_string(source->size) != size->second)) {
    if (!dry_run) log("  " + key + " changed since its archive was made; tiering it again");
    return ArchiveState::kRedo;
  }
  return is_recorded ? ArchiveState::kCurrent : ArchiveState::kRedo;
}

// The record of an archive whose source a killed run deleted before the
// ledger held it, after the archive was read back and decoded to the
// source's digest (when the archive names one); a "verify_failed" record
// when it does not decode to it.
std::optional<base::Json> record_interrupted(S3Client& s3, const std::string& bucket, const std::string& key,
                                             const ObjectInfo& archive, const Log& log) {
  const std::string kz9_key = key + ".kz9";
  kz9_agents::RunDir work(base::temp_dir(), std::string(base::kTierRunHead));
  const std::string back = work.path() + "/back.kz9";
  const std::string chk = work.path() + "/chk";
  std::optional<std::string> digest;
  try {
    s3.download(bucket, kz9_key, back);
    kz9::decompress(back, chk, "check of s3://" + bucket + "/" + kz9_key);
    digest = sha256_file(chk);
  } catch (const S3Error&) {
    throw;
  } catch (const base::Error& e) {
    log("  !! " + std::string(e.what()));
  }
  const auto want = archive.metadata.find(kMetaSourceSha256);
  if (!digest || (want != archive.metadata.end() && want->second != *digest)) {
    log("  !! VERIFY FAILED, not recording: " + kz9_key + " (its source is gone)");
    return base::Json{{"key", key}, {"action", "verify_failed"}};
  }
  const uint64_t orig_bytes = base::file_size(chk);
  const uint64_t compressed_bytes = base::file_size(back);
  const auto codec = archive.metadata.find(kMetaCodec);
  const double ratio = base::round_decimals(
      static_cast<double>(orig_bytes) / static_cast<double>(std::max<uint64_t>(compressed_bytes, 1)), 2);
  log("  recorded after an interrupted run: " + key + " (original deleted)");
  return base::Json{{"key", key},
                    {"kz9_key", kz9_key},
                    {"action", "tiered"},
                    {"orig_bytes", orig_bytes},
                    {"compressed_bytes", compressed_bytes},
                    {"ratio", ratio},
                    {"sha256", *digest},
                    {"codec", codec != archive.metadata.end() ? codec->second : std::string()},
                    {"ts", static_cast<int64_t>(std::time(nullptr))},
                    {"original_deleted", true}};
}

}  // namespace

void set_fault_hook(FaultHook hook) { fault_hook() = std::move(hook); }

bool record_covers(const RecordedArchives& recorded, const std::string& kz9_key, const ObjectInfo& archive) {
  const auto last = recorded.find(kz9_key);
  if (last == recorded.end()) return false;
  const auto digest = archive.metadata.find(kMetaSourceSha256);
  return digest == archive.metadata.end() || digest->second == last->second;
}

std::optional<base::Json> recover_archive(S3Client& s3, const std::string& bucket, const std::string& kz9_key,
                                          const RecordedArchives& recorded, const Log& log) {
  const std::string key = kz9_key.substr(0, kz9_key.size() - std::string(".kz9").size());
  const std::optional<ObjectInfo> archive = s3.head_object(bucket, kz9_key);
  if (!archive || record_covers(recorded, kz9_key, *archive) || s3.head_object(bucket, key)) return std::nullopt;
  return record_interrupted(s3, bucket, key, *archive, log);
}

std::optional<base::Json> tier_object(S3Client& s3, const std::string& bucket, const std::string& key,
                                      bool delete_original, bool dry_run, const Log& log,
                                      const RecordedArchives* recorded) {
  const std::string kz9_key = key + ".kz9";

  // Already tiered: any failure of the test counts as "not yet".
  std::optional<ObjectInfo> archive;
  try {
    archive = s3.head_object(bucket, kz9_key);
  } catch (const base::Error&) {
  }
  if (archive) {
    switch (check_archive(s3, bucket, key, *archive, dry_run, recorded, log)) {
      case ArchiveState::kCurrent:
        log("  skip (already tiered): " + key);
        return std::nullopt;
      case ArchiveState::kSourceGone:
        return record_interrupted(s3, bucket, key, *archive, log);
      case ArchiveState::kRedo:
        break;
    }
  }

  if (dry_run) {
    log("  would tier: " + key);
    return base::Json{{"key", key}, {"action", "would_tier"}};
  }

  // The work folder is found by its name and removed by a later run when
  // this one is killed.
  kz9_agents::RunDir work(base::temp_dir(), std::string(base::kTierRunHead));
  const std::string in = work.path() + "/in";
  const std::string out = work.path() + "/out.kz9";
  const std::string chk = work.path() + "/chk";

  stop_at("before-download");
  ObjectInfo source;
  try {
    source = s3.download(bucket, key, in);
  } catch (const S3Error& e) {
    // Deleted since the listing: nothing to tier, and the scan goes on.
    if (e.status != 404) throw;
    log("  !! skipped " + key + " (vanished since the listing)");
    return std::nullopt;
  }
  const uint64_t orig_bytes = base::file_size(in);
  const std::string digest = sha256_file(in);

  const kz9::Selection selection = kz9::auto_select(in, "query");
  kz9::CompressOptions options;
  options.preset = 9;
  options.delimiter = selection.delimiter && !selection.delimiter->empty() ? *selection.delimiter : ",";
  options.quote_aware = false;
  options.backend = kz9::B_XZ;
  options.keep_queryable = true;
  options.quiet = true;
  kz9::CompressInput input;
  input.path = in;
  const uint64_t compressed_bytes =
      kz9::run_compress(kz9::registry_codec_factory(), selection.domain, std::move(input), out, options).written;

  stop_at("after-compress");
  kz9::decompress(out, chk, "check of s3://" + bucket + "/" + key);
  if (sha256_file(chk) != digest) {
    log("  !! VERIFY FAILED, not tiering: " + key);
    return base::Json{{"key", key}, {"action", "verify_failed"}};
  }

  // An archive of content the source no longer holds would stand for it
  // and make every later scan skip the new content: the source is checked
  // before the upload, and again after it, when a change removes the
  // archive just stored.
  auto changed = [&] {
    log("  !! " + key + " changed while it was compressed; not tiered (the next scan takes the new content)");
    return std::nullopt;
  };
  if (!source_unchanged(s3, bucket, key, source)) return changed();
  // The archive carries what it was made from, so that a later scan can
  // tell it from the source's current content.
  const Metadata made_from = {{kMetaSourceEtag, bare_tag(source.etag)},
                              {kMetaSourceSize, std::to_string(source.size)},
                              {kMetaSourceSha256, digest},
                              {kMetaCodec, selection.domain}};
  const std::string expected_tag = s3.upload_file(out, bucket, kz9_key, made_from);
  stop_at("after-upload");
  if (!source_unchanged(s3, bucket, key, source)) {
    s3.delete_object(bucket, kz9_key);
    return changed();
  }
  const double ratio = base::round_decimals(static_cast<double>(orig_bytes) / static_cast<double>(std::max<uint64_t>(compressed_bytes, 1)), 2);
  base::Json rec = {{"key", key},
                    {"kz9_key", kz9_key},
                    {"action", "tiered"},
                    {"orig_bytes", orig_bytes},
                    {"compressed_bytes", compressed_bytes},
                    {"ratio", ratio},
                    {"sha256", digest},
                    {"codec", selection.domain},
                    {"ts", static_cast<int64_t>(std::time(nullptr))}};

  bool deleted = false;
  if (delete_original) {
    if (!stored_archive_matches(s3, bucket, kz9_key, out, compressed_bytes, expected_tag, work.path() + "/back"))
      throw base::RuntimeError("S3 archive " + bucket + "/" + kz9_key +
                               " does not match the verified local archive; original kept");
    if (source_unchanged(s3, bucket, key, source)) {
      s3.delete_object(bucket, key);
      stop_at("after-delete");
      rec["original_deleted"] = true;
      deleted = true;
    } else {
      s3.delete_object(bucket, kz9_key);
      return changed();
    }
  }

  log("  tiered " + key + ": " + base::group_u(orig_bytes) + " -> " + base::group_u(compressed_bytes) + " (" +
      base::float_repr(ratio) + "x)" + (deleted ? "  [original deleted]" : ""));
  return rec;
}

}  // namespace kz9_tier
