// The watch ledger: one chained JSON record per line, its one writer and
// its verifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <vector>

#include "agents/watch/ledger.h"

#include <optional>
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9_watch {
namespace {

std::string chain_of(const std::string& prev, const std::string& op, const std::string& detail, const std::string& at) {
  return base::sha256_hex(prev + "|" + op + "|" + detail + "|" + at);
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A member as text: a string as it is, any other value (only an edited
// ledger holds one) as its compact JSON text.
std::string member(const base::Json& record, const char* name) {
  const base::Json& v = record.at(name);  // missing: out_of_range, mapped below
  return v.is_string() ? v.get<std::string>() : base::compact_json(v);
}

// What is wrong with a line that is no record, in words; none when it is
// a record with every member named.
std::optional<std::string> fault_of(const std::string& line, std::initializer_list<const char*> members,
                                    base::Json* record) {
  if (line.find_first_not_of(" \t") == std::string::npos) return "it is blank";
  try {
    *record = base::parse_json(line);
  } catch (const base::Error&) {
    return "it is not JSON text";
  }
  if (!record->is_object()) return "it is not a JSON record";
  for (const char* m : members)
    if (!record->contains(m)) return std::string("it has no \"") + m + "\" member";
  return std::nullopt;
}

[[noreturn]] void damaged(const std::string& name, const std::string& where, const std::string& why) {
  throw DamagedLedger(name + " is damaged at " + where + " (" + why +
                      "): repair that line, or move the ledger aside so that a new one starts, then run again");
}

std::string ledger_name(const std::string& path) { return "the watch ledger '" + path + "'"; }

// Opens the ledger `lpath` (the file of its base name in the folder open
// at `dir`) with `flags` (O_RDONLY, or O_WRONLY | O_APPEND): a link at its
// name is followed only while it stays in that folder, judged at the open,
// and what stands there is judged by its type on a descriptor that opens
// nothing before it is opened. With `create`, a missing ledger is made:
// at its name, never over what appears there, or where a link inside the
// folder leads, taken only as the regular file it must be. -1 with errno
// ENOENT when there is none (nor made); every other failure is raised, in
// words for what the ledger must not be: a link that leads out of the
// folder (dangling or not), or no regular file.
int open_ledger(int dir, const std::string& lpath, int flags, bool create = false) {
  const std::string name = base::base_name(lpath);
  if (dir < 0) {
    if (!create) {
      errno = ENOENT;
      return -1;
    }
    base::raise_errno(ENOENT, lpath);
  }
  const auto refuse_kind = [&](mode_t kind) {
    throw base::ValueError(ledger_name(lpath) + " is " + base::kind_words(kind) +
                           ", not a file: the ledger is the folder's own file; put it back in place of " +
                           base::kind_words(kind) + ", or move that aside so that a new ledger starts, then run "
                           "again");
  };
  fault_point("ledger-open");
  for (int tries = 0; tries < 3; ++tries) {
    const base::UniqueFd at(base::open_beneath(dir, name, O_PATH));
    if (at.get() >= 0) {
      mode_t kind = 0;
      const int fd = base::open_regular(at.get(), flags, &kind);
      if (fd < 0 && errno == EINVAL) refuse_kind(kind);
      if (fd < 0) base::raise_errno(errno, lpath);
      return fd;
    }
    if (errno == EXDEV) {
      std::string to;
      std::vector<char> buf(4096);
      const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
      if (n > 0) to.assign(buf.data(), static_cast<size_t>(n));
      throw base::ValueError(ledger_name(lpath) + " leads out of the watched folder (a link to " +
                             base::quoted_name(to) +
                             "): the ledger is the folder's own file; put it in the folder in place of the link, "
                             "then run again");
    }
    if (errno != ENOENT) base::raise_errno(errno, lpath);
    if (!create) return -1;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      // A link inside the folder that leads to no file yet: the file is
      // made where it leads, and taken only as a regular file (opening
      // never waits: a FIFO put there meanwhile has no writer in us).
      base::UniqueFd fd(base::open_beneath(dir, name, flags | O_CREAT | O_NONBLOCK, 0666));
      if (fd.get() < 0 && (errno == ENOENT || errno == ENXIO)) continue;
      if (fd.get() < 0) base::raise_errno(errno, lpath);
      if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, lpath);
      if (!S_ISREG(st.st_mode)) refuse_kind(st.st_mode);
      if (::fcntl(fd.get(), F_SETFL, flags & ~O_ACCMODE) != 0) base::raise_errno(errno, lpath);
      return fd.release();
    }
    const int fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) base::raise_errno(errno, lpath);
    // Something was put at the name just now: look at it again.
  }
  base::raise_errno(EEXIST, lpath);
}

// The number of lines of the ledger (only for a message).
std::string line_count(int dir, const std::string& lpath) {
  const base::UniqueFd fd(open_ledger(dir, lpath, O_RDONLY));
  std::ifstream in(fd.get() < 0 ? std::string() : base::descriptor_path(fd.get()), std::ios::binary);
  size_t n = 0;
  char prev = '\n';
  for (char c; in.get(c);) {
    if (c == '\n' && prev == '\r') {
      prev = c;
      continue;
    }
    if (c == '\n' || c == '\r') ++n;
    prev = c;
  }
  if (prev != '\n' && prev != '\r') ++n;
  return std::to_string(n);
}

// The last line of the file open at `fd` (lines end at LF, CR or CR LF; a
// terminator at the very end starts no further line); none for an empty
// file. Reads backwards from the end, so the cost is the last line's.
std::optional<std::string> last_line(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, path);
  off_t end = st.st_size;
  if (end == 0) return std::nullopt;
  std::string tail;  // bytes [end - tail.size(), end)
  auto read_more = [&](size_t want) {
    off_t from = end - static_cast<off_t>(tail.size());
    size_t n = static_cast<size_t>(std::min<off_t>(from, static_cast<off_t>(want)));
    std::string chunk(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, chunk.data() + got, n - got, from - static_cast<off_t>(n) + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        base::raise_errno(errno, path);
      }
      if (r == 0) throw base::OSError("ledger shrank while read: " + path);
      got += static_cast<size_t>(r);
    }
    tail.insert(0, chunk);
    return n > 0;
  };
  read_more(4096);
  // One terminator at the very end belongs to the last line (the window
  // holds at least two bytes whenever the file does).
  size_t stop = tail.size();
  if (tail.size() >= 2 && tail.compare(tail.size() - 2, 2, "\r\n") == 0) {
    stop -= 2;
  } else if (tail.back() == '\n' || tail.back() == '\r') {
    stop -= 1;
  }
  while (true) {
    size_t cut = stop == 0 ? std::string::npos : tail.find_last_of("\r\n", stop - 1);
    if (cut != std::string::npos) return tail.substr(cut + 1, stop - cut - 1);
    if (static_cast<off_t>(tail.size()) == end) return tail.substr(0, stop);
    size_t before = tail.size();
    read_more(before);
    stop += tail.size() - before;
  }
}

}  // namespace

std::string ledger_head(int dir, const std::string& lpath) {
  int fd = open_ledger(dir, lpath, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return "genesis";
    base::raise_errno(errno, lpath);
  }
  std::optional<std::string> line;
  try {
    line = last_line(fd, lpath);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!line) return "genesis";
  base::Json record;
  if (auto why = fault_of(*line, {"chain"}, &record))
    damaged(ledger_name(lpath), "line " + line_count(dir, lpath) + ", its last line", *why);
  return member(record, "chain");
}

void append_record(int dir, const std::string& lpath, const std::string& op, const std::string& detail) {
  const std::string prev = ledger_head(dir, lpath);
  const std::string at = utc_now();
  const std::string chain = chain_of(prev, op, detail, at);
  base::Json record = base::Json::object();
  record["op"] = op;
  record["detail"] = detail;
  record["prev"] = prev;
  record["chain"] = chain;
  record["at"] = at;
  const std::string line = base::dump_json(record, base::kSpacedJson) + "\n";
  // One write of the whole line, appended.
  base::UniqueFd fd(open_ledger(dir, lpath, O_WRONLY | O_APPEND, /*create=*/true));
  base::write_all(fd.get(), line, lpath);
  if (::close(fd.release()) != 0) base::raise_errno(errno, lpath);
}

void sync_ledger(int dir, const std::string& lpath) {
  const base::UniqueFd fd(open_ledger(dir, lpath, O_RDONLY));
  if (fd.get() < 0) return;
  if (::fsync(fd.get()) != 0) base::raise_errno(errno, lpath, "write");
}

bool verify_ledger_stream(std::istream& in, const std::string& name) {
  std::string prev = "genesis";
  std::string line;
  bool pending = false;
  size_t number = 0;
  // Returns false on a broken record; raises on a line that is no record.
  auto check = [&](const std::string& text) {
    ++number;
    base::Json record;
    // The members a record needs, in the order the chain reads them: a
    // record whose "prev" already differs is broken, whatever follows.
    if (auto why = fault_of(text, {"prev"}, &record)) damaged(name, "line " + std::to_string(number), *why);
    if (member(record, "prev") != prev) return false;
    if (auto why = fault_of(text, {"chain", "op", "detail", "at"}, &record))
      damaged(name, "line " + std::to_string(number), *why);
    const std::string chain = member(record, "chain");
    const std::string op = member(record, "op");
    const std::string detail = member(record, "detail");
    const std::string at = member(record, "at");
    if (chain != chain_of(prev, op, detail, at)) return false;
    prev = chain;
    return true;
  };
  std::streambuf* sb = in.rdbuf();
  using Traits = std::char_traits<char>;
  for (int c = sb->sbumpc(); c != Traits::eof(); c = sb->sbumpc()) {
    if (c == '\n' || c == '\r') {
      if (c == '\r' && sb->sgetc() == '\n') sb->sbumpc();
      if (!check(line)) return false;
      line.clear();
      pending = false;
    } else {
      line.push_back(static_cast<char>(c));
      pending = true;
    }
  }
  if (pending && !check(line)) return false;
  return true;
}

bool verify_ledger_file(int dir, const std::string& lpath) {
  struct stat st;
  const base::UniqueFd fd(open_ledger(dir, lpath, O_RDONLY));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT) return true;
    base::raise_errno(errno, lpath);
  }
  std::ifstream in(base::descriptor_path(fd.get()), std::ios::binary);
  if (!in) base::raise_errno(errno ? errno : EIO, lpath);
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, lpath);
  return verify_ledger_stream(in, ledger_name(lpath));
}

std::vector<LedgerEntry> read_entries(int dir, const std::string& lpath) {
  std::vector<LedgerEntry> out;
  struct stat st;
  const base::UniqueFd fd(open_ledger(dir, lpath, O_RDONLY));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT) return out;
    base::raise_errno(errno, lpath);
  }
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, lpath);
  std::ifstream in(base::descriptor_path(fd.get()), std::ios::binary);
  if (!in) base::raise_errno(errno ? errno : EIO, lpath);
  size_t number = 0;
  auto take = [&](const std::string& text) {
    ++number;
    base::Json record;
    if (auto why = fault_of(text, {"op", "detail"}, &record))
      damaged(ledger_name(lpath), "line " + std::to_string(number), *why);
    out.push_back({member(record, "op"), member(record, "detail")});
  };
  std::string line;
  bool pending = false;
  std::streambuf* sb = in.rdbuf();
  using Traits = std::char_traits<char>;
  for (int c = sb->sbumpc(); c != Traits::eof(); c = sb->sbumpc()) {
    if (c == '\n' || c == '\r') {
      if (c == '\r' && sb->sgetc() == '\n') sb->sbumpc();
      take(line);
      line.clear();
      pending = false;
    } else {
      line.push_back(static_cast<char>(c));
      pending = true;
    }
  }
  if (pending) take(line);
  return out;
}

}  // namespace kz9_watch
