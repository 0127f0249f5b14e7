// The migrator's walk, its per-file task and its number texts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>

#include "agents/ledger/run_dir.h"
#include "agents/migrate/migrate.h"
#include "container/auto_select.h"
#include "container/compress_run.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/json.h"
#include "core/refusal.h"
#include "core/text.h"

namespace kz9_migrate {

const std::vector<std::string> DEFAULT_EXTS = {".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf"};

void default_encode_workers() { setenv("KZ9_ENCODE_WORKERS", "1", /*overwrite=*/0); }

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Full Unicode lower-casing of a file name; bytes that are not UTF-8 stay
// as they are (the name's other characters are still folded).
std::string lower_name(const std::string& name) {
  std::string out;
  icu::UnicodeString run;
  auto flush = [&] {
    if (run.isEmpty()) return;
    run.toLower(icu::Locale::getRoot());
    run.toUTF8String(out);
    run.remove();
  };
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      flush();
      out.append(name, start, i - start);
    } else {
      run.append(c);
    }
  }
  flush();
  return out;
}

bool is_directory_entry(const std::string& dir, const dirent* e, bool* is_link_to_dir) {
  std::string p = dir + "/" + e->d_name;
  struct stat st;
  *is_link_to_dir = false;
  if (e->d_type == DT_DIR) return true;
  if (e->d_type == DT_LNK) {
    *is_link_to_dir = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
  }
  if (e->d_type == DT_UNKNOWN && lstat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (S_ISLNK(st.st_mode)) *is_link_to_dir = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

void walk_dir(const std::string& dir, const std::vector<std::string>& exts, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;  // unreadable or missing: nothing below it
  std::vector<std::string> subdirs;
  const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool link_to_dir = false;
    if (is_directory_entry(dir, e, &link_to_dir)) {
      // A writer's folder holds its temporaries, never a file to migrate.
      if (!base::is_temp_folder_name(name)) subdirs.push_back(prefix + name);
      continue;
    }
    if (link_to_dir) continue;  // links to directories are neither files nor descended into
    if (name.ends_with(".kz9")) continue;
    if (!exts.empty()) {
      std::string lower = lower_name(name);
      if (std::none_of(exts.begin(), exts.end(), [&](const std::string& x) { return lower.ends_with(x); }))
        continue;
    }
    out.push_back(prefix + name);
  }
  closedir(d);
  for (const auto& s : subdirs) walk_dir(s, exts, out);
}

Record failure(const Job& job, const std::string& err, double start) {
  Record r = Record::object();
  r["src"] = job.src;
  r["ok"] = false;
  r["err"] = err;
  r["sec"] = now_seconds() - start;
  return r;
}

const std::string STAGING_TAG(base::kMigrateStagingHead);
const std::string RUN_TAG(base::kMigrateRunHead);

// The journal of the run in progress (see RunFolders); none outside a run.
RunFolders* g_run = nullptr;

// Called at the named steps of a job (set_step_hook).
StepHook& step_hook() {
  static StepHook hook;
  return hook;
}
void step(std::string_view point) {
  if (step_hook()) step_hook()(point);
}

// The error of a job whose archive's way leads out of the destination.
[[noreturn]] void leads_out(const std::string& dst, const std::string& root) {
  throw base::OSError("cannot write '" + dst + "': a link on its way leads out of the destination '" + root + "'");
}

// `dst`'s folder, opened below the run's destination (links on the way
// followed only while they stay in it) and made with its missing parents
// one below another, each from the folder above it held open; the run's
// journal names each folder it makes (before making it) and the folder it
// stages in. Outside a run, the folder is made and opened by its path.
base::UniqueFd held_parent(const std::string& dst) {
  const std::string parent = base::dir_name(dst);
  if (!g_run) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec && !std::filesystem::is_directory(parent)) base::raise_errno(ec.value(), parent);
    return base::open_fd(parent, O_RDONLY | O_DIRECTORY);
  }
  const base::HeldRoot& root = g_run->root();
  const std::string abs_parent = base::abspath(parent);
  const std::string rel = abs_parent == root.path() ? "." : root.relative(abs_parent);
  if (rel.empty()) leads_out(dst, root.path());
  // The folders from the destination down: the first that is missing and
  // those below it are made.
  std::vector<std::string> prefixes;
  for (std::string p = rel; p != "." && !p.empty(); p = base::dir_name(p)) prefixes.insert(prefixes.begin(), p);
  base::UniqueFd at(::dup(root.fd()));
  std::vector<std::string> missing;
  size_t first_missing = prefixes.size();
  for (size_t i = 0; i < prefixes.size(); ++i) {
    base::UniqueFd next(base::open_beneath(root.fd(), prefixes[i], O_RDONLY | O_DIRECTORY));
    if (next.get() < 0 && errno == ENOENT) {
      first_missing = i;
      break;
    }
    if (next.get() < 0 && (errno == EXDEV || errno == ELOOP)) leads_out(dst, root.path());
    if (next.get() < 0) base::raise_errno(errno, root.path() + "/" + prefixes[i]);
    at = std::move(next);
  }
  for (size_t i = prefixes.size(); i-- > first_missing;) missing.push_back(root.path() + "/" + prefixes[i]);
  g_run->note(abs_parent, missing);
  for (size_t i = first_missing; i < prefixes.size(); ++i) {
    const std::string name = base::base_name(prefixes[i]);
    if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      base::raise_errno(errno, root.path() + "/" + prefixes[i]);
    base::UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) leads_out(dst, root.path());
    if (next.get() < 0) base::raise_errno(errno, root.path() + "/" + prefixes[i]);
    at = std::move(next);
  }
  return at;
}

bool ok_of(const Record& r) { return r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>(); }

}  // namespace

void set_step_hook(StepHook hook) { step_hook() = std::move(hook); }

Record moved(const Job& job, double start) {
  return failure(job,
                 "OSError: cannot write '" + job.dst +
                     "': its folder was moved or replaced while the run worked; nothing was published",
                 start);
}

std::vector<std::string> walk(const std::string& src, const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  struct stat st;
  if (stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  // The root is joined as typed: "src/" gives "src/a", "src" gives "src/a".
  DIR* probe = opendir(src.c_str());
  if (!probe) return out;
  closedir(probe);
  walk_dir(src, exts, out);
  std::sort(out.begin(), out.end(), base::code_point_less);
  return out;
}

std::vector<std::string> parse_exts(const std::string& ext) {
  if (ext.empty()) return DEFAULT_EXTS;
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t comma = ext.find(',', pos);
    std::string item = ext.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    out.push_back(item.rfind(".", 0) == 0 ? item : "." + item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

Staging::Staging(const std::string& dst)
    : folder_(held_parent(dst)),
      dir_(base::descriptor_path(folder_.get()), std::string(STAGING_TAG) + "-" + std::to_string(::getpid())),
      file_(dir_.path() + "/" + base::base_name(dst)) {}

bool Staging::in_place(const std::string& dst) const {
  if (!g_run) return true;
  const base::HeldRoot& root = g_run->root();
  const std::string folder = base::abspath(base::dir_name(dst));
  const base::UniqueFd now(folder == root.path() ? ::dup(root.fd()) : root.open(folder, O_PATH | O_DIRECTORY));
  struct stat a {}, b {};
  return now.get() >= 0 && ::fstat(now.get(), &a) == 0 && ::fstat(folder_.get(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

RunFolders::RunFolders(const std::string& dst) {
  // The destination is named by the user: links on the way to it are
  // followed this once; every folder below it is reached from it.
  std::error_code ec;
  std::filesystem::create_directories(dst, ec);
  if (ec && !std::filesystem::is_directory(dst)) base::raise_errno(ec.value(), dst);
  root_.emplace(base::open_fd(dst, O_RDONLY | O_DIRECTORY), base::abspath(dst));
  const std::string at = base::descriptor_path(root_->fd());
  // A folder the journal names, opened below the destination; -1 when it
  // is not there (or leads out of it now).
  auto open_below = [&](const std::string& path) {
    const std::string abs = base::abspath(path);
    return abs == root_->path() ? ::dup(root_->fd()) : root_->open(abs, O_RDONLY | O_DIRECTORY);
  };
  // What killed runs left: their staging folders, then the folders they
  // made that nothing was published into.
  for (const std::string& ended : kz9_agents::ended_run_dirs(at, RUN_TAG)) {
    std::set<std::string> used;
    std::vector<std::string> made;
    std::ifstream in(ended + "/folders", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      try {
        const base::Json j = base::parse_json(line);
        if (j.contains("used")) used.insert(j["used"].get<std::string>());
        if (j.contains("made")) made.push_back(j["made"].get<std::string>());
      } catch (const std::exception&) {
        // a line cut by the kill
      }
    }
    for (const std::string& folder : used) {
      const base::UniqueFd fd(open_below(folder));
      if (fd.get() >= 0) kz9_agents::remove_ended_run_dirs(base::descriptor_path(fd.get()), STAGING_TAG);
    }
    // Deepest first, so a folder emptied by its child's removal goes too.
    std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : made) {
      const base::UniqueFd above(open_below(base::dir_name(folder)));
      if (above.get() >= 0) ::unlinkat(above.get(), base::base_name(folder).c_str(), AT_REMOVEDIR);
    }
  }
  kz9_agents::remove_ended_run_dirs(at, RUN_TAG);
  dir_.emplace(at, RUN_TAG);
  const std::string journal = dir_->path() + "/folders";
  // The journal is the run's own: its failures name the destination.
  shown_ = dst;
  fd_ = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) base::raise_errno(errno, dst, "write");
  g_run = this;
}

RunFolders::~RunFolders() {
  g_run = nullptr;
  if (fd_ >= 0) ::close(fd_);
}

void RunFolders::note(const std::string& folder, const std::vector<std::string>& missing) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string lines;
  for (const std::string& m : missing) lines += base::dump_json(base::Json{{"made", m}}, base::kSpacedJson) + "\n";
  if (noted_.insert(folder).second) lines += base::dump_json(base::Json{{"used", folder}}, base::kSpacedJson) + "\n";
  if (!lines.empty()) base::write_all(fd_, lines, shown_);
}

Record encode_staged(const Job& job, const std::string& staged, const kz9::CodecFactory& factory) {
  const double start = now_seconds();
  try {
    struct stat st;
    if (stat(job.src.c_str(), &st) != 0) base::raise_errno(errno, job.src);
    // A FIFO or device would block a worker forever or never end.
    if (!S_ISREG(st.st_mode)) throw base::OSError("not a regular file: '" + job.src + "'");
    std::string domain = job.codec;
    std::string delimiter = ",";
    if (job.codec == "auto") {
      kz9::Selection sel = kz9::auto_select_with(factory, job.src, job.optimize);
      domain = sel.domain;
      if (sel.delimiter) delimiter = *sel.delimiter;
    }
    kz9::CompressOptions options;
    options.delimiter = delimiter;
    options.quiet = true;
    // The codec's choice read the file first: the compress refuses a file
    // changed since.
    options.input_identity = base::identity_of(st);
    options.shown_output = job.dst;  // the archive staged privately is the user's
    kz9::CompressInput in;
    in.path = job.src;
    const kz9::CompressResult result = kz9::run_compress(factory, domain, std::move(in), staged, options);
    const uint64_t written = result.written;
    // The archive takes the source's mode, and its owner and group when we
    // may give them, before anyone else can see it: set on the file itself.
    const base::UniqueFd file(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) base::raise_errno(errno, job.dst);
    base::take_mode(file.get(), st, job.dst);
    const uint64_t orig = result.original;

    Record r = Record::object();
    r["src"] = job.src;
    r["dst"] = job.dst;
    r["codec"] = domain;
    r["orig"] = static_cast<int64_t>(orig);
    r["kz9"] = static_cast<int64_t>(written);
    r["sec"] = now_seconds() - start;
    r["ok"] = true;
    return r;
  } catch (const base::ProofRefused& refused) {
    return failure(job, "exit " + std::to_string(base::print_refusal(refused)), start);
  } catch (const base::Error& e) {
    return failure(job, std::string(e.kind()) + ": " + e.what(), start);
  } catch (const std::bad_alloc&) {
    return failure(job, "MemoryError: out of memory", start);
  } catch (const std::exception& e) {
    return failure(job, std::string("Exception: ") + e.what(), start);
  }
}

Record publish(const Job& job, const std::string& staged, Record record, const MayPublish& may_publish) {
  if (!ok_of(record)) return record;
  if (may_publish && !may_publish()) {
    Record refused = Record::object();
    refused["src"] = job.src;
    refused["ok"] = false;
    refused["err"] = "not published: its time limit ran out";
    refused["sec"] = record["sec"];
    return refused;
  }
  // The archive it replaces waits in the staging folder until the new one
  // is flushed with its folder: a failed flush takes the new one back, so
  // that a file reported failed has the archive it had, or none. It goes
  // into the folder the staging folder lies in, held open (the staging
  // folder's path goes by that folder's descriptor).
  const std::string folder = base::dir_name(base::dir_name(staged));
  const std::string to = folder + "/" + base::base_name(job.dst);
  try {
    base::rename_durable(staged, to, staged + ".old");
  } catch (const base::Error& e) {
    // Said of the user's archive, not of the folder's descriptor.
    std::string text = e.what();
    for (size_t at; (at = text.find(to)) != std::string::npos;) text.replace(at, to.size(), job.dst);
    base::raise_retold(e, text);
  }
  step("published");
  return record;
}

Record encode_one(const Job& job, const kz9::CodecFactory& factory, const MayPublish& may_publish) {
  const double start = now_seconds();
  try {
    Staging staging(job.dst);
    step("staging");
    Record record = encode_staged(job, staging.file(), factory);
    step("encoded");
    // Published only into the folder the archive's path names now.
    if (ok_of(record) && !staging.in_place(job.dst)) return moved(job, start);
    return publish(job, staging.file(), std::move(record), may_publish);
  } catch (const base::Error& e) {
    return failure(job, std::string(e.kind()) + ": " + e.what(), start);
  } catch (const std::bad_alloc&) {
    return failure(job, "MemoryError: out of memory", start);
  }
}

Record encode_one(const Job& job) { return encode_one(job, kz9::registry_codec_factory()); }

std::string human(double n) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  for (int i = 0;; ++i) {
    if (std::abs(n) < 1024 || i == 4) return base::fixed(n, 1) + " " + kUnits[i];
    n /= 1024;
  }
}

std::string fmt_dur(double sec) {
  if (sec < 90) return base::fixed(sec, 0) + "s";
  if (sec < 5400) return base::fixed(sec / 60, 1) + " min";
  if (sec < 172800) return base::fixed(sec / 3600, 1) + " h";
  return base::fixed(sec / 86400, 1) + " days";
}

std::string general(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

}  // namespace kz9_migrate
