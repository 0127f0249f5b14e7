// Directory tiering: every *.parquet file under a root becomes an archive
// and its sidecar, and the Parquet file goes only once the archive is
// proven to give its table back and is safely on disk.
//
// Every file is reached from the root, held open: the walk opens each
// folder from its parent without following a link, a file's folder is
// opened below the root when its turn comes and every step after goes by
// that folder's descriptor, so a folder or file made a link out of the
// root while the run works moves no read, write or removal out of it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "bridges/parquet_bridge.h"
#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/text.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {
namespace {

// The files to tier, by their paths below the root ("a.parquet",
// "sub/b.parquet").
//
// The root's own matches first, then each subdirectory's, depth first.
// Names that begin with a dot are neither matched nor entered (writers'
// and other programs' work folders among them), nor is any other of our
// programs' work folders; links to directories are not entered; a
// directory named *.parquet is no file. A table's folder (one holding its
// manifest or a segment) is passed over whole: its files are the table's.
// Each folder passed over as a table's or a work folder is named in a line
// of its own (below `root`); the hidden ones are not. A link that leads
// out of the root names no file of it: it is passed over, named in a line,
// and neither read nor removed.
void collect(const std::string& root, int root_fd, int dir_fd, const std::string& rel, std::vector<std::string>& out) {
  const int list_fd = ::dup(dir_fd);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  const auto shown = [&](const std::string& below) {
    return base::display_name(base::relpath(root + "/" + below, root));
  };
  const auto pass_over = [&](const std::string& folder, std::optional<std::string_view> owner) {
    std::cout << base::passed_over_text(shown(folder), owner) << "\n";
  };
  const auto below = [&](const std::string& name) { return rel.empty() ? name : rel + "/" + name; };
  std::vector<std::string> subdirs, files, others, outside;
  while (dirent* e = ::readdir(d)) {
    if (base::is_table_file_name(e->d_name)) {
      ::closedir(d);
      pass_over(rel.empty() ? "." : rel, std::nullopt);
      return;
    }
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (base::is_work_folder_name(e->d_name) ? others : subdirs).push_back(e->d_name);
      continue;
    }
    if (!std::string_view(e->d_name).ends_with(".parquet")) continue;
    if (S_ISLNK(st.st_mode)) {
      // Judged by where it leads now, every link on the way included.
      const base::UniqueFd to(base::open_beneath(root_fd, below(e->d_name), O_PATH));
      if (to.get() < 0 && errno == EXDEV) {
        outside.push_back(e->d_name);
        continue;
      }
      if (to.get() < 0 || ::fstat(to.get(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    files.push_back(below(e->d_name));
  }
  ::closedir(d);
  for (const std::string& name : others) pass_over(below(name), base::work_folder_owner(name));
  for (const std::string& name : outside)
    std::cout << "passed over " << shown(below(name)) << " (a link leading out of the root)\n";
  out.insert(out.end(), files.begin(), files.end());
  for (const std::string& s : subdirs) {
    const base::UniqueFd sub(::openat(dir_fd, s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) collect(root, root_fd, sub.get(), below(s), out);
  }
}

// Why the archive (`archive`, read with its sidecar beside it) cannot
// replace the Parquet file `p`, or "" when it gives the same table back.
// The decode's lines name the archive as `shown`.
std::string verify(const std::string& p, const std::string& archive, const std::string& shown) {
  kz9_bridges::Table original = kz9_bridges::read_parquet(p);
  kz9_bridges::Table restored = kz9_bridges::from_kz9_table(archive, std::nullopt, shown);
  if (kz9_bridges::tables_equal(original, restored)) return "";
  std::optional<kz9_bridges::ColumnDifference> d = kz9_bridges::first_difference(original, restored);
  if (!d || d->column.empty()) return "the archive does not give the same rows back";
  if (d->type_a != d->type_b)
    return "column " + base::text_literal(d->column) + " does not come back with its type (parquet " + d->type_a +
           ", archive " + (d->type_b.empty() ? "none" : d->type_b) + ")";
  return "column " + base::text_literal(d->column) + " does not come back with its values (parquet " + d->type_a +
         ", archive " + d->type_b + ")";
}

// The error that ends a run at the file `p` when a link leading out of the
// root was put on its way.
[[noreturn]] void led_out(const std::string& p) {
  throw base::OSError("cannot tier '" + base::display_name(p) +
                      "': a link leading out of the root was put in its place or on its way while the run worked; "
                      "nothing outside the root was read or changed");
}

// The error that ends a run at the file `p` when its name no longer holds
// the file that was converted and verified; `other_at`, when not empty,
// is where the file put at its name meanwhile went, the name being taken
// again before it could go back.
[[noreturn]] void moved(const std::string& p, const std::string& other_at = "") {
  throw base::OSError("cannot tier '" + base::display_name(p) +
                      "': it was moved, replaced or changed while the run worked; it is left as it is, beside its "
                      "archive" +
                      (other_at.empty() ? std::string()
                                        : " (the file put at its name meanwhile is now '" +
                                              base::display_name(other_at) + "')"));
}

}  // namespace

base::Json tier_dir_to_kz9(const std::string& root, std::optional<uint64_t> row_group, const TierHook& at_point) {
  auto hook = [&](std::string_view point) {
    if (at_point) at_point(point);
  };
  int64_t files = 0;
  uint64_t parquet_bytes = 0, kz9_bytes = 0;
  std::vector<std::string> candidates;
  // The root is named by the user: links on the way to it are followed
  // this once. One that cannot be opened holds nothing to tier.
  base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() >= 0) collect(root, root_fd.get(), root_fd.get(), "", candidates);
  hook("listed");
  const std::string abs_root = base::abspath(root);
  const base::HeldRoot tree(std::move(root_fd), abs_root);
  // The libraries read each file, and each archive with its sidecar,
  // through names of the run's own for the files held open.
  std::optional<base::TempDir> scratch;
  std::optional<base::HeldNames> names;
  for (const std::string& rel : candidates) {
    const std::string p = root + "/" + rel;
    const std::string archive = p + KZ9_SUFFIX;
    const base::HeldFile f(tree, abs_root == "/" ? "/" + rel : abs_root + "/" + rel);
    if (!f.ok()) {
      if (f.error() == EXDEV || f.error() == ELOOP) led_out(p);
      base::raise_errno(f.error(), p);
    }
    // What stands at the name is judged by its type before it is opened:
    // a FIFO, a socket or a device named *.parquet is no table, and ends
    // the run by its name and kind.
    mode_t kind = 0;
    const base::UniqueFd data(f.open_file("", O_RDONLY, &kind));
    if (data.get() < 0) {
      if (errno == EXDEV || errno == ELOOP) led_out(p);
      if (errno == EINVAL)
        throw base::OSError("cannot tier '" + base::display_name(p) + "': it is " + base::kind_words(kind) +
                            ", not a Parquet file");
      base::raise_errno(errno, p);
    }
    struct stat src {};
    if (::fstat(data.get(), &src) != 0) base::raise_errno(errno, p);
    const base::FileIdentity taken = base::identity_of(src);
    hook("opened");
    if (!scratch) {
      scratch.emplace("lakehouse_tier");
      names.emplace(scratch->path());
    }
    base::HeldNames& held = *names;
    const std::string name = f.name();
    const std::string kz9_name = name + KZ9_SUFFIX;
    const std::string sidecar_name = kz9_bridges::sidecar_path(kz9_name);
    const std::string sidecar_shown = kz9_bridges::sidecar_path(archive);
    // Messages name the user's files: the held names and the folder's
    // descriptor put back as the folder they stand for.
    const std::string folder_at = base::descriptor_path(f.folder()) + "/";
    const auto retold = [&](const base::Error& e) {
      std::string text = held.shown(e.what());
      for (size_t at; (at = text.find(folder_at)) != std::string::npos;)
        text.replace(at, folder_at.size(), base::dir_name(p) + "/");
      base::raise_retold(e, text);
    };
    // The archive and its sidecar are written in a writer's folder of the
    // run's own in the file's folder (held open), proven there, given the
    // Parquet file's mode (and owner, as root), and only then renamed into
    // place: whatever stands at their names is replaced by those renames,
    // never opened or written through.
    std::optional<base::TempFile> stage;
    base::UniqueFd kz9, sidecar;
    std::string why;
    try {
      stage.emplace(base::descriptor_path(f.folder()), KZ9_SUFFIX, archive);
      stage->close();
      const std::string src_name = held.hold({{data.get(), name}}, base::dir_name(p)) + "/" + name;
      kz9_bridges::to_kz9(src_name, stage->path(), row_group);
      hook("converted");
      kz9.reset(::open(stage->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (kz9.get() < 0) base::raise_errno(errno, archive);
      sidecar.reset(::open(kz9_bridges::sidecar_path(stage->path()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (sidecar.get() < 0) base::raise_errno(errno, sidecar_shown);
      const std::string pair =
          held.hold({{kz9.get(), kz9_name}, {sidecar.get(), sidecar_name}}, base::dir_name(p)) + "/" + kz9_name;
      try {
        why = verify(src_name, pair, archive);
      } catch (const std::exception& e) {
        why = held.shown(e.what());
      }
    } catch (const base::Error& e) {
      retold(e);
    }
    hook("verified");
    if (!why.empty()) {
      // Nothing was published: the staged pair goes with its folder, and
      // the file stays.
      std::cout.flush();
      std::cerr << "lakehouse_gate: kept " << base::display_name(p) << ": " << why << "\n";
      continue;
    }
    base::take_mode(kz9.get(), src, archive);
    base::take_mode(sidecar.get(), src, sidecar_shown);
    // The sidecar first: an archive in place always has its sidecar. Each
    // is flushed, renamed and its folder flushed: the archive and its
    // sidecar reach the disk before the Parquet file is removed, so a crash
    // leaves one or the other.
    const base::UniqueFd staged(::open(base::dir_name(stage->path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged.get() < 0) base::raise_errno(errno, archive, "write");
    const std::string staged_name = base::base_name(stage->path());
    base::publish_at(staged.get(), kz9_bridges::sidecar_path(staged_name), f.folder(), sidecar_name, sidecar_shown);
    base::publish_at(staged.get(), staged_name, f.folder(), kz9_name, archive);
    stage->remove();
    hook("flushed");
    // Removed only while its path below the root still names the very
    // file that was converted and verified, unchanged: the removal takes
    // that file, never one put at its name since, and a folder moved
    // during the removal gets the file back; the run ends there.
    const auto refuse = [&](const std::string& other_at = "") {
      const base::UniqueFd now(tree.open(f.path(), O_PATH));
      if (now.get() < 0 && (errno == EXDEV || errno == ELOOP)) led_out(p);
      moved(p, other_at);
    };
    {
      const base::UniqueFd now(tree.open(f.path(), O_PATH));
      if (now.get() < 0 || !f.in_place() || base::identity_of_fd(now.get()) != taken ||
          base::identity_of_fd(data.get()) != taken)
        refuse();
    }
    const uint64_t psize = static_cast<uint64_t>(taken.size);
    const uint64_t ksize = static_cast<uint64_t>(base::identity_of_fd(kz9.get()).size);
    base::HeldFile::RemovalSteps steps;
    steps.taking = [&] { hook("taking"); };
    steps.taken = [&] { hook("taken"); };
    const base::HeldFile::Removal removal = f.remove(taken, p, steps);
    using Removal = base::HeldFile::Removal;
    if (removal.outcome == Removal::kKeptAside)
      throw base::OSError("cannot tier '" + base::display_name(p) +
                          "': its folder was moved while the run removed it, and another file took its name; it is "
                          "kept as '" + base::display_name(removal.kept_at) + "'");
    if (removal.outcome == Removal::kFolderGone)
      throw base::OSError("cannot tier '" + base::display_name(p) +
                          "': its folder was removed while the run removed it, and the file with it");
    if (removal.outcome == Removal::kChanged) refuse(removal.kept_at);
    if (removal.outcome != Removal::kRemoved) refuse();
    hook("removed");
    parquet_bytes += psize;
    kz9_bytes += ksize;
    ++files;
  }
  base::Json r;
  r["files"] = files;
  r["parquet_bytes"] = parquet_bytes;
  r["kz9_bytes"] = kz9_bytes;
  if (kz9_bytes)
    r["ratio"] = base::round_decimals(static_cast<double>(parquet_bytes) / static_cast<double>(kz9_bytes), 2);
  else
    r["ratio"] = 0;
  return r;
}

}  // namespace lakehouse_gate
