#include "table/table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "container/compress_run.h"
#include "container/decompress.h"
#include "container/inspect/extract.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/text.h"
#include "readers/catalog.h"
#include "readers/kz9_reader.h"
#include "readers/range_reader.h"
#include "table/manifest_access.h"

namespace kz9_table {

namespace {

constexpr size_t kChunk = size_t{1} << 20;  // read size of every streaming pass

// Typed reads for texts that name the table themselves.
const ManifestAccess kBare;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// What one event's detail names (read_detail).
struct ChainedDetail {
  std::string file;
  std::string digest;
  Json merged_ids;                  // compaction only
  std::vector<std::string> merged;  // their segment names
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Zero-padded decimal of an integer of any size, as the segment names
// spell ids ("-00005" for a negative one, which no segment name accepts).
std::string padded_id(std::string digits) {
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  size_t width = 6 - sign.size();
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return sign + digits;
}

// Reads the detail of event `index`: the segment file up to the first
// ":", its digest in the second field and, for a compaction, the ids after
// the last "from=" (a JSON array of integers, single quotes read as double)
// with their file names. Raises the errors time travel reports.
ChainedDetail read_detail(const Json& ev, int64_t index, bool compact) {
  const std::string& detail = kBare.text_of(kBare.member(ev, "detail"), "detail");
  std::vector<std::string> f = split(detail, ':');
  if (f.size() < 2)
    throw base::IndexError("event " + std::to_string(index) + " of the manifest is damaged: its detail " +
                           base::text_literal(detail) + " names no file and digest");
  ChainedDetail d{std::move(f[0]), std::move(f[1]), Json(), {}};
  if (!compact) return d;
  size_t p = detail.rfind("from=");
  if (p == std::string::npos) throw base::ValueError("substring not found");
  std::string ids = detail.substr(p + 5);
  std::replace(ids.begin(), ids.end(), '\'', '"');
  d.merged_ids = base::parse_json(ids);
  if (!d.merged_ids.is_array()) throw base::TypeError("merged ids are not a JSON array");
  for (const Json& v : d.merged_ids) {
    if (!v.is_number_integer()) throw base::TypeError("merged id is not an integer");
    d.merged.push_back("seg_" + padded_id(base::dump_json(v, base::kCompactJson)) + ".kz9");
  }
  return d;
}

std::string token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string t;
  uint64_t v = rng();
  for (int i = 0; i < 16; ++i, v >>= 4) t.push_back(base::hex_digit(static_cast<unsigned>(v)));
  return t;
}

// A path handed to the kz9 program as an argument: never one that reads
// as an option.
std::string as_argument(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

// A file open for reading, in slices.
class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(base::open_fd(path, O_RDONLY, 0)) {}
  // Fills `buf` as far as the file goes; returns the bytes read.
  size_t read(char* buf, size_t n, const std::string& path) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_.get(), buf + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_errno("read", path);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  [[noreturn]] static void throw_errno(const char* what, const std::string& path) {
    (void)what;
    base::raise_os_error(errno, path);
  }

 private:
  base::UniqueFd fd_;
};

std::string file_sha256(const std::string& path) { return base::sha256_file(path); }

bool files_equal(const std::string& a, const std::string& b) {
  if (base::file_size(a) != base::file_size(b)) return false;
  Fd fa(a), fb(b);
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  while (true) {
    size_t na = fa.read(ba.data(), ba.size(), a), nb = fb.read(bb.data(), bb.size(), b);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na == 0) return true;
  }
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Removes `path` when the scope ends unless released.
struct RemoveOnExit {
  std::string path;
  bool armed = true;
  ~RemoveOnExit() {
    if (armed) remove_quietly(path);
  }
};

}  // namespace

std::string segment_name(int64_t id) { return "seg_" + padded_id(std::to_string(id)) + ".kz9"; }

bool is_segment_name(std::string_view name) { return base::is_segment_file_name(name); }

namespace {

// The length of the first line of `text` and of its end ("\n", "\r\n", a
// CR alone; 0 when the text ends first), as the table codec cuts lines.
std::pair<size_t, size_t> header_line_end(base::BytesView text) {
  size_t k = text.find_first_of("\r\n");
  if (k == base::BytesView::npos) return {text.size(), 0};
  if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') return {k, 2};
  return {k, 1};
}

// Whether the first line of the file at `path` (without its end, cut as
// header_line_end cuts it) is `line`; absent when the file cannot be read
// (the compress that reads it next says why).
std::optional<bool> first_line_is(const std::string& path, std::string_view line) {
  std::string head(line.size() + 1, '\0');
  try {
    Fd fd(path);
    head.resize(fd.read(head.data(), head.size(), path));
  } catch (const base::OSError&) {
    return std::nullopt;
  }
  return base::BytesView(head).substr(0, header_line_end(head).first) == line;
}

}  // namespace

uint64_t _count_rows(const std::string& csv_path) {
  Fd fd(csv_path);
  std::string buf(kChunk, '\0');
  uint64_t lines = 0;
  char last = '\n';
  bool any = false;
  while (size_t n = fd.read(buf.data(), buf.size(), csv_path)) {
    lines += static_cast<uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
    last = buf[n - 1];
    any = true;
  }
  return lines + (any && last != '\n' ? 1 : 0);
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::string record_label(size_t index, const std::string& file) {
  return "record " + std::to_string(index) + " " + base::text_literal(file);
}

std::string fault_list(const std::vector<std::string>& faults) {
  constexpr size_t kShown = 8;  // a line a person reads; the count says the rest
  std::string out;
  for (size_t i = 0; i < faults.size() && i < kShown; ++i) out += (i ? "; " : "") + faults[i];
  if (faults.size() > kShown) out += "; and " + std::to_string(faults.size() - kShown) + " more";
  return out;
}

std::vector<std::string> record_file_faults(size_t index, const Json& record, std::optional<uint64_t> file_size,
                                            std::optional<uint64_t> counted_rows) {
  std::vector<std::string> faults;
  const std::string label = record_label(index, kBare.text_of(kBare.member(record, "file"), "file"));
  // The record's `key` against what the file has: `actual` `unit`.
  auto against = [&](const char* key, uint64_t actual, const std::string& has, const char* unit) {
    auto it = record.find(key);
    const bool same =
        it != record.end() && it->is_number_integer() &&
        (it->is_number_unsigned() ? it->get<uint64_t>() == actual
                                  : it->get<int64_t>() >= 0 && static_cast<uint64_t>(it->get<int64_t>()) == actual);
    if (same) return;
    const std::string recorded = it == record.end() ? "missing" : base::dump_json(*it, base::kCompactJson);
    faults.push_back(label + ": " + key + " " + recorded + ", " + has + " " + std::to_string(actual) + " " + unit);
  };
  if (file_size) against("bytes", *file_size, "the file has", "bytes");
  if (counted_rows) against("rows", *counted_rows, "its decoded text has", "lines");
  return faults;
}

// ---- the table object ----

AppendableTable::AppendableTable(std::string directory, std::optional<int64_t> row_group)
    : ManifestAccess(directory), dir_(std::move(directory)), row_group_(row_group) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) base::raise_os_error(ec.value(), dir_);
  if (!std::filesystem::is_directory(dir_)) base::raise_os_error(EEXIST, dir_);
  mpath_ = join(MANIFEST);
  program_ = base::sibling_program("kz9");
  manifest_ = _load();
}

AppendableTable::~AppendableTable() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

std::string AppendableTable::join(const std::string& name) const {
  if (dir_.empty()) return name;
  return dir_.back() == '/' ? dir_ + name : dir_ + "/" + name;
}

std::string AppendableTable::segment_path(const std::string& name) const {
  if (!is_segment_name(name))
    throw base::RuntimeError("refusing segment name " + base::text_literal(name) + " in table " +
                             base::text_literal(dir_) + ": not seg_<digits>.kz9");
  return join(name);
}

Json AppendableTable::_load() {
  if (!base::path_exists(mpath_)) {
    disk_digest_.reset();
    Json m = Json::object();
    m["created"] = utc_now();
    m["segments"] = Json::array();
    m["events"] = Json::array();
    return m;
  }
  base::Bytes text = base::read_file(mpath_);
  disk_digest_ = base::sha256_hex(text);
  // The parser's words alone name no file: a cut or damaged manifest is
  // said of its table and its path.
  const auto where = [&] { return "table " + base::text_literal(dir_) + ": cannot read " + base::text_literal(mpath_) + ": "; };
  try {
    return base::parse_json(text);
  } catch (const base::JSONDecodeError& e) {
    throw base::JSONDecodeError(where() + e.what());
  }
}

void AppendableTable::lock_writer() {
  if (lock_fd_ >= 0) return;
  // A folder of segments without the manifest that lists them (moved
  // aside, or taken by a tool that did not know it) is no new table: its
  // first append would be written over its first segment.
  if (!disk_digest_) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir_.empty() ? "." : dir_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (is_segment_name(it->path().filename().string()))
        throw base::RuntimeError(base::text_literal(dir_) + " holds segments but no " + MANIFEST);
  }
  const std::string lock_path = join(LOCK_FILE);
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Fd::throw_errno("open", lock_path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      throw base::RuntimeError("table " + base::text_literal(dir_) + " has another writer");
    errno = e;
    Fd::throw_errno("flock", lock_path);
  }
  lock_fd_ = fd;
  // What killed writers (or their orphaned children) left behind: no
  // manifest ever lists a ".part" file, and no other writer is running.
  if (DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      bool part = n.size() > 5 && n.substr(n.size() - 5) == ".part";
      if (part && (n.substr(0, 4) == "seg_" || n.substr(0, 8) == ".kz9tmp-")) remove_quietly(join(std::string(n)));
    }
    ::closedir(d);
  }
}

void AppendableTable::begin_write() {
  lock_writer();
  std::optional<std::string> now;
  if (base::path_exists(mpath_)) now = file_sha256(mpath_);
  if (now != disk_digest_)
    throw base::RuntimeError("the manifest of table " + base::text_literal(dir_) +
                             " changed on disk since this table object read it; nothing written");
}

void AppendableTable::_save() {
  begin_write();
  write_manifest(manifest_);
}

void AppendableTable::write_manifest(const Json& manifest) {
  const std::string text = base::dump_json(manifest, base::indented_json(2));
  base::write_file_atomic(mpath_, text, base::Durability::kDurable);
  disk_digest_ = base::sha256_hex(text);
}

int64_t AppendableTable::_next_id() {
  const int64_t id = next_free_id();
  manifest_["next_id"] = id + 1;
  return id;
}

int64_t AppendableTable::next_free_id() const {
  require_object(manifest_);
  auto nx = manifest_.find("next_id");
  bool has_next = nx != manifest_.end() && !nx->is_null();
  int64_t highest = -1;  // highest id named anywhere; -1: none
  // Without `next_id` the records must be there to derive it from.
  if (manifest_.contains("segments") || !has_next)
    for (const Json& rec : array_of(member(manifest_, "segments"), "segments"))
      highest = std::max(highest, int_of(member(rec, "id"), "id"));
  for (const Json& ev : events_of(manifest_)) {
    const std::string& detail = text_of(member(ev, "detail"), "detail");
    std::string name = detail.substr(0, detail.find(':'));
    if (name.size() < 8 || name.compare(0, 4, "seg_") != 0 || name.compare(name.size() - 4, 4, ".kz9") != 0) continue;
    std::string mid = name.substr(4, name.size() - 8);
    if (!all_digits(mid)) continue;
    int64_t v = 0;
    bool fits = true;
    for (char c : mid) {
      if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (fits) highest = std::max(highest, v);  // a name we cannot read names no id we could issue
  }
  const auto exhausted = [&] { return base::ValueError("table " + base::text_literal(dir_) + ": segment ids exhausted"); };
  if (highest == std::numeric_limits<int64_t>::max()) throw exhausted();
  int64_t id = highest + 1;
  if (has_next) id = std::max(id, int_of(*nx, "next_id"));
  if (id == std::numeric_limits<int64_t>::max()) throw exhausted();
  return id;
}

void AppendableTable::_chain(const std::string& op, const std::string& detail) {
  require_object(manifest_);
  Json& events = manifest_["events"];
  if (events.is_null()) events = Json::array();
  array_of(events, "events");
  std::string prev = events.empty() ? "genesis" : text_of(member(events.back(), "chain"), "chain");
  std::string at = utc_now();
  Json ev = Json::object();
  ev["op"] = op;
  ev["detail"] = detail;
  ev["prev"] = prev;
  ev["chain"] = base::sha256_hex(prev + "|" + op + "|" + detail + "|" + at);
  ev["at"] = at;
  events.push_back(std::move(ev));
}

bool AppendableTable::verify_chain() const { return chain_recomputes() && history_faults().empty(); }

bool AppendableTable::chain_recomputes() const {
  std::string prev = "genesis";
  for (const Json& ev : events_of(manifest_)) {
    if (text_of(member(ev, "prev"), "prev") != prev) return false;
    std::string h = base::sha256_hex(prev + "|" + text_of(member(ev, "op"), "op") + "|" +
                                     text_of(member(ev, "detail"), "detail") + "|" + text_of(member(ev, "at"), "at"));
    const std::string& chain = text_of(member(ev, "chain"), "chain");
    if (chain != h) return false;
    prev = chain;
  }
  return true;
}

namespace {

// A live segment as the event log made it.
struct Replayed {
  std::string file;
  std::string digest;
  std::optional<Json> merged_ids;  // made by a compaction: the ids it merged
  size_t event;                    // the event that made it live
};

std::string id_list(const Json& ids) { return base::dump_json(ids, base::kSpacedJson); }

// The id a segment name spells, in decimal without leading zeros.
std::string spelled_id(const std::string& file) {
  std::string digits = file.substr(4, file.size() - 8);
  size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? "0" : digits.substr(nz);
}

bool integer_array(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_number_integer(); });
}

}  // namespace

std::vector<std::string> AppendableTable::history_faults() const {
  std::vector<std::string> faults;
  const Json& events = events_of(manifest_);
  // The replay: the live list in table order, and where merged files went.
  std::vector<Replayed> live;
  std::unordered_set<std::string> live_names;  // the files of `live`
  std::unordered_map<std::string, std::pair<std::string, size_t>> merged_into;  // file -> (merged file, event)
  for (size_t k = 0; k < events.size(); ++k) {
    const Json& ev = events[k];
    const std::string& op = text_of(member(ev, "op"), "op");
    if (op != "append" && op != "compact") continue;  // changes no segment list
    const std::string at_event = "event " + std::to_string(k);
    ChainedDetail d;
    try {
      d = read_detail(ev, static_cast<int64_t>(k), op == "compact");
    } catch (const base::Error& e) {
      faults.push_back(at_event + ": " + e.what());
      continue;
    }
    if (live_names.count(d.file))
      faults.push_back(at_event + ": " + op + "s " + base::text_literal(d.file) + ", which is live already");
    if (op == "append") {
      live_names.insert(d.file);
      live.push_back({d.file, d.digest, std::nullopt, k});
      continue;
    }
    // A compaction merges the first live segments, in their order.
    const bool first = d.merged.size() <= live.size() &&
                       std::equal(d.merged.begin(), d.merged.end(), live.begin(),
                                  [](const std::string& name, const Replayed& r) { return name == r.file; });
    if (!first) faults.push_back(at_event + ": merges " + id_list(d.merged_ids) + ", not the first live segment(s)");
    const std::unordered_set<std::string> merged(d.merged.begin(), d.merged.end());
    std::vector<Replayed> next = {{d.file, d.digest, d.merged_ids, k}};
    for (Replayed& r : live) {
      if (!merged.count(r.file)) {
        next.push_back(std::move(r));
      } else {
        live_names.erase(r.file);
        merged_into[r.file] = {d.file, k};
      }
    }
    live_names.insert(d.file);
    live = std::move(next);
  }

  // The records against the replay.
  static const Json kNone = Json::array();
  const Json* records = &kNone;
  require_object(manifest_);
  if (auto it = manifest_.find("segments"); it != manifest_.end()) records = &array_of(*it, "segments");
  std::unordered_map<std::string, size_t> place;  // file -> its index in `live`
  for (size_t j = 0; j < live.size(); ++j) place.emplace(live[j].file, j);
  std::vector<std::optional<size_t>> listed_by(live.size());  // the record that lists each live segment
  std::optional<size_t> furthest;                              // the latest place a record took so far
  for (size_t i = 0; i < records->size(); ++i) {
    const Json& rec = (*records)[i];
    const std::string& file = text_of(member(rec, "file"), "file");
    const std::string label = record_label(i, file);
    auto p = place.find(file);
    if (p == place.end()) {
      auto m = merged_into.find(file);
      faults.push_back(label + ": " + (m == merged_into.end() ? std::string("no event made it live")
                                                               : "merged into " + base::text_literal(m->second.first) +
                                                                     " by event " + std::to_string(m->second.second) +
                                                                     ", no longer live"));
      continue;
    }
    const size_t j = p->second;
    if (listed_by[j]) {
      faults.push_back(label + ": listed already by record " + std::to_string(*listed_by[j]));
      continue;
    }
    listed_by[j] = i;
    if (furthest && j < *furthest)
      faults.push_back(label + ": out of order, the history has it before " + base::text_literal(live[*furthest].file));
    furthest = std::max(furthest.value_or(j), j);
    const Replayed& r = live[j];
    const std::string by = "event " + std::to_string(r.event);
    if (is_segment_name(file)) {
      auto id = rec.find("id");
      if (id == rec.end())
        faults.push_back(label + ": id missing, the file name says " + spelled_id(file));
      else if (!id->is_number_integer() || base::dump_json(*id, base::kCompactJson) != spelled_id(file))
        faults.push_back(label + ": id " + base::dump_json(*id, base::kCompactJson) + ", the file name says " +
                         spelled_id(file));
    }
    auto sha = rec.find("sha256");
    if (sha == rec.end() || !sha->is_string() || sha->get_ref<const std::string&>() != r.digest)
      faults.push_back(label + ": sha256 is not the digest " + by + " chained");
    auto from = rec.find("compacted_from");
    if (r.merged_ids) {
      if (from == rec.end())
        faults.push_back(label + ": compacted_from missing, " + by + " merged " + id_list(*r.merged_ids));
      else if (!integer_array(*from) || *from != *r.merged_ids)
        faults.push_back(label + ": compacted_from " + id_list(*from) + ", " + by + " merged " +
                         id_list(*r.merged_ids));
    } else if (from != rec.end()) {
      faults.push_back(label + ": compacted_from " + id_list(*from) + ", but " + by + " appended it");
    }
  }
  for (size_t j = 0; j < live.size(); ++j)
    if (!listed_by[j])
      faults.push_back("no record for " + base::text_literal(live[j].file) + ", live since event " +
                       std::to_string(live[j].event));
  return faults;
}

std::string AppendableTable::chain_failure() const {
  if (!chain_recomputes()) return "the event chain does not recompute -- history may be tampered";
  std::vector<std::string> faults = history_faults();
  if (faults.empty()) return "";
  return "the segment list is not the one its events made: " + fault_list(faults);
}

std::vector<std::string> AppendableTable::file_faults() const {
  std::vector<std::string> faults;
  const Json& segs = array_of(member(manifest_, "segments"), "segments");
  std::vector<std::string> paths = segment_paths();  // every name checked before any file is looked at
  for (size_t i = 0; i < segs.size(); ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) base::raise_errno(errno, paths[i], "stat");
      faults.push_back(record_label(i, text_of(member(segs[i], "file"), "file")) + ": the file is missing");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      faults.push_back(record_label(i, text_of(member(segs[i], "file"), "file")) + ": not a regular file");
      continue;
    }
    for (std::string& f : record_file_faults(i, segs[i], static_cast<uint64_t>(st.st_size)))
      faults.push_back(std::move(f));
  }
  return faults;
}

std::string AppendableTable::check_failure() const {
  std::string why = chain_failure();
  if (!why.empty()) return why;
  std::vector<std::string> faults = file_faults();
  if (faults.empty()) return "";
  return "the segment files are not the ones listed: " + fault_list(faults);
}

void AppendableTable::require_sound() const {
  // Every scan and write needs the segment list: without it the member is
  // named, not the history it cannot be checked against.
  array_of(member(manifest_, "segments"), "segments");
  const std::string why = check_failure();
  if (!why.empty())
    throw base::RuntimeError("table " + base::text_literal(dir_) + " fails its chain check, so nothing was written: " +
                             why);
}

void AppendableTable::require_chain() {
  if (chain_checked_) return;
  require_sound();
  chain_checked_ = true;
}

std::optional<bool> AppendableTable::batch_header(const std::string& csv_path) const {
  for (const std::string& path : segment_paths()) {
    kz9_readers::RangeReader segment(path);
    const kz9::MetaRecord& m = segment.meta();
    if (m.ncols == 0 || m.blank_lines_only) continue;  // no record: the table has no columns from it
    if (!m.header || m.nrg == 0 || segment.kind() != "qcolumnar") return false;
    // The header row as its line holds it: its stored cells (quotes and
    // all) joined by the delimiter, as the segment decodes it.
    const std::string delimiter = m.delim.value_or(",");
    std::string line;
    for (uint64_t c = 0; c < m.ncols; ++c) {
      const kz9::IndexEntry& e = segment.entries().at(c);
      if (c > 0) line += delimiter;
      line += kz9_readers::first_cell(segment._read_block(e.off, e.clen), c, m);
    }
    return first_line_is(csv_path, line);
  }
  return std::nullopt;
}

Json AppendableTable::append_csv(const std::string& csv_path, std::optional<bool> header) {
  begin_write();
  require_chain();
  // A table has one header: once a segment holds its columns, the batch's
  // first line is decided by it, not guessed again.
  if (!header) header = batch_header(csv_path);
  array_of(member(manifest_, "segments"), "segments");  // before any work: the list the record joins
  // A new table's manifest as it stands before this append (see below).
  const std::optional<Json> fresh = disk_digest_ ? std::nullopt : std::optional<Json>(manifest_);
  const int64_t id = _next_id();
  const std::string file = segment_name(id);
  const std::string segpath = join(file);
  // The child writes a private name; only a verified, complete file is
  // renamed onto the segment name, under the writer lock.
  RemoveOnExit part{segpath + "." + token() + ".part"};
  std::vector<std::string> args = {"compress", "qcolumnar", as_argument(csv_path), as_argument(part.path),
                                   "--keep-queryable"};
  if (row_group_ && *row_group_ != 0) {
    args.push_back("--row-group");
    args.push_back(std::to_string(*row_group_));
  }
  if (header) {
    args.push_back("--first-row");
    args.push_back(*header ? "header" : "data");
  }
  base::ProcessResult r = base::run_process(program_, args);
  struct stat st {};
  if (!(r.exited() && r.exit_code == 0 && ::stat(part.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
    // How the child ended, then what it printed, if anything. The child
    // knows the segment only by its private name: its lines say the
    // segment's.
    std::string printed = r.out + r.err;
    const std::string private_name = base::quoted_name(part.path), shown = base::quoted_name(segpath);
    for (size_t at = 0; (at = printed.find(private_name, at)) != std::string::npos; at += shown.size())
      printed.replace(at, private_name.size(), shown);
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == ' ')) printed.pop_back();
    throw base::RuntimeError("segment compress failed: " +
                             (r.exited() && r.exit_code == 0 ? "it wrote no segment file" : r.ending()) +
                             (printed.empty() ? "" : "\n" + printed));
  }
  // A new table's manifest is on the disk before its first segment: a
  // folder of segments without one is refused (lock_writer), while a
  // segment that a killed or failed append leaves beside a manifest is
  // unlisted, and the next append writes over it (so the manifest saved
  // here does not yet hand out this segment's id).
  if (fresh) write_manifest(*fresh);
  base::rename_durable(part.path, segpath);  // replaces an unlisted leftover of the same name
  part.armed = false;

  Json rec = Json::object();
  rec["id"] = id;
  rec["file"] = file;
  rec["rows"] = _count_rows(csv_path);
  rec["bytes"] = base::file_size(segpath);
  rec["sha256"] = file_sha256(segpath);
  rec["added"] = utc_now();
  // Looked up only now: adding a member (`next_id`) moves the others.
  manifest_["segments"].push_back(rec);
  _chain("append", file + ":" + rec["sha256"].get<std::string>());
  _save();
  return rec;
}

std::vector<std::string> AppendableTable::segment_paths() const {
  std::vector<std::string> out;
  for (const Json& rec : array_of(member(manifest_, "segments"), "segments"))
    out.push_back(segment_path(text_of(member(rec, "file"), "file")));
  return out;
}

std::vector<std::string> AppendableTable::segments_as_of(int64_t event_idx) const {
  if (!verify_chain()) throw base::RuntimeError("event chain verification failed -- history may be tampered");
  const Json& events = events_of(manifest_);
  const int64_t n = static_cast<int64_t>(events.size());
  if (event_idx < -1 || event_idx >= n)
    throw base::IndexError("event_idx out of range (have " + std::to_string(n) + " events)");
  std::vector<std::string> replay;
  std::unordered_map<std::string, std::string> digests;  // name -> digest, later events win
  for (int64_t i = 0; i <= event_idx; ++i) {
    const Json& ev = events[static_cast<size_t>(i)];
    const std::string& op = text_of(member(ev, "op"), "op");
    ChainedDetail d = read_detail(ev, i, op == "compact");
    digests[d.file] = d.digest;
    if (op == "append") {
      replay.push_back(std::move(d.file));
    } else if (op == "compact") {
      std::vector<std::string> next;
      for (auto& nm : replay)
        if (std::find(d.merged.begin(), d.merged.end(), nm) == d.merged.end()) next.push_back(std::move(nm));
      next.push_back(std::move(d.file));
      replay = std::move(next);
    }
  }
  std::vector<std::string> paths;
  for (const auto& nm : replay) paths.push_back(segment_path(nm));  // every name checked before any file is touched
  std::vector<std::string> missing;
  for (size_t i = 0; i < replay.size(); ++i)
    if (!base::path_exists(paths[i])) missing.push_back(replay[i]);
  if (!missing.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + base::text_literal(missing[i]);
    throw base::FileNotFoundError("time travel to event " + std::to_string(event_idx) +
                                  " needs reclaimed segment(s): " + list + "]");
  }
  for (size_t i = 0; i < replay.size(); ++i) {
    if (file_sha256(paths[i]) != digests.at(replay[i]))
      throw base::RuntimeError("segment " + replay[i] + " does not match its chained digest -- refusing");
  }
  return paths;
}

namespace {

// A name as a header cell spells it, without the quotes of a quoted cell.
std::string bare_name(const std::string& name) {
  return name.size() >= 2 && name.front() == '"' && name.back() == '"' ? base::csv_unquote(name) : name;
}

}  // namespace

int64_t column_index(const std::vector<kz9_readers::CatalogEntry>& segments, const ColumnRef& ref) {
  if (const auto* i = std::get_if<int64_t>(&ref)) return *i;
  const std::string& text = std::get<std::string>(ref);
  if (std::optional<int64_t> n = kz9_readers::numeric_ref(text)) return *n;
  if (segments.empty()) throw base::KeyError("unknown column/field " + kz9_readers::quoted_ref(ref));
  // The table's names: its first header row; in a table without one, the
  // first segment's first row, as a reader of one segment takes names (a
  // segment of blank lines only tells the columns of no wider table).
  auto named = std::find_if(segments.begin(), segments.end(), [](const auto& e) { return e.header; });
  if (named == segments.end())
    named = std::find_if(segments.begin(), segments.end(), [](const auto& e) { return !e.blank_lines_only; });
  if (named == segments.end()) named = segments.begin();
  auto unknown = [&] {
    std::string names;
    for (const std::string& n : named->names) names += (names.empty() ? "" : ", ") + base::text_literal(n);
    return base::KeyError("unknown column/field " + kz9_readers::quoted_ref(ref) + "; the table's columns are [" +
                          names + "] (or an index from 0)");
  };
  std::optional<int64_t> idx = kz9_readers::match_ref(ref, named->names);
  if (!idx) idx = kz9_readers::positional_ref(text, named->ncols);
  if (!idx) throw unknown();
  // A segment with a header of its own must agree, or the name would mean
  // another column there than the one it means to the table. (Without a
  // header row no segment has one: "c0" names the column alone.)
  if (!named->header) return *idx;
  const std::string want = bare_name(named->names.at(static_cast<size_t>(*idx)));
  for (const auto& e : segments) {
    if (!e.header || &e == &*named) continue;
    const std::string own =
        static_cast<size_t>(*idx) < e.names.size() ? bare_name(e.names[static_cast<size_t>(*idx)]) : std::string();
    if (own != want)
      throw base::KeyError("column " + kz9_readers::quoted_ref(ref) + " is column " + std::to_string(*idx) +
                           " of the table's header, but segment " +
                           base::text_literal(std::filesystem::path(e.path).filename().string()) +
                           " names that column " + base::text_literal(own) +
                           "; the segments do not share one header: scan by index (" + std::to_string(*idx) + ")");
  }
  return *idx;
}

TableScan AppendableTable::catalog_scan(const std::vector<std::string>& paths, const RefPredicates& where,
                                        const RefProjection& select) const {
  kz9_readers::KZ9Catalog catalog(paths);
  const auto& entries = catalog.entries();
  if (entries.size() != paths.size()) {
    // The catalog leaves non-queryable files out; a table never answers
    // from fewer segments than it has, so name the first one left out.
    size_t j = 0;
    for (const auto& p : paths) {
      if (j < entries.size() && entries[j].path == p) {
        ++j;
        continue;
      }
      try {
        kz9_readers::RangeReader again(p);  // raises the reader's own NotQueryable text
      } catch (const base::NotKZ9File&) {  // no archive at all: named as below
      }
      throw base::NotQueryable(p + " is not a queryable (qcolumnar/qjson) file");
    }
  }
  if (entries.empty()) {  // nothing to name a column: no rows either
    kz9_readers::CatalogScan s = catalog.scan(where, select);
    return TableScan{std::move(s.rows), std::move(s.stats)};
  }
  // Every reference becomes one column index for all segments, so a
  // segment without a header row answers by the same column; one past the
  // table's columns is refused naming the table.
  const uint64_t width = catalog.width();
  auto index_of = [&](const ColumnRef& ref) {
    const int64_t i = column_index(entries, ref);
    if (i < 0 || static_cast<uint64_t>(i) >= width)
      throw base::IndexError("column index " + std::to_string(i) + " out of range: table " + base::text_literal(dir_) +
                             " has " + std::to_string(width) + (width == 1 ? " column" : " columns"));
    return i;
  };
  RefPredicates by_index;
  for (const auto& [ref, pred] : where) by_index.emplace_back(index_of(ref), pred);
  RefProjection select_by_index;
  if (select) {
    select_by_index.emplace();
    for (const ColumnRef& ref : *select) select_by_index->emplace_back(index_of(ref));
  }
  kz9_readers::CatalogScan s = catalog.scan(by_index, select_by_index);
  return TableScan{std::move(s.rows), std::move(s.stats)};
}

TableScan AppendableTable::scan(const RefPredicates& where, const RefProjection& select) const {
  require_sound();
  std::vector<std::string> paths = segment_paths();
  TableScan s = catalog_scan(paths, where, select);
  base::Stats& st = s.stats;
  auto take = [&](const char* key, base::Value fallback) {
    base::Value v = st.contains(key) ? st.at(key) : fallback;
    st.erase(key);
    return v;
  };
  base::Value total = take("files_total", static_cast<int64_t>(paths.size()));
  base::Value skipped = take("files_skipped", 0);
  base::Value scanned = take("files_scanned", 0);
  st.set("segments_total", total);
  st.set("segments_skipped", skipped);
  st.set("segments_scanned", scanned);
  return s;
}

TableScan AppendableTable::scan_as_of(int64_t event_idx, const RefPredicates& where,
                                      const RefProjection& select) const {
  std::vector<std::string> paths = segments_as_of(event_idx);
  TableScan s = catalog_scan(paths, where, select);
  s.stats.set("as_of_event", event_idx);
  return s;
}

base::Stats AppendableTable::extract(const std::string& out_kz9, const RefPredicates& where,
                                     const ExtractSelect& select, std::optional<int64_t> as_of) const {
  RefProjection proj;
  if (const auto* text = std::get_if<std::string>(&select)) {
    std::vector<ColumnRef> refs;
    if (!text->empty()) {
      for (const std::string& piece : split(*text, ',')) refs.emplace_back(std::string(base::trim(piece)));
    }
    proj = std::move(refs);
  } else if (const auto* list = std::get_if<std::vector<ColumnRef>>(&select)) {
    proj = *list;
  }
  TableScan s = as_of ? scan_as_of(*as_of, where, proj) : scan(where, proj);

  std::vector<std::string> header;
  if (proj && !proj->empty()) {
    for (const ColumnRef& r : *proj)
      header.push_back(std::holds_alternative<int64_t>(r) ? std::to_string(std::get<int64_t>(r))
                                                          : std::get<std::string>(r));
  } else {
    std::vector<std::string> paths = segment_paths();
    if (!paths.empty()) {
      // Names only when the segment's first stored row is a header row;
      // otherwise that row is data and the columns get generated names.
      kz9_readers::KZ9Reader first(paths[0]);
      if (first.meta().header) {
        auto names = first.column_names();
        if (names && !names->empty()) header = *names;
      }
    }
    if (header.empty() && !s.rows.empty())
      for (size_t i = 0; i < s.rows[0].size(); ++i) header.push_back("c" + std::to_string(i));
  }
  kz9::_extract_rows(out_kz9, header, s.rows);
  base::Stats out;
  out.set("out", out_kz9);
  out.set("rows", static_cast<int64_t>(s.rows.size()));
  out.set("matched", s.stats.contains("matched") ? s.stats.at("matched") : base::Value(static_cast<int64_t>(s.rows.size())));
  return out;
}

std::optional<Json> AppendableTable::compact(std::optional<int64_t> upto) {
  // A copy: the manifest's members move when `next_id` is added to it.
  const Json live = array_of(member(manifest_, "segments"), "segments");
  int64_t want = upto ? *upto : static_cast<int64_t>(live.size());
  if (want < 2 || live.empty()) return std::nullopt;
  const size_t nvict = std::min(static_cast<size_t>(want), live.size());
  std::vector<std::string> vpaths;
  std::vector<int64_t> vids;
  int64_t want_rows = 0;
  for (size_t i = 0; i < nvict; ++i) {
    vpaths.push_back(segment_path(text_of(member(live[i], "file"), "file")));
    vids.push_back(int_of(member(live[i], "id"), "id"));
    want_rows += int_of(member(live[i], "rows"), "rows");
  }
  begin_write();
  require_chain();

  const std::string tmp = base::temp_dir();
  base::TempFile merged(tmp, ".csv");
  bool prev_end_nl = true;
  // The merged segment keeps the first segment's header row and its
  // decision on it; the header rows of the others are the same labels
  // again and are left out, so no label turns into data (and no column
  // into text).
  std::optional<bool> header;       // the first segment's decision
  std::string header_line;          // its first line, without the line end
  uint64_t dropped_lines = 0;       // header lines left out that _count_rows counts
  {
    std::string buf(kChunk, '\0');
    for (const std::string& vp : vpaths) {
      const bool has_header = kz9_readers::KZ9Reader(vp).meta().header;
      base::TempFile batch(tmp, "");
      batch.close();
      kz9::decompress(vp, batch.path());
      Fd in(batch.path());
      bool first = true;
      while (size_t n = in.read(buf.data(), buf.size(), batch.path())) {
        base::BytesView piece(buf.data(), n);
        if (first && has_header) {
          const auto [len, end] = header_line_end(piece);
          const std::string line(piece.substr(0, len));
          if (!header) {
            header_line = line;
          } else if (!*header || line != header_line) {
            throw base::RuntimeError("compaction: segments have different header rows; table unchanged");
          } else {
            piece.remove_prefix(len + end);
            if (end == 0 ? len > 0 : buf[len + end - 1] == '\n') ++dropped_lines;
          }
        }
        if (first && !header) header = has_header;
        if (first && !prev_end_nl && !piece.empty()) merged.write(base::BytesView("\n", 1));
        first = false;
        if (piece.empty()) continue;
        merged.write(piece);
        prev_end_nl = piece.back() == '\n';
      }
    }
  }
  merged.close();
  const uint64_t got_rows = _count_rows(merged.path()) + dropped_lines;
  if (got_rows != static_cast<uint64_t>(want_rows))
    throw base::RuntimeError("compaction row-count mismatch (" + std::to_string(got_rows) + " != " +
                             std::to_string(want_rows) + "); table unchanged");

  const int64_t id = _next_id();
  const std::string file = segment_name(id);
  const std::string segpath = join(file);
  RemoveOnExit part{segpath + "." + token() + ".part"};
  kz9::CompressOptions opts;
  if (row_group_ && *row_group_ > 0) opts.row_group = static_cast<uint64_t>(*row_group_);
  opts.keep_queryable = true;
  opts.quiet = true;
  opts.shown_output = segpath;  // written under a private name, shown as the segment it becomes
  // The table codec keeps the header decision of the segments it merges
  // instead of guessing again.
  kz9::CompressInput in;
  in.path = merged.path();
  kz9::run_compress(kz9::table_header_factory(kz9::registry_codec_factory(), header.value_or(false)), "qcolumnar",
                    std::move(in), part.path, opts);
  {
    base::TempFile check(tmp, "");
    check.close();
    kz9::decompress(part.path, check.path());
    if (!files_equal(check.path(), merged.path()))
      throw base::RuntimeError("compaction verify failed; table unchanged");
  }
  base::rename_durable(part.path, segpath);
  part.armed = false;

  Json rec = Json::object();
  rec["id"] = id;
  rec["file"] = file;
  rec["rows"] = want_rows - static_cast<int64_t>(dropped_lines);
  rec["bytes"] = base::file_size(segpath);
  rec["sha256"] = file_sha256(segpath);
  rec["added"] = utc_now();
  rec["compacted_from"] = vids;
  Json next = Json::array();
  next.push_back(rec);
  for (size_t i = nvict; i < live.size(); ++i) next.push_back(live[i]);
  std::string from = "[";
  for (size_t i = 0; i < vids.size(); ++i) from += (i ? ", " : "") + std::to_string(vids[i]);
  from += "]";
  manifest_["segments"] = std::move(next);
  _chain("compact", file + ":" + rec["sha256"].get<std::string>() + ":from=" + from);
  _save();
  for (const std::string& vp : vpaths) remove_quietly(vp);  // reclaimed; a failed removal is ignored
  return rec;
}

bool AppendableTable::verify_immutable() const {
  const Json& segs = array_of(member(manifest_, "segments"), "segments");
  for (size_t i = 0; i < segs.size(); ++i) {
    const Json& rec = segs[i];
    const std::string& file = text_of(member(rec, "file"), "file");
    if (!is_segment_name(file)) return false;
    std::string p = join(file);
    if (!base::path_exists(p)) return false;
    if (!record_file_faults(i, rec, base::file_size(p)).empty()) return false;
    if (file_sha256(p) != text_of(member(rec, "sha256"), "sha256")) return false;
  }
  return true;
}

base::Stats AppendableTable::stats() const {
  const Json& segs = array_of(member(manifest_, "segments"), "segments");
  int64_t rows = 0, bytes = 0;
  for (const Json& rec : segs) {
    rows += int_of(member(rec, "rows"), "rows");
    bytes += int_of(member(rec, "bytes"), "bytes");
  }
  base::Stats s;
  s.set("segments", static_cast<int64_t>(segs.size()));
  s.set("rows", rows);
  s.set("bytes", bytes);
  return s;
}

}  // namespace kz9_table
