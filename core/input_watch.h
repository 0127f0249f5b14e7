// Inputs that change while they are read. A program that archives a
// user's file says "lossless" of the bytes it read; a log rotated,
// truncated or still growing under it gives bytes that are neither the file
// that was there nor the file that is left, and a user who deletes the
// original on the strength of that line loses data. So every program that
// reads a user's file to archive it takes the file's identity (device,
// inode, size, modification time in nanoseconds) when it opens it and
// checks once it has read it that the name still holds that very file,
// unchanged, and that it read exactly its size.
//
// Read as they come, and never checked: standard input, however it is
// named ("-", /dev/stdin), anything that is no regular file (a pipe, a
// device), and the files of the kernel's own file systems (/proc, /sys),
// whose sizes say nothing of their contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/files.h"

namespace base {

// What a changed input raises: "'<input>' changed while it was read", the
// input named as the user gave it. An OSError by kind (status 1 at every
// command), by its own type so that an agent tells it apart from a file it
// cannot read and records it as a changed file.
class InputChanged : public OSError {
 public:
  explicit InputChanged(const std::string& input);
};

// The identity of one input, taken when it is opened and checked after the
// read.
class InputWatch {
 public:
  // Takes the identity of the file at `path` (links followed), the name
  // the user gave it, which the error shows. `since`, when given, is the
  // identity the caller took when it first opened the file (to hash it, or
  // to choose a codec from its first bytes): a change since then is a
  // change during this read too. A file that cannot be looked at is not
  // watched: its reader's own open reports it.
  explicit InputWatch(std::string path, std::optional<FileIdentity> since = std::nullopt);

  // The identity taken, or none for an input that is not watched.
  const std::optional<FileIdentity>& identity() const { return taken_; }

  // Raises InputChanged unless `path` still names the file whose identity
  // was taken, with its size and modification time, and, when given,
  // `bytes_read` equals that size (a file cut short and grown back within
  // one tick of the clock has its old size and time).
  void check(std::optional<uint64_t> bytes_read = std::nullopt) const;
  // The same test, answered (true for an input that is not watched): for
  // a caller that tells another failure as the change that caused it.
  bool unchanged(std::optional<uint64_t> bytes_read = std::nullopt) const;
  // The error check() raises.
  InputChanged changed() const { return InputChanged(path_); }

 private:
  std::string path_;
  std::optional<FileIdentity> taken_;
};

// The whole file at `path` in memory (read_file), checked as above: a
// change during the read raises InputChanged; read_file's errors pass.
Bytes read_input(const std::string& path, std::optional<FileIdentity> since = std::nullopt);

}  // namespace base
