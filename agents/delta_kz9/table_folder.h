// The table's folder held open while a run works in it, and the files
// reached from it.
//
// A run checks once where each data file's path leads (inside_table), but
// a link in the table may be changed while it works. So every file the
// agent reads, writes, renames or removes is reached from the table's
// folder descriptor at the moment of use: the folder of a data file is
// opened below the table once (a link on the way followed only while it
// stays inside) and every later step goes by that folder's descriptor and
// the file's name in it. A link changed after that cannot move a step out
// of the table; one changed before makes the step fail, by the file's
// name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/files.h"

namespace delta_kz9 {

class TableFolder {
 public:
  // Opens the folder at `abs_table` (absolute, normalised; links on the
  // path to it are followed this once: the user names the table). Raises
  // the OSError kind of errno naming the table.
  explicit TableFolder(std::string abs_table);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // `path` (absolute, normalised) relative to the table by its text
  // ("year=2024/a.parquet"); "" when it does not lie below the table.
  std::string relative(const std::string& path) const;
  // Opens `path` below the table (base::open_beneath); -1 with errno set,
  // EXDEV when it leads out of the table, by its text or by a link.
  int open(const std::string& path, int flags, mode_t mode = 0) const;

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// One data file of the table by its path: the folder that holds it,
// opened below the table when this is made and used for every step after,
// and its name in that folder.
class TableFile {
 public:
  // `path` is absolute, normalised and below the table by its text.
  // Holds no folder (ok() false, error() the errno: EXDEV when a link on
  // the way leads out of the table now) when the folder cannot be opened
  // below the table.
  TableFile(const TableFolder& table, std::string path);
  bool ok() const { return folder_.get() >= 0; }
  int error() const { return error_; }
  int folder() const { return folder_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Opens `name() + suffix` in the folder with `flags`: the entry itself
  // when it is no link; a link there is followed below the table (its
  // `via_link` then true). -1 with errno set (EXDEV: it leads out of the
  // table now).
  int open(const std::string& suffix, int flags, bool* via_link = nullptr) const;
  // Opens the regular file `name() + suffix` for reading, as open() does,
  // without waiting on what is no file (a FIFO). -1 with errno set: EXDEV
  // when it leads out of the table now, EINVAL when what stands there is
  // no regular file.
  int open_file(const std::string& suffix) const;
  // What stands at `name() + suffix` in the folder, a link not followed.
  std::optional<struct stat> entry(const std::string& suffix) const;
  // Whether `name() + suffix`, followed below the table, is a regular file.
  bool is_regular(const std::string& suffix) const;

 private:
  const TableFolder& table_;
  std::string path_;
  std::string name_;
  base::UniqueFd folder_;
  int error_ = 0;
};

// Names in a private folder for files held open, for the libraries that
// open a file by its path (and find a sidecar beside it by name): each
// name is a link to the descriptor's path, so the library reads the very
// file that was opened below the table, whatever has been linked at its
// name in the table since.
class HeldNames {
 public:
  // `dir`: a folder of the run's own, outside the table.
  explicit HeldNames(std::string dir) : dir_(std::move(dir)) {}
  // A new folder in which each file of `files` (descriptor, name) gets its
  // name; returns that folder's path. `shown` is the folder those names
  // stand for in messages (the data file's folder in the table).
  std::string hold(const std::vector<std::pair<int, std::string>>& files, const std::string& shown);
  // `text` with the held names put back as the files they stand for.
  std::string shown(std::string text) const;

 private:
  std::string dir_;
  unsigned next_ = 0;
  std::vector<std::pair<std::string, std::string>> folders_;  // (held folder, shown folder)
};

// Raises an error of the kind of `e` (its family: a damaged archive, a
// file system error, a bad value, another failure) with the text `text`:
// `e` retold with the held names put back.
[[noreturn]] void raise_retold(const base::Error& e, const std::string& text);

// A durable publication by descriptors: the file `from` in the folder
// `from_dir` flushed, renamed to `to` in the folder `to_dir`, that folder
// flushed. With `replace` false a file that stands at `to` is kept and
// false is returned (a link there is replaced: what it leads to is not
// touched). Errors name `shown`.
bool publish_at(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& shown,
                bool replace = true);

}  // namespace delta_kz9
