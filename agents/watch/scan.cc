// The watcher's policy: age texts, include patterns, the Watcher's
// configuration and the candidate scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <unordered_set>

#include "agents/watch/watch.h"
#include "bridges/schema_sidecar.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_watch {

const std::set<std::string> SKIP_EXT = {".kz9", ".gz", ".zst", ".xz", ".zip", ".bz2",
                                        ".7z",  ".png", ".jpg", ".jpeg", ".mp4", ".pdf"};

double parse_age(const std::string& s) {
  if (s.empty()) throw base::IndexError("string index out of range");
  // NaN and infinities spell no age: NaN would take every file as old.
  auto finite = [&](double v) {
    if (!std::isfinite(v)) throw base::ValueError("not a finite age: " + base::text_literal(s));
    return v;
  };
  static const std::pair<char, double> kUnits[] = {{'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  for (const auto& [letter, seconds] : kUnits) {
    if (s.back() != letter) continue;
    std::string number = s.substr(0, s.size() - 1);
    if (auto v = kz9_args::parse_real_text(number)) return finite(*v * seconds);
    throw base::ValueError("could not convert string to float: " + base::text_literal(number));
  }
  if (auto v = kz9_args::parse_real_text(s)) return finite(*v);
  throw base::ValueError("could not convert string to float: " + base::text_literal(s));
}

namespace {

// Code points of a text; an undecodable byte b counts as U+DC00+b.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) out.push_back(base::next_code_point(s, i));
  return out;
}

bool match_at(const std::u32string& p, size_t pi, const std::u32string& n, size_t ni) {
  // Iterative "*" with one backtrack point: linear in practice.
  size_t star_p = std::u32string::npos, star_n = 0;
  while (ni < n.size() || pi < p.size()) {
    if (pi < p.size()) {
      char32_t c = p[pi];
      if (c == U'*') {
        star_p = pi++;
        star_n = ni;
        continue;
      }
      if (ni < n.size()) {
        if (c == U'?') {
          ++pi, ++ni;
          continue;
        }
        if (c == U'[') {
          // The set runs to the first "]" after an optional "!" and a
          // leading "]"; without one, "[" is itself.
          size_t j = pi + 1;
          if (j < p.size() && p[j] == U'!') ++j;
          if (j < p.size() && p[j] == U']') ++j;
          while (j < p.size() && p[j] != U']') ++j;
          if (j < p.size()) {
            size_t k = pi + 1;
            bool negate = p[k] == U'!';
            if (negate) ++k;
            bool hit = false;
            for (; k < j; ++k) {
              if (k + 2 < j && p[k + 1] == U'-') {
                if (p[k] <= n[ni] && n[ni] <= p[k + 2]) hit = true;
                k += 2;
              } else if (p[k] == n[ni]) {
                hit = true;
              }
            }
            if (hit != negate) {
              pi = j + 1, ++ni;
              continue;
            }
          } else if (n[ni] == U'[') {
            ++pi, ++ni;
            continue;
          }
        } else if (c == n[ni]) {
          ++pi, ++ni;
          continue;
        }
      }
    }
    if (star_p == std::u32string::npos || star_n >= n.size()) return false;
    pi = star_p + 1;
    ni = ++star_n;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> split_include(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t comma = text->find(',', pos);
    if (comma == std::string::npos) comma = text->size();
    std::string item = text->substr(pos, comma - pos);
    const char* ws = " \t\n\r\f\v";
    size_t b = item.find_first_not_of(ws);
    if (b != std::string::npos) out.push_back(item.substr(b, item.find_last_not_of(ws) - b + 1));
    pos = comma + 1;
  }
  return out;
}

}  // namespace

bool glob_match(const std::string& pattern, const std::string& name) {
  return match_at(code_points(pattern), 0, code_points(name), 0);
}

Watcher::Watcher(const std::string& root_arg, double older_than, const std::optional<std::string>& include_text,
                 bool delete_original, bool dry_run, Seams seams)
    : root(base::abspath(root_arg)),
      older(older_than),
      include(split_include(include_text)),
      delete_(delete_original),
      dry(dry_run),
      lpath(root == "/" ? "/" + std::string(LEDGER) : root + "/" + LEDGER),
      seams_(std::move(seams)) {
  if (!seams_.factory) seams_.factory = kz9::registry_codec_factory();
}

const base::HeldRoot* Watcher::tree() const {
  if (!tree_) {
    // The root is named by the user: links on the way to it are followed
    // this once.
    base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    tree_.emplace(std::move(fd), root);
  }
  return &*tree_;
}

int Watcher::ledger_dir() const {
  const base::HeldRoot* t = tree();
  return t ? t->fd() : -1;
}

void Watcher::pass_over(const std::string& dir, std::optional<std::string_view> owner) {
  const std::string rel = base::relpath(dir.empty() ? "/" : dir, root);
  if (!passed_over_.insert(rel).second) return;
  std::cout << "  " << base::passed_over_text(base::display_name(rel), owner) << "\n" << std::flush;
}

// One directory of the walk: its files (sorted, examined first through
// the directory's descriptor), then its subdirectories in listing order,
// each opened from this one's descriptor without following a link: the
// walk never leaves the root, whatever is renamed or linked meanwhile.
struct Scan::Frame {
  std::string dir;  // path with no trailing separator ("" for "/")
  base::UniqueFd dfd;
  std::vector<std::pair<std::string, bool>> files;  // name, is a symbolic link
  size_t next_file = 0;
  std::vector<std::string> subdirs;  // names
  size_t next_subdir = 0;
  std::unordered_set<std::string> names;  // every entry, for the archive test
};

Scan::Scan(Watcher& w) : w_(w) {}
Scan::~Scan() = default;

std::optional<std::string> Scan::next() {
  auto push = [this](const std::string& dir, base::UniqueFd dir_fd) {
    const int dfd = dir_fd.get();
    if (dfd < 0) return;
    int list_fd = ::dup(dfd);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!d) {
      if (list_fd >= 0) ::close(list_fd);
      return;
    }
    auto f = std::make_unique<Frame>();
    f->dir = dir;
    f->dfd = std::move(dir_fd);
    bool writers = false;  // the folder holds a writer's folder
    bool table = false;    // the folder is a table's
    std::vector<std::string> others;  // other programs' work folders in it
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      table = table || base::is_table_file_name(name);
      f->names.insert(name);
      unsigned char type = e->d_type;
      struct stat st;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          f->files.emplace_back(name, false);  // its type can't be read: the file test skips it
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR && base::is_temp_folder_name(name)) {
        // A writer's folder holds its temporaries, never a file to tier.
        writers = true;
      } else if (type == DT_DIR && base::is_work_folder_name(name)) {
        // Nor does another program's work folder, which that program
        // removes with what it holds.
        others.push_back(name);
      } else if (type == DT_DIR) {
        f->subdirs.push_back(name);
      } else if (type == DT_LNK) {
        // A link to a directory is neither examined nor entered.
        if (::fstatat(dfd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
        f->files.emplace_back(name, true);
      } else {
        f->files.emplace_back(name, false);
      }
    }
    ::closedir(d);
    // A table's files are the table's: its manifest tiered and deleted
    // would leave segments that the next append writes over. Neither the
    // folder nor what it holds is a candidate.
    if (table) {
      w_.pass_over(dir, std::nullopt);
      return;
    }
    for (const std::string& name : others) w_.pass_over(dir + "/" + name, base::work_folder_owner(name));
    // Those whose writers are gone (killed, or ended in their own
    // cleanup) go, as the next writer in the folder would remove them.
    if (writers && !w_.dry) base::remove_ended_temp_folders(base::descriptor_path(dfd));
    std::sort(f->files.begin(), f->files.end(),
              [](const auto& a, const auto& b) { return base::code_point_less(a.first, b.first); });
    stack_.push_back(std::move(f));
  };

  if (!started_) {
    started_ = true;
    now_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ++w_.scans_;
    const base::HeldRoot* tree = w_.tree();
    root_fd_ = tree ? tree->fd() : -1;
    // The listing reads the root through a description of its own (a
    // copy of the held descriptor would share its place in the listing).
    if (root_fd_ >= 0)
      push(w_.root == "/" ? "" : w_.root,
           base::UniqueFd(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  }
  while (!stack_.empty()) {
    Frame& f = *stack_.back();
    while (f.next_file < f.files.size()) {
      const auto& [name, is_link] = f.files[f.next_file++];
      if (examine(f, name, is_link)) return f.dir + "/" + name;
    }
    f.names.clear();
    if (f.next_subdir < f.subdirs.size()) {
      const std::string& name = f.subdirs[f.next_subdir++];
      // A folder made a link since the listing is not entered.
      push(f.dir + "/" + name,
           base::UniqueFd(::openat(f.dfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
      continue;
    }
    stack_.pop_back();
    if (stack_.empty()) {
      // A complete walk: forget the paths it did not reach.
      std::erase_if(w_.sizes, [this](const auto& kv) { return kv.second.scan != w_.scans_; });
    }
  }
  return std::nullopt;
}

// The skip tests in their order, then the stability step; true to yield.
bool Scan::examine(Frame& f, const std::string& name, bool is_link) {
  if (name == LEDGER) return false;
  if (name.rfind(TEMP_PREFIX, 0) == 0) return false;  // a pipeline's temporary
  if (SKIP_EXT.count(lower_ascii(base::extension(name)))) return false;
  struct stat st;
  const std::string p = f.dir + "/" + name;
  if (is_link) {
    // Links are followed only to files inside the root, judged by where
    // they lead now, every link on the way included.
    const std::string rel = p.substr(w_.root == "/" ? 1 : w_.root.size() + 1);
    const base::UniqueFd target(base::open_beneath(root_fd_, rel, O_PATH));
    if (target.get() < 0 || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  } else if (::fstatat(f.dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  if (f.names.count(name + ".kz9")) return false;
  // A schema sidecar beside its archive ("t.parquet.kz9.schema.json" by
  // "t.parquet.kz9") is the archive's: tiered and deleted, it would leave
  // the table to be read untyped.
  if (name.ends_with(kz9_bridges::SIDECAR_SUFFIX)) {
    const std::string archive = name.substr(0, name.size() - kz9_bridges::SIDECAR_SUFFIX.size());
    if (archive.ends_with(".kz9") && f.names.count(archive)) return false;
  }
  if (st.st_size == 0) return false;
  if (!w_.include.empty() &&
      std::none_of(w_.include.begin(), w_.include.end(), [&](const std::string& pat) { return glob_match(pat, name); }))
    return false;
  double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  if (now_ - mtime < w_.older) return false;
  const base::FileIdentity id = base::identity_of(st);
  auto [it, fresh] = w_.sizes.try_emplace(p);
  it->second.scan = w_.scans_;
  if (fresh || !(it->second.id == id)) {
    it->second.id = id;
    return false;
  }
  return true;
}

}  // namespace kz9_watch
