/*
 * Works out which data files a Delta table currently consists of by replaying the JSON commits in
 * its `_delta_log` folder. resolve_active starts from the newest complete checkpoint, applies the
 * later commits in version order and checks the last protocol seen. active_from_log replays just
 * the JSON files. Both feed an ActiveSet through replay_commit, which turns each add or remove
 * path into a normalised absolute path so that the two match as plain strings. The location
 * helpers answer a separate question: whether such a path really lies inside the table once links
 * are followed.
 */
#include "agents/delta_kz9/delta_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace delta_kz9 {

// check_protocol compares these names exactly, case included, so a table at reader version 3 that
// lists any other feature is rejected.
const std::vector<std::string> KNOWN_READER_FEATURES = {
    "columnMapping", "deletionVectors",     "timestampNtz", "typeWidening", "typeWidening-preview",
    "vacuumProtocolCheck", "variantType", "variantType-preview"};

namespace {

namespace fs = std::filesystem;

// Length of a leading URI scheme with its ":" ("file:" -> 5), 0 for none.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i + 1;
    // A character that no scheme may hold ends the search, so `year=2024/t:1` stops at `=` and
    // counts as a plain relative path despite its colon.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}


// stat follows links, so a link to a folder counts as one. Any stat failure reads as "not a
// folder".
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void not_a_table(const std::string& abs_table) {
  throw base::FileNotFoundError("not a Delta table (no _delta_log): " + abs_table);
}

// The order of the names is whatever the file system gives, so callers must sort them or key them
// by version.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) base::raise_errno(ec.value(), dir);
  for (; it != end; it.increment(ec)) {
    if (ec) base::raise_errno(ec.value(), dir);
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // inner check runs. Without this check a partial listing would pass as complete.
  if (ec) base::raise_errno(ec.value(), dir);
  return names;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The reference points into `action`, so it is valid only while that object lives.
const base::Json& action_path(const base::Json& action, const char* kind) {
  if (!action.is_object()) throw base::TypeError(std::string("Delta ") + kind + " action is not an object");
  auto it = action.find("path");
  if (it == action.end()) throw base::KeyError("path");
  if (!it->is_string()) throw base::TypeError(std::string("Delta ") + kind + " path is not text");
  return *it;
}

// A checkpoint on disk: one file, or parts 1..n of n.
struct Checkpoint {
  // Parts are kept apart by their total, so that part 1 of 2 and part 2 of 3 never add up to a
  // complete checkpoint.
  std::map<int64_t, std::map<int64_t, std::string>> parts_by_count;  // n -> part -> name
  bool single = false;
};

// Expects digits only. Leading zeros don't count towards the limit: `00000000000000000012` has two
// significant digits and gives 12. At most 18 significant digits always fit in int64_t, so stoll
// cannot overflow.
int64_t version_of(std::string_view digits) {
  size_t lead = digits.find_first_not_of('0');
  if (lead != std::string_view::npos && digits.size() - lead > 18) throw base::ValueError("Delta log version out of range: " + std::string(digits));
  return std::stoll(std::string(digits));
}

}  // namespace

std::string uri_to_path(std::string_view uri) {
  size_t n = scheme_length(uri);
  if (n > 0) {
    if (base::ascii_lower(uri.substr(0, n)) != "file:")
      throw base::ValueError("data file is not on the local file system: " + std::string(uri));
    uri.remove_prefix(n);
    // file:///abs, file://localhost/abs and file:/abs name the same path.
    if (uri.substr(0, 2) == "//") {
      uri.remove_prefix(2);
      size_t slash = uri.find('/');
      std::string_view host = uri.substr(0, slash == std::string_view::npos ? uri.size() : slash);
      if (!host.empty() && base::ascii_lower(host) != "localhost")
        throw base::ValueError("data file is not on the local file system: " + std::string(uri));
      uri.remove_prefix(host.size());
    }
  }
  return base::percent_decode(uri);
}

// The result may lie outside the table, through an absolute path or `..`; inside_table is the test
// for that.
std::string resolve_data_path(const std::string& abs_table, std::string_view uri) {
  std::string p = uri_to_path(uri);
  if (!p.empty() && p[0] == '/') return base::normpath(p);
  return base::normpath(abs_table + "/" + p);
}

namespace {

// Whether `path` names something below `dir` (both absolute, normalised).
bool below(const std::string& dir, const std::string& path) {
  // The root already ends in a slash, so the test below, which expects a slash right after `dir`,
  // would not fit it.
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  // The slash test keeps siblings out: for `/t`, the path `/table/x` has `a` at index 2 and fails,
  // while `/t/x` passes. `dir` itself is not below itself.
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

// Returns the absolute path that an access to `path` would reach, even if the file does not exist
// yet, or an empty string if that cannot be worked out.
std::string real_location(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {  // as many links as the kernel follows
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return buf;
    // A link that leads nowhere (yet) is followed by hand: a file written
    // at its name lands where it points.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The spare byte exposes truncation: a readlink that fills the whole buffer may have been
      // cut short and is refused below. Some file systems report size 0 for a link, hence the
      // PATH_MAX fallback.
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return "";
      const std::string to(target.data(), static_cast<size_t>(n));
      // A relative target counts from the folder that holds the link, not from the working
      // directory.
      p = !to.empty() && to[0] == '/' ? to : base::dir_name(p) + "/" + to;
      continue;
    }
    // A missing file: where its folder leads, and its name.
    if (::realpath(base::dir_name(p).c_str(), buf)) return std::string(buf) + "/" + base::base_name(p);
    return "";
  }
  // Reached when the hops run out, as with links that point at each other.
  return "";
}

bool inside_table(const std::string& abs_table, const std::string& path) {
  if (!below(abs_table, path)) return false;
  // What the path's text says is not enough: a folder or file on it may be
  // a link that leads out of the table, and what is written or removed
  // there is written or removed where it leads.
  char buf[PATH_MAX];
  if (!::realpath(abs_table.c_str(), buf)) return true;  // no table to be inside: nothing is reached
  // Both sides are compared in resolved form. If the table itself is reached through a link, its
  // files resolve to the link's target and would all look foreign next to the unresolved
  // `abs_table`.
  const std::string real = real_location(path);
  return real.empty() || below(buf, real);
}

// Meant for a path that inside_table has refused. If the path's text lies below the table, only a
// link can have caused the refusal, so the line names where it leads.
std::string outside_line(const std::string& abs_table, const std::string& path) {
  std::string line = "  !! outside the table: " + path;
  if (below(abs_table, path)) line += " (a link leads it to " + real_location(path) + ")";
  return line;
}

// System calls take the path through c_str(), which ends at the first NUL, so they would act on a
// shorter, different name.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string nul_line(const std::string& path) {
  return "  !! not a file name (the add path holds a NUL byte): " + base::text_literal(path);
}

// where_ maps a live path to its slot in order_ and live_, which grow together. A path that is
// already live keeps its slot.
void ActiveSet::add(const std::string& path) {
  if (where_.count(path)) return;
  where_.emplace(path, order_.size());
  order_.push_back(path);
  live_.push_back(true);
}

// The slot is marked dead, not erased, because erasing it would shift the indexes held in where_.
// Unknown paths are ignored.
void ActiveSet::remove(const std::string& path) {
  auto it = where_.find(path);
  if (it == where_.end()) return;
  live_[it->second] = false;
  where_.erase(it);
}

// Gives live paths in the order they were added. After add a, add b, remove a, add a, the slots
// are a (dead), b, a, so the result is b, a.
std::vector<std::string> ActiveSet::list() const {
  std::vector<std::string> out;
  out.reserve(where_.size());
  for (size_t i = 0; i < order_.size(); ++i)
    if (live_[i]) out.push_back(order_[i]);
  return out;
}

// A missing minReaderVersion counts as 1. The feature list is looked at only for version 3, where
// a missing or null list is accepted.
void check_protocol(const base::Json& protocol) {
  if (!protocol.is_object()) throw base::TypeError("Delta protocol action is not an object");
  int64_t reader = 1;
  auto v = protocol.find("minReaderVersion");
  if (v != protocol.end()) {
    if (!v->is_number_integer()) throw base::TypeError("Delta minReaderVersion is not an integer");
    reader = v->get<int64_t>();
  }
  if (reader > 3)
    throw base::ValueError("unsupported Delta reader version " + std::to_string(reader) +
                           " (this reader knows versions 1 to 3)");
  if (reader < 3) return;
  auto f = protocol.find("readerFeatures");
  if (f == protocol.end() || f->is_null()) return;
  if (!f->is_array()) throw base::TypeError("Delta readerFeatures is not a list");
  for (const auto& feature : *f) {
    if (!feature.is_string()) throw base::TypeError("Delta reader feature is not text");
    const std::string name = feature.get<std::string>();
    if (std::find(KNOWN_READER_FEATURES.begin(), KNOWN_READER_FEATURES.end(), name) == KNOWN_READER_FEATURES.end())
      throw base::ValueError("unsupported Delta reader feature: " + name);
  }
}

// Applies actions in file order and returns the last protocol action, if there is one. An
// exception midway leaves `set` with the earlier actions already applied.
std::optional<base::Json> replay_commit(const std::string& file, const std::string& abs_table, ActiveSet& set) {
  std::ifstream in(file, std::ios::binary);
  if (!in) base::raise_errno(errno ? errno : EIO, file);
  std::optional<base::Json> protocol;
  std::string line;
  while (std::getline(in, line)) {
    if (!base::is_valid_utf8(line)) throw base::UnicodeDecodeError("'utf-8' codec can't decode " + file);
    // A lone CR ends a line too; pieces between CRs are lines of their own.
    size_t start = 0;
    while (start <= line.size()) {
      size_t cr = line.find('\r', start);
      std::string piece(
          base::trim(std::string_view(line).substr(start, cr == std::string::npos ? std::string::npos : cr - start)));
      // Going one past the size ends the loop. For `a` CR `b` (size 3), start goes 0, 2, 4. With
      // CRLF endings the last piece is empty and is skipped.
      start = cr == std::string::npos ? line.size() + 1 : cr + 1;
      if (piece.empty()) continue;
      base::Json action = base::parse_json(piece);
      if (!action.is_object()) continue;
      if (auto a = action.find("add"); a != action.end()) {
        set.add(resolve_data_path(abs_table, action_path(*a, "add").get<std::string>()));
      } else if (auto r = action.find("remove"); r != action.end()) {
        set.remove(resolve_data_path(abs_table, action_path(*r, "remove").get<std::string>()));
      } else if (auto p = action.find("protocol"); p != action.end()) {
        protocol = *p;
      }
    }
  }
  // getline stops in the same way at the end of the file and on a read error; only bad() tells
  // them apart, so a half-read commit is not taken as whole.
  if (in.bad()) base::raise_errno(EIO, file);
  return protocol;
}

std::vector<std::string> resolve_active(const std::string& abs_table, const CheckpointReader& read_checkpoint) {
  const std::string log_dir = abs_table + "/_delta_log";
  if (!is_dir(log_dir)) not_a_table(abs_table);

  std::map<int64_t, std::string> commits;  // version -> name
  std::map<int64_t, Checkpoint> checkpoints;
  for (const std::string& name : list_names(log_dir)) {
    if (name.size() == 25 && name.compare(20, 5, ".json") == 0 && all_digits(name.substr(0, 20))) {
      commits[version_of(name.substr(0, 20))] = name;
      continue;
    }
    if (name.size() < 20 || !all_digits(name.substr(0, 20))) continue;
    // For a multi-part name, `rest` is 41 characters: `.checkpoint.` at 0, the part number at 12,
    // a dot at 22, the part count at 23 and `.parquet` at 33.
    std::string rest = name.substr(20);
    if (rest == ".checkpoint.parquet") {
      checkpoints[version_of(name.substr(0, 20))].single = true;
    } else if (rest.size() == 12 + 10 + 1 + 10 + 8 && rest.compare(0, 12, ".checkpoint.") == 0 &&
               rest[22] == '.' && rest.compare(33, 8, ".parquet") == 0 && all_digits(rest.substr(12, 10)) &&
               all_digits(rest.substr(23, 10))) {
      int64_t part = version_of(rest.substr(12, 10)), count = version_of(rest.substr(23, 10));
      // Keeping part numbers within 1..count makes the later size test enough: count distinct keys
      // in that range means no part is missing.
      if (part >= 1 && part <= count) checkpoints[version_of(name.substr(0, 20))].parts_by_count[count][part] = name;
    }
  }

  // The newest complete checkpoint. `_last_checkpoint` only points at one
  // the listing also finds, so the listing decides.
  std::optional<int64_t> cp_version;
  std::vector<std::string> cp_files;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend() && !cp_version; ++it) {
    char digits[32];
    // Rebuilds the 20-digit name from the version, the reverse of version_of: 12 becomes
    // `00000000000000000012`.
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(it->first));
    if (it->second.single) {
      cp_version = it->first;
      cp_files = {log_dir + "/" + digits + ".checkpoint.parquet"};
      break;
    }
    // An incomplete set is passed over, and if no set is complete the outer loop falls back to the
    // next older checkpoint.
    for (const auto& [count, parts] : it->second.parts_by_count) {
      if (static_cast<int64_t>(parts.size()) != count) continue;
      cp_version = it->first;
      for (const auto& [part, name] : parts) cp_files.push_back(log_dir + "/" + name);
      break;
    }
  }

  ActiveSet set;
  std::optional<base::Json> protocol;
  int64_t next = 0;
  if (cp_version) {
    CheckpointContent content = read_checkpoint(cp_files);
    for (const std::string& uri : content.adds) set.add(resolve_data_path(abs_table, uri));
    protocol = std::move(content.protocol);
    next = *cp_version + 1;
  }
  // Commits up to the checkpoint's version are skipped because its content stands in for them.
  // From there versions must run without a gap: with a checkpoint at 10 and commits 11 and 13,
  // `next` is 12 when 13 comes up, and the error names 12. Without a checkpoint the first commit
  // must be 0.
  for (auto it = commits.lower_bound(next); it != commits.end(); ++it) {
    if (it->first != next)
      throw base::ValueError("Delta log of " + abs_table + " is missing commit " + std::to_string(next) +
                             (cp_version ? "" : " and has no checkpoint"));
    if (auto p = replay_commit(log_dir + "/" + it->second, abs_table, set)) protocol = std::move(p);
    ++next;
  }
  // Checked after the replay because a later protocol action replaces earlier ones; only the final
  // one has to be supported.
  if (protocol) check_protocol(*protocol);
  return set.list();
}

// Reads no checkpoint and accepts gaps in the versions, so files whose add survives only in a
// checkpoint are absent from the result.
std::vector<std::string> active_from_log(const std::string& abs_table, std::ostream& warn) {
  const std::string log_dir = abs_table + "/_delta_log";
  if (!is_dir(log_dir)) not_a_table(abs_table);
  std::vector<std::string> names = list_names(log_dir);
  auto ends_with = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  bool checkpoint = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n[0] != '.' && ends_with(n, ".checkpoint.parquet");
  });
  if (checkpoint)
    warn << "warning: table has a checkpoint; install '" << RESOLVER_NAME
         << "' for an authoritative active-file set (the JSON-only fallback may under-count).\n"
         << std::flush;
  std::vector<std::string> commits;
  for (const std::string& n : names)
    if (n[0] != '.' && ends_with(n, ".json")) commits.push_back(log_dir + "/" + n);
  // Replay order decides the outcome, and the listing has none. Zero-padded names of equal length
  // sort by text in version order.
  std::sort(commits.begin(), commits.end(), base::code_point_less);
  ActiveSet set;
  for (const std::string& c : commits) replay_commit(c, abs_table, set);
  return set.list();
}

}  // namespace delta_kz9
