// Directory tiering: every *.parquet file under a root becomes an archive
// and its sidecar, and the Parquet file goes only once the archive is
// proven to give its table back and is safely on disk.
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
#include "core/text.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {
namespace {

// The root's own matches first, then each subdirectory's, depth first.
// Names that begin with a dot are neither matched nor entered (writers'
// and other programs' work folders among them), nor is any other of our
// programs' work folders; links to directories are not entered; a
// directory named *.parquet is no file. A table's folder (one holding its
// manifest or a segment) is passed over whole: its files are the table's.
// Each folder passed over as a table's or a work folder is named in a line
// of its own (below `root`); the hidden ones are not.
void collect(const std::string& root, const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const auto pass_over = [&](const std::string& folder, std::optional<std::string_view> owner) {
    std::cout << base::passed_over_text(base::display_name(base::relpath(folder, root)), owner) << "\n";
  };
  std::vector<std::string> subdirs, files, others;
  while (dirent* e = ::readdir(d)) {
    if (base::is_table_file_name(e->d_name)) {
      ::closedir(d);
      pass_over(dir, std::nullopt);
      return;
    }
    if (e->d_name[0] == '.') continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (base::is_work_folder_name(e->d_name) ? others : subdirs).push_back(e->d_name);
      continue;
    }
    if (!std::string_view(e->d_name).ends_with(".parquet")) continue;
    if (S_ISLNK(st.st_mode) && (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
    files.push_back(p);
  }
  ::closedir(d);
  for (const std::string& name : others) pass_over(dir + "/" + name, base::work_folder_owner(name));
  out.insert(out.end(), files.begin(), files.end());
  for (const std::string& s : subdirs) collect(root, dir + "/" + s, out);
}

void discard(const std::string& archive) {
  ::unlink(archive.c_str());
  ::unlink(kz9_bridges::sidecar_path(archive).c_str());
}

// Why the archive of `p` cannot replace it, or "" when it gives the same
// table back.
std::string verify(const std::string& p, const std::string& archive) {
  kz9_bridges::Table original = kz9_bridges::read_parquet(p);
  kz9_bridges::Table restored = kz9_bridges::from_kz9_table(archive);
  if (kz9_bridges::tables_equal(original, restored)) return "";
  std::optional<kz9_bridges::ColumnDifference> d = kz9_bridges::first_difference(original, restored);
  if (!d || d->column.empty()) return "the archive does not give the same rows back";
  if (d->type_a != d->type_b)
    return "column " + base::text_literal(d->column) + " does not come back with its type (parquet " + d->type_a +
           ", archive " + (d->type_b.empty() ? "none" : d->type_b) + ")";
  return "column " + base::text_literal(d->column) + " does not come back with its values (parquet " + d->type_a +
         ", archive " + d->type_b + ")";
}

}  // namespace

base::Json tier_dir_to_kz9(const std::string& root, std::optional<uint64_t> row_group) {
  int64_t files = 0;
  uint64_t parquet_bytes = 0, kz9_bytes = 0;
  std::vector<std::string> candidates;
  collect(root, root, candidates);
  for (const std::string& p : candidates) {
    const std::string archive = p + KZ9_SUFFIX;
    kz9_bridges::to_kz9(p, archive, row_group);
    std::string why;
    try {
      why = verify(p, archive);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      discard(archive);
      std::cout.flush();
      std::cerr << "lakehouse_gate: kept " << base::display_name(p) << ": " << why << "\n";
      continue;
    }
    // The archive, its sidecar and their directory entries reach the disk
    // before the Parquet file is removed: a crash leaves one or the other.
    base::fsync_path(archive, O_RDONLY);
    base::fsync_path(kz9_bridges::sidecar_path(archive), O_RDONLY);
    base::fsync_path(base::dir_name(archive), O_RDONLY | O_DIRECTORY);
    const uint64_t psize = base::file_size(p);
    const uint64_t ksize = base::file_size(archive);
    if (::unlink(p.c_str()) != 0) base::raise_errno(errno, p);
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
