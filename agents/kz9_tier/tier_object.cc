// One object: download, choose a codec, compress, prove by decoding, upload,
// and delete the source only after the stored archive and the unchanged
// source were checked.
#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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
// point that KZ9_TIER_STOP_AT names.
void stop_at(const char* point) {
  if (fault_hook()) fault_hook()(point);
  const char* at = std::getenv("KZ9_TIER_STOP_AT");
  if (at && std::string(at) == point) ::raise(SIGKILL);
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

}  // namespace

void set_fault_hook(FaultHook hook) { fault_hook() = std::move(hook); }

std::optional<base::Json> tier_object(S3Client& s3, const std::string& bucket, const std::string& key,
                                      bool delete_original, bool dry_run, const Log& log) {
  const std::string kz9_key = key + ".kz9";

  // Already tiered: any failure of the test counts as "not yet".
  try {
    if (s3.head_object(bucket, kz9_key)) {
      log("  skip (already tiered): " + key);
      return std::nullopt;
    }
  } catch (const base::Error&) {
  }

  if (dry_run) {
    log("  would tier: " + key);
    return base::Json{{"key", key}, {"action", "would_tier"}};
  }

  // The work folder is found by its name and removed by a later run when
  // this one is killed.
  kz9_agents::RunDir work(base::temp_dir(), "kz9tier");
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
  const std::string expected_tag = s3.upload_file(out, bucket, kz9_key);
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
