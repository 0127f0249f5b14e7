// File helpers shared by every pipeline: whole-file reads, exclusive
// temporary files and directories that are removed on every path (also on
// SIGINT and SIGTERM), and the one step that publishes a finished output
// (flushed, closed, renamed, its folder flushed).
// Also: writing a whole buffer to a descriptor and a temporary file the
// caller removes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/errors.h"

namespace base {

// A file descriptor, closed when the object dies (-1: none held).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) of `path` with `flags` | O_CLOEXEC and `mode`; a failure raises
// the OSError kind of errno naming the path ("cannot open '<path>': ...").
UniqueFd open_fd(const std::string& path, int flags, mode_t mode = 0600);

// SHA-256 (64 lower-case hex digits) of everything readable from `fd`
// from where it stands, read in 1 MiB slices; a failed read raises the
// OSError kind of errno naming `path`.
std::string sha256_fd(int fd, const std::string& path);
// SHA-256 (hex) of the file at `path`, streamed: a large file is never
// held in memory. `flags` are added to O_RDONLY (O_NOFOLLOW, say); errors
// as open_fd and sha256_fd give them.
std::string sha256_file(const std::string& path, int flags = 0);

// Whole file as bytes; raises OSError / FileNotFoundError with the path.
Bytes read_file(const std::string& path);
// Writes (creates or truncates) a file; a failed close is a failed write.
void write_file(const std::string& path, BytesView data);
bool path_exists(const std::string& path);
// Size of a file in bytes; raises OSError.
uint64_t file_size(const std::string& path);
// One version of a file, as caches key what they derived from it: device,
// inode, size and modification time in nanoseconds. A file replaced or
// rewritten (even within the same second, or under a restored time) gets
// another identity.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);
// The identity of the regular file at `path` (links followed), or nothing
// when there is none (missing, a directory, unreadable metadata).
std::optional<FileIdentity> regular_file_identity(const std::string& path);

// The one check of every program that writes a file from files it reads:
// raises ValueError "input and output are the same file: '<input>'" when
// writing `output` would replace `input`, before anything is read or
// written. They are the same when both exist and are one regular file
// (same device and inode, however the paths are spelt, links followed),
// and, when neither exists yet, when both resolve to the same path. "-"
// stands for standard input as `input` and for standard output as
// `output` (`kz9 compress auto - b.log < b.log` names b.log as standard
// input); the message then names the output's file.
void refuse_same_file(const std::string& input, const std::string& output);
// What refuse_same_file raises: a ValueError by its kind and text, by its
// own type so that a caller reading other ValueErrors as a damaged input
// (decompress) tells the refusal apart.
class SameFileRefused : public ValueError {
 public:
  using ValueError::ValueError;
};

// Checks, before any work, that a file can be made at `output`: the folder
// it goes in exists, is a folder and may be written. Raises
// FileNotFoundError "cannot write '<output>': there is no folder '<dir>'",
// NotADirectoryError "cannot write '<output>': '<dir>' is not a folder" or
// PermissionError "cannot write '<output>': the folder '<dir>' is not
// writable", and IsADirectoryError (errno's text) when a folder stands at
// `output` itself. Nothing is checked for "-" or an existing device or
// pipe.
void check_output_folder(const std::string& output);
// Last path component ("a/b/c.log" -> "c.log").
std::string base_name(const std::string& path);
// Directory part ("a/b/c" -> "a/b", "c" -> ".").
std::string dir_name(const std::string& path);
// Directory for temporary files (TMPDIR or /tmp).
std::string temp_dir();
// Where the temporary file of an output for `target` goes: temp_dir() for
// standard output ("-") or an existing device or pipe (/dev/null, a FIFO),
// else beside the target, so that it is renamed into place.
std::string temp_dir_for(const std::string& target);

// True when `output` is "-" and standard output is a terminal. A program
// whose output is no text for a terminal (an archive, a bundle, an Arrow
// stream, a page) refuses it before any work, with status 2 and the words
// of terminal_refusal.
bool is_terminal_output(const std::string& output);
// "refusing to write <what> to a terminal: name an output file, or
// redirect standard output (<example>)".
std::string terminal_refusal(const std::string& what, const std::string& example);

// How a finished file is published. Both check close's answer for the
// descriptor that wrote it and rename it into place; kDurable, what every
// file a user is told is written gets, also survives a crash of the
// machine: the file's data is flushed to the disk before the rename and
// the folder after it, so the target is the old or the new file, whole.
// kAtomic is for a private temporary that its writer publishes (and so
// flushes) itself later.
enum class Durability { kAtomic, kDurable };

// Temporaries and what a killed writer leaves. Every temporary file lives
// in a folder of its writer's own, "<dir>/.kz9tmp-<pid>-<12 letters or
// digits>" (mode 0700), on which the writer holds a lock while it lives:
// each TempFile gets one of its own, and TempDir and create_temp_file
// share one per process in the system temporary folder. A writer killed outright cannot remove its
// folder; the next one that makes a temporary in the same folder, or
// anywhere (for the temporary folder), removes the folders whose lock no
// writer holds, with what they hold. A live writer's folder is never
// touched, nor anything not of that exact form (a directory of that name,
// owned by this user, mode 0700); nor is a folder between its making and
// its lock: it is made with mode 0500 and takes its mode 0700 only once
// its writer holds its lock, and such a folder goes only empty, once the
// process its name gives has ended.

// Whether `name` (one path component) has the form of a writer's folder,
// ".kz9tmp-<pid>-<12 letters or digits>": a tree walker passes over such
// folders, which hold no file of the user's.
bool is_temp_folder_name(std::string_view name);

// What a tree walker that replaces or deletes the files it finds (the
// directory watcher, the lakehouse tier) passes over besides writers'
// folders, so that it takes nothing that is another program's own:
//
// The work folders our programs keep while they run, which a later run of
// the same program finds and removes with what they hold: inside a user's
// tree "<head>-XXXXXX" (the archiver's) or "<head>-<pid>-XXXXXX", and in
// the temporary folder "<head>-<pid>-XXXXXX" (XXXXXX: six letters or
// digits), for each head below. The programs name their folders by these
// constants.
inline constexpr std::string_view kSqlArchiverRunHead = ".sqlarchiver-run";  // sqlarchiver, in the archive folder
inline constexpr std::string_view kMigrateStagingHead = ".kz9_migrate";      // kz9_migrate, beside each archive
inline constexpr std::string_view kMigrateRunHead = ".kz9_migrate_run";      // kz9_migrate, in the destination
inline constexpr std::string_view kDeltaWorkHead = ".kz9_delta_work";        // delta_kz9 tier, in the table
inline constexpr std::string_view kDeltaRehydrateHead = ".kz9_delta_rehydrate";  // delta_kz9 rehydrate, in the table
inline constexpr std::string_view kDeltaScratchHead = "kz9delta";  // delta_kz9, in the temporary folder
inline constexpr std::string_view kLiveRunHead = "kz9live";        // kz9_live, in the temporary folder
inline constexpr std::string_view kTierRunHead = "kz9tier";        // kz9_tier, in the temporary folder
// kz9_watch, in the temporary folder: this head, then the tree's 12 hex
// digits ("kz9watch.0123456789ab").
inline constexpr std::string_view kWatchRunHead = "kz9watch.";
// And the object service's (kz9_cloud) work folder in each folder of
// objects, by this exact name, which holds its temporaries and the records
// of puts being published.
inline constexpr std::string_view kCloudWorkName = ".kz9:work";
// Whether `name` (one path component) has the form of a writer's folder or
// of one of those work folders.
bool is_work_folder_name(std::string_view name);
// The program whose work folder `name` has the form of ("kz9_migrate",
// "delta_kz9", ...), or absent for any other name, a writer's folder's
// included (its writer may be any of our programs).
std::optional<std::string_view> work_folder_owner(std::string_view name);
// The line (without indentation or a line end) a tree walker prints for a
// folder it passes over whole, `shown` being the folder as the walker names
// it, without a trailing "/": "passed over <shown>/ (<owner>'s work
// folder)", or for a table's folder (no `owner`) "passed over <shown>/ (a
// table's folder: its files are the table's)".
std::string passed_over_text(const std::string& shown, std::optional<std::string_view> owner);
// Whether `name` is an appendable table's manifest ("_manifest.json") or
// one of its segments ("seg_" + six or more digits + ".kz9"): a folder
// holding one is a table's, whose files only the table's programs touch.
bool is_table_file_name(std::string_view name);
// The segment names alone ("seg_" + six or more digits + ".kz9").
bool is_segment_file_name(std::string_view name);

// An exclusively created temporary file (mode 0600, unpredictable name, in
// its writer's folder) that is removed when the object dies, unless it was
// published with commit(). Registered for removal if the process is
// interrupted.
class TempFile {
 public:
  // Creates the file in `dir` with the given name suffix. `shown`, when
  // given, is the user's output that the file becomes or serves: every
  // error then names it, never the temporary.
  TempFile(const std::string& dir, const std::string& suffix, const std::string& shown = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Appends bytes through the descriptor that created the file.
  void write(BytesView data);
  // Closes the descriptor (idempotent); a close that reports an error (a
  // file system that writes at close: NFS, FUSE, a quota) raises it as a
  // failed write.
  void close();
  // Publishes the file as `target`: its data flushed to the disk
  // (kDurable), the descriptor closed with its error checked, the file
  // renamed over `target` with the permissions a newly created file would
  // get (0666 less the umask), and the target's folder flushed (kDurable);
  // the object then owns nothing. Any failure raises "cannot write
  // '<target or shown>': <reason>" with nothing published: the temporary
  // is removed when the object dies, and an existing file at `target` is
  // left as it was (a failed flush of the folder puts it back).
  // An existing device or pipe at `target` is never replaced: the bytes
  // are copied to it and the file is removed (durability then does not
  // apply), and "-" stands for standard output, which takes the bytes the
  // same way.
  void commit(const std::string& target, Durability durability = Durability::kDurable);
  // Publishes the file as commit() does (kDurable), but keeps the file
  // that stood at `target` (linked in the writer's folder) until the
  // object dies, so that take_back() can undo the publication: for the
  // first of several files published as one (an archive and its sidecar),
  // which a failure of a later one takes back. A device or pipe at
  // `target` takes the bytes as commit() gives them, for good.
  void commit_undoable(const std::string& target);
  // Undoes commit_undoable: the file that stood at the target is put back
  // (or, where none stood, the new one removed) and the folder flushed.
  // Raises nothing: it runs on a failure's way out. Once only; nothing to
  // do after commit() or without a publication.
  void take_back();
  // Removes the file now (idempotent).
  void remove();

 private:
  std::string path_;
  std::string shown_;
  std::string dir_;     // where it was asked for
  std::string folder_;  // the writer's folder of a file beside an output
  int folder_fd_ = -1;  // holds the folder's lock
  int fd_ = -1;
  bool owned_ = true;
  int slot_ = -1;  // interrupt-cleanup registration
  // What commit_undoable published: the target, and how to undo it.
  std::string published_;
  bool holds_old_ = false;        // the old target waits at path_ + ".old"
  bool replaced_nothing_ = false;  // no file stood at the target
  static constexpr uint64_t kHandOver = 8 << 20;  // bytes written between hints to the disk
  uint64_t written_ = 0, handed_ = 0;
};

// Temporary directory (mode 0700) removed recursively when the object
// dies, and registered for removal if the process is interrupted.
class TempDir {
 public:
  // Creates "<prefix>-XXXXXX" in this process's folder in the system
  // temporary folder.
  explicit TempDir(const std::string& prefix = "kz9");
  // Creates "<prefix>-XXXXXX" in `dir` itself (a private folder beside an
  // output, a run's folder that the caller finds again after a kill).
  TempDir(const std::string& dir, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Leaves the folder, with what it holds, where it is when the object
  // dies or the process is interrupted: it holds what a later run must
  // find (a run's folder of the agents, which that run then removes).
  void keep();

 private:
  std::string path_;
  bool in_run_folder_ = false;
  bool kept_ = false;
  int slot_ = -1;  // interrupt-cleanup registration
};

// Writes `data` to `target` through a temporary file beside it that is
// renamed into place only when complete: a failure leaves nothing new at
// `target` and an existing file there untouched, and its error names
// `target`, never the temporary. A target that is not a
// regular path ("-" or a character device/pipe) is written directly
// (durability then does not apply).
// `shown`, when given, is the name errors give the target (a private
// temporary's in place of its path).
void write_file_atomic(const std::string& target, BytesView data,
                       Durability durability = Durability::kDurable, const std::string& shown = "");
// The same for a file made of parts, written one after another (so that
// large parts are never joined in memory first).
void write_parts_atomic(const std::string& target, std::initializer_list<BytesView> parts,
                        Durability durability = Durability::kDurable, const std::string& shown = "");

// Writes `head` and then the file at `from` to `target`, a target that is
// not a regular path ("-" or a character device/pipe, see
// is_regular_target), opened once; the file goes in 1 MiB slices, so a
// large one is never held in memory. Raises OSError naming the path that
// failed.
void copy_file_to(const std::string& from, const std::string& target, BytesView head = {});

// Publishes the finished file `from` under the name `to` (same file system)
// durably, by the same step as TempFile::commit: flushes the file, renames
// it over `to`, flushes the directory; errors name `to`. The file keeps
// its mode. For outputs that another process wrote (a child's result
// file). A failed flush of the folder after the rename leaves the new
// file at `to`, unless `held` names a free path on the file system of
// `to` (beside `from` in a private folder, say): the old `to` then waits
// there until the new one is flushed, and a failed flush puts it back (or
// removes a new `to` that replaced nothing), so that a failure leaves
// nothing published.
void rename_durable(const std::string& from, const std::string& to, const std::string& held = "");

// Opens `path` (a file, or a directory with O_DIRECTORY in the open(2)
// `flags`) and flushes it to the disk; raises OSError.
void fsync_path(const std::string& path, int flags);

// Flushes the file or directory at `path` to the disk (for callers that
// must know an output is durable before they act on it); raises OSError.
void flush_to_disk(const std::string& path);

// True when `path` is a path to publish atomically (not "-", not a FIFO or
// character device).
bool is_regular_target(const std::string& path);

// Installs handlers of the fatal signals a program can catch (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2)
// that remove registered temporary
// paths and pass the signal on to registered child process groups before
// the process ends (idempotent; TempFile, TempDir and the process runner
// call it). A handler the program installed itself is left in place.
void install_cleanup_handlers();

// Registers a child's process group to receive the interrupting signal;
// returns a slot for unregister_child_group (-1: not registered).
int register_child_group(pid_t pgid);
void unregister_child_group(int slot);

// Writes all of `data` to `fd`, again after a short write or an interrupt;
// a failure raises the OSError kind of errno naming `path`.
void write_all(int fd, BytesView data, const std::string& path);

// Removes the temporary folders in `dir` whose writers are gone (see
// above), as the next writer there would; for a service that starts over
// a tree its killed predecessor wrote in, and a walker that meets one.
// Errors are not raised.
void remove_ended_temp_folders(const std::string& dir);

// Files taken while they are removed. A removal that must take only the
// file it checked (see HeldFile::remove in core/folder_fd.h) moves the
// name by one rename into a writer's folder of its own beside it,
// "<dir>/.kz9tmp-<pid>-<12>/keep/<name>", judges what it took there, and
// drops that folder once the removal stands or what it took is back. The
// folder is left where it is on an interrupt, for a killed remover's may
// hold the only link of a user's file: the removal of ended writers'
// folders puts each file kept in one back (put_kept_back) and removes the
// folder only once every one of them stands in `dir` again.
class KeepFolder {
 public:
  // Makes the folders in the folder `dir` (a path: "/proc/<pid>/fd/<fd>"
  // for a folder held open); raises the OSError kind of errno when they
  // cannot be made.
  explicit KeepFolder(const std::string& dir);
  // Removes the folders with what they hold, unless left.
  ~KeepFolder();
  KeepFolder(const KeepFolder&) = delete;
  KeepFolder& operator=(const KeepFolder&) = delete;
  // The folder "keep", open.
  int fd() const { return keep_fd_; }
  // The path below `dir` of the file kept as `name`.
  std::string kept_path(const std::string& name) const;
  // Leaves the folders, with what they hold, where they are.
  void leave() { left_ = true; }

 private:
  std::string path_;  // the writer's folder
  int folder_fd_ = -1;  // holds the writer's folder's lock
  int keep_fd_ = -1;
  bool left_ = false;
};

// Puts the entry `name` of the folder `keep` back under its name in the
// folder `dir`, moved there, never replacing what stands there, and
// flushes `dir`. Returns the name it then has in `dir`: `name` (put back,
// or that very file stands there already, which a kept hard link of an
// earlier version leaves), else the first free of "<name>.kept",
// "<name>.kept-2", ... "<name>.kept-99" when other files took those; none
// (errno set) when it could be put under none of them.
std::optional<std::string> put_kept_back(int keep, int dir, const std::string& name);

// For tests: called with the path of each writer's folder just made, before
// its writer holds its lock (an empty function: none).
void set_temp_folder_made_hook(std::function<void(const std::string& folder)> hook);

// The temporary folder that messages name ("(in the temporary folder
// '<dir>')"): temp_dir(), or the folder set by the innermost ShownTempDir
// alive, for a program that points TMPDIR at a run folder of its own for a
// while and still names the folder the user chose.
std::string shown_temp_dir();
class ShownTempDir {
 public:
  explicit ShownTempDir(std::string dir);
  ~ShownTempDir();
  ShownTempDir(const ShownTempDir&) = delete;
  ShownTempDir& operator=(const ShownTempDir&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A new empty file in this process's folder in temp_dir() named `prefix`,
// six random characters and `suffix`, created exclusively with mode 0600
// and closed at once: its path. The caller owns the file and removes it (TempFile is the form that
// removes itself). Raises the OSError kind of errno naming the path tried.
std::string create_temp_file(const std::string& prefix, const std::string& suffix);
// Removes a file create_temp_file made, and this process's folder that
// held it once it holds nothing more.
void remove_temp_file(const std::string& path);

}  // namespace base
