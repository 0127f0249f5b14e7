// Files reached from an open folder without leaving it.
//
// A program that works inside a folder a peer may change while it runs (a
// table, a tree it tiers) opens that folder once and reaches every file
// from its descriptor: a link on the way is followed only while where it
// leads stays below the folder, judged at the moment of each open, so a
// link changed after a check cannot move a read, a write or a removal
// out of the folder. Renames and removals then go by (folder descriptor,
// name), which never follows a link at the name itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/files.h"

namespace base {

// Opens `rel`, a relative path ("a/b.parquet"; "." and ".." allowed while
// they stay below), below the folder open at `dirfd`, as openat(2) with
// `flags` (O_CLOEXEC added) and `mode` would, except that every link on
// the way, the last component's too, is followed only while where it leads
// stays below that folder. A link that leads out of it, an absolute link
// and a ".." above it fail with EXDEV; more than 40 links with ELOOP. The
// kernel resolves the whole path at once (openat2 with RESOLVE_BENEATH)
// where it offers that; elsewhere it is walked one component at a time,
// each opened without following a link and every link read and resolved
// by hand. Returns the descriptor, or -1 with errno set: callers word
// their own messages.
int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// The walk open_beneath falls back on where the kernel has no openat2, by
// itself: for the tests that hold its answers against the kernel's.
int open_beneath_by_walk(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// A path that names what the descriptor `fd` of this process holds, for a
// library that opens files by path: "/proc/<pid>/fd/<fd>". The kernel
// takes it to the very file or folder the descriptor holds, whatever has
// since been renamed or linked at the name it was opened by; a path below
// it ("<that>/name") looks `name` up in that very folder.
std::string descriptor_path(int fd);

// A folder a run works inside (a table, a watched tree, a destination),
// held open by its descriptor for as long as the run reaches files in it.
class HeldRoot {
 public:
  // Opens the folder at `abs_path` (absolute, normalised; links on the
  // path to it are followed this once: the user names the folder). Raises
  // the OSError kind of errno naming it.
  explicit HeldRoot(std::string abs_path);
  // The folder already open at `fd`, known by `abs_path`.
  HeldRoot(UniqueFd fd, std::string abs_path) : fd_(std::move(fd)), path_(std::move(abs_path)) {}
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // `path` (absolute, normalised) relative to the folder by its text
  // ("year=2024/a.parquet"); "" when it does not lie below the folder.
  std::string relative(const std::string& path) const;
  // Opens `path` below the folder (open_beneath); -1 with errno set,
  // EXDEV when it leads out of the folder, by its text or by a link.
  int open(const std::string& path, int flags, mode_t mode = 0) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// One file below a HeldRoot by its path: the folder that holds it, opened
// below the root when this is made and used for every step after, and its
// name in that folder. A link changed after that cannot move a step out of
// the root; one changed before makes the step fail, by the file's name.
class HeldFile {
 public:
  // `path` is absolute, normalised and below the root by its text. Holds
  // no folder (ok() false, error() the errno: EXDEV when a link on the way
  // leads out of the root now) when the folder cannot be opened below the
  // root.
  HeldFile(const HeldRoot& root, std::string path);
  bool ok() const { return folder_.get() >= 0; }
  int error() const { return error_; }
  int folder() const { return folder_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Opens `name() + suffix` in the folder with `flags`: the entry itself
  // when it is no link; a link there is followed below the root (its
  // `via_link` then true). -1 with errno set (EXDEV: it leads out of the
  // root now).
  int open(const std::string& suffix, int flags, bool* via_link = nullptr) const;
  // Opens the regular file `name() + suffix` (followed as open() follows
  // it) with `flags` (O_RDONLY; O_WRONLY | O_APPEND), judged by its type
  // before it is opened (open_regular): a FIFO, a socket or a device there
  // is never opened. -1 with errno set: EXDEV when it leads out of the
  // root now, EINVAL when what stands there is no regular file (its mode
  // in `kind`, when given).
  int open_file(const std::string& suffix, int flags = O_RDONLY, mode_t* kind = nullptr) const;
  // What stands at `name() + suffix` in the folder, a link not followed.
  std::optional<struct stat> entry(const std::string& suffix) const;
  // What `name() + suffix` is, followed below the root, judged by its
  // type without opening it for reading; none when nothing is there or it
  // leads out of the root.
  std::optional<struct stat> target(const std::string& suffix) const;
  // Whether `name() + suffix`, followed below the root, is a regular file.
  bool is_regular(const std::string& suffix) const;
  // Whether the folder held is still the one the path's folder names
  // below the root: false once it was moved, removed or replaced (by a
  // link out of the root, say) since this was made.
  bool in_place() const;

  // How remove() ended.
  struct Removal {
    enum Outcome {
      kRemoved,     // gone from its name, its folder in place below the root
      kChanged,     // nothing removed: the name no longer holds the file
      kMoved,       // nothing removed: the folder had left its place
      kPutBack,     // taken while the folder left its place: back under its name
      kKeptAside,   // the same, but another file took its name: kept at `kept_at`
      kFolderGone,  // the folder was removed meanwhile, and the file with it
    };
    Outcome outcome = kRemoved;
    // kKeptAside: the file's path now. kChanged: where the other file the
    // name held went, when the name was taken again before it could go
    // back (empty: it stands under its name again, or none stood there).
    std::string kept_at;
  };
  // Called at the steps of remove(), for tests: `taking` after every check
  // made before the name is taken, just before the rename that takes it;
  // `taken` once the name is taken, before the checks after it.
  struct RemovalSteps {
    std::function<void()> taking;
    std::function<void()> taken;
  };
  // Removes the file at name() in the folder held, a file verified as `id`
  // (device and inode): the very file checked, never one the name came to
  // hold since. The name is taken by one rename into a writer's folder of
  // this run's own beside it (KeepFolder in core/files.h, on the same file
  // system), and what it took is judged there: the file `id` (or the link
  // that stood at the name and led to it below the root, which goes
  // itself, never followed) is removed, once the folder is found still in
  // place; anything else (another file put at the name meanwhile, a link,
  // a folder) goes back under the name, or beside it when the name was
  // taken again meanwhile, and nothing is removed. A folder that left its
  // place meanwhile (a peer swapped it for a link out of the root) gets the
  // file back under its name, or beside it when another file took the
  // name. A kill at any step leaves the file at its name or in the writer's
  // folder, which the next cleanup there puts back. Raises the OSError kind
  // of errno naming `shown` when the writer's folder cannot be made or the
  // rename fails for another reason than the name being empty.
  Removal remove(const FileIdentity& id, const std::string& shown, const RemovalSteps& steps = {}) const;

 private:
  const HeldRoot& root_;
  std::string path_;
  std::string name_;
  UniqueFd folder_;
  int error_ = 0;
};

// What an entry that is no regular file is, in words: "a FIFO", "a
// socket", "a device", "a folder", "a link", "an entry of another kind".
std::string kind_words(mode_t mode);

// Opens, with `flags` (O_RDONLY; O_WRONLY | O_APPEND; no O_CREAT), the
// file the descriptor `at` holds, opened with O_PATH (which opens nothing:
// no FIFO is waited on, no device acts), only when it is a regular file:
// what stands at a name is judged by its type before it is opened for
// reading or writing. -1 with errno EINVAL (its mode in `kind`, when
// given) for anything else.
int open_regular(int at, int flags, mode_t* kind = nullptr);

// Gives the file open at `fd` the mode of `of` (the file it stands for),
// and its owner and group where the run may set them (as root), so that
// it is shown to no more users than that file; set on the file itself
// before it takes its name. Errors name `shown`.
void take_mode(int fd, const struct stat& of, const std::string& shown);

// Whether `st` is the file `id` names (device and inode).
inline bool same_file(const struct stat& st, const FileIdentity& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}
// The identity of what the descriptor holds (all zero when it cannot be
// read).
FileIdentity identity_of_fd(int fd);

// Names in a private folder for files held open, for the libraries that
// open a file by its path (and find a sidecar beside it by name, or judge
// it by its extension): each name is a link to the descriptor's path, so
// the library reads the very file that was opened below the root,
// whatever has been linked at its name there since.
class HeldNames {
 public:
  // `dir`: a folder of the run's own, outside the root.
  explicit HeldNames(std::string dir) : dir_(std::move(dir)) {}
  // A new folder in which each file of `files` (descriptor, name) gets its
  // name; returns that folder's path. `shown` is the folder those names
  // stand for in messages (the file's folder below the root).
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
[[noreturn]] void raise_retold(const Error& e, const std::string& text);

// A durable publication by descriptors: the file `from` in the folder
// `from_dir` flushed, renamed to `to` in the folder `to_dir`, that folder
// flushed. With `replace` false a file that stands at `to` is kept and
// false is returned (a link there is replaced: what it leads to is not
// touched). Errors name `shown`.
bool publish_at(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& shown,
                bool replace = true);

}  // namespace base
