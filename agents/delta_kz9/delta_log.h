// The active data files of a Delta Lake table, from its transaction log
// (`_delta_log`): every file added and not removed since.
//
// Two resolvers:
//  - the table resolver (resolve_active): the protocol's way. It starts
//    from the newest complete checkpoint (`_last_checkpoint` or a listing;
//    single or multi-part Parquet), then replays the JSON commits after it,
//    which must follow on without a gap. A reader version or reader
//    feature it does not know is an error, never an under-count.
//  - the plain log replay (active_from_log): every "*.json" commit still on
//    disk in text order, checkpoints not read (a warning says so).
//
// Add and remove paths are URIs: relative to the table directory or
// absolute ("file:" scheme allowed), percent-decoded once. Paths come back
// absolute and lexically normalised; symbolic links are not resolved here
// (inside_table follows them).
//
// Nothing here needs DuckDB: checkpoint files are read through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace delta_kz9 {

// The name of the table resolver, as the checkpoint warning names it.
inline constexpr const char* RESOLVER_NAME = "kz9_delta_table";

// Reader features whose tables this resolver lists exactly: none of them
// changes where data files are or how the log names them.
extern const std::vector<std::string> KNOWN_READER_FEATURES;

// The local path of a data file URI (no "file:" scheme, percent-decoded
// once). Raises ValueError for a URI of another scheme.
std::string uri_to_path(std::string_view uri);
// The absolute, normalised path of a data file URI of the table at
// `abs_table` (relative URIs are joined to it).
std::string resolve_data_path(const std::string& abs_table, std::string_view uri);
// Where `path` leads once every link on it is followed, its last component
// too (a link that leads to nothing yet is followed by hand; a missing
// file is its folder's real path and its name); "" when even its folder
// cannot be found.
std::string real_location(const std::string& path);
// True when `path` (absolute, normalised) lies below `abs_table`, by its
// text and by where it leads once links are followed (real_location,
// against the table's own real path): a link to a folder or a file
// outside the table is outside. A path whose folder cannot be found is
// judged by its text (nothing can be written there).
bool inside_table(const std::string& abs_table, const std::string& path);
// The line of a run that passes over a data file outside the table:
// "  !! outside the table: <path>", and " (a link leads it to <real>)"
// when the path's text lies inside.
std::string outside_line(const std::string& abs_table, const std::string& path);
// Whether an add path names no file: its text holds a NUL byte (a
// percent-encoded "%00"), which every call on it would cut short.
bool holds_nul(const std::string& path);
// The line of a run that refuses such a path, by its quoted form.
std::string nul_line(const std::string& path);

// Paths in the order of their (last) add; removing and re-adding a path
// moves it to the end.
class ActiveSet {
 public:
  void add(const std::string& path);
  void remove(const std::string& path);
  std::vector<std::string> list() const;

 private:
  std::vector<std::string> order_;                  // every add, in order
  std::vector<bool> live_;                          // whether order_[i] is still active
  std::unordered_map<std::string, size_t> where_;   // active path -> index in order_
};

// Raises ValueError when a protocol action's reader side is beyond this
// resolver: minReaderVersion above 3, or (at 3) a reader feature outside
// KNOWN_READER_FEATURES.
void check_protocol(const base::Json& protocol);

// What a checkpoint holds for this resolver: its add paths (URIs, in file
// order) and its protocol action, if any.
struct CheckpointContent {
  std::vector<std::string> adds;
  std::optional<base::Json> protocol;
};
// Reads the given checkpoint part files (all parts of one checkpoint).
using CheckpointReader = std::function<CheckpointContent(const std::vector<std::string>& files)>;

// Applies the actions of one commit file (read line by line) to `set`.
// Returns the commit's last protocol action, if any. Raises OSError,
// UnicodeDecodeError, JSONDecodeError, KeyError "path", TypeError for
// actions of the wrong shape.
std::optional<base::Json> replay_commit(const std::string& file, const std::string& abs_table, ActiveSet& set);

// The table resolver over the log of the table at `abs_table` (absolute,
// normalised). FileNotFoundError "not a Delta table (no _delta_log): "
// without a log directory; ValueError for a gap in the commits or an
// unknown reader version or feature.
std::vector<std::string> resolve_active(const std::string& abs_table, const CheckpointReader& read_checkpoint);

// The plain replay of every "*.json" file of the log; writes the checkpoint
// warning to `warn` when the log holds a checkpoint.
std::vector<std::string> active_from_log(const std::string& abs_table, std::ostream& warn);

}  // namespace delta_kz9
