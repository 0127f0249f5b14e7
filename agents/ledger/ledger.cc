#include "agents/ledger/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace kz9_ledger {
namespace {

constexpr base::JsonForm kSorted{-1, ", ", ": ", true, false, true};

[[noreturn]] void not_utf8(const std::string& path) {
  throw base::UnicodeDecodeError("'utf-8' codec can't decode the ledger " + path);
}

using Fd = base::UniqueFd;

}  // namespace

std::string ledger_text(const base::Json& value, bool sort_keys) {
  return base::dump_json(value, sort_keys ? kSorted : base::kSpacedJson);
}

std::string chain_of(std::string_view prev, const base::Json& record) {
  std::string input(prev);
  input += ledger_text(record, true);
  return base::sha256_hex(input);
}

std::string ledger_line(const base::Json& record, const std::string& chain) {
  base::Json copy = record;
  copy["chain"] = chain;
  return ledger_text(copy, false);
}

bool is_blank(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    char32_t cp = base::next_code_point(line, i);
    if (!base::is_unicode_space(cp)) return false;
  }
  return true;
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& fn, bool skip_blank) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!skip_blank || !is_blank(line)) fn(line);
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

base::Json parse_record(std::string_view line) {
  base::Json j = base::parse_json(line);
  if (!j.is_object()) throw base::TypeError("ledger line is not a JSON object");
  return j;
}

namespace {
std::string chain_member(const base::Json& rec) {
  auto it = rec.find("chain");
  if (it == rec.end()) throw base::KeyError("chain");
  if (!it->is_string()) throw base::TypeError("ledger chain is not text");
  return it->get<std::string>();
}
}  // namespace

std::string chain_head(std::string_view text) {
  if (!base::is_valid_utf8(text)) throw base::UnicodeDecodeError("'utf-8' codec can't decode the ledger");
  std::string_view last;
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    last = line;
    found = true;
  });
  return found ? chain_member(parse_record(last)) : std::string();
}

void for_each_record(const std::string& path, const std::function<void(const base::Json&)>& fn,
                     bool skip_blank) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!base::path_exists(path)) return;
    base::raise_errno(errno ? errno : EACCES, path);
  }
  // Lines end at LF, CR LF or CR: read up to LF, then split the piece at CRs.
  std::string piece;
  while (std::getline(in, piece, '\n')) {
    if (!base::is_valid_utf8(piece)) not_utf8(path);
    if (piece.empty() && !skip_blank) fn(parse_record(piece));
    for_each_line(piece, [&](std::string_view line) { fn(parse_record(line)); }, skip_blank);
  }
  if (in.bad()) base::raise_errno(EIO, path);
}

std::string file_chain_head(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) {
    if (errno == ENOENT) return "";
    base::raise_errno(errno, path);
  }
  return fd_chain_head(f.get(), path);
}

std::string fd_chain_head(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_errno(EISDIR, path);
  // Read chunks from the end until the tail holds a whole non-blank line:
  // the text after the last line end that precedes a non-blank character.
  std::string tail;
  off_t pos = st.st_size;
  constexpr off_t kChunk = 65536;
  while (pos > 0) {
    off_t n = std::min(pos, kChunk);
    pos -= n;
    std::string chunk(static_cast<size_t>(n), '\0');
    ssize_t got = ::pread(fd, chunk.data(), chunk.size(), pos);
    if (got != n) base::raise_errno(got < 0 ? errno : EIO, path);
    tail.insert(0, chunk);
    // Find the last non-blank line entirely inside `tail` (a line that
    // starts at the tail's start counts only when pos == 0).
    size_t end = tail.size();
    while (end > 0) {
      size_t brk = tail.find_last_of("\r\n", end - 1);
      size_t begin = brk == std::string::npos ? 0 : brk + 1;
      if (brk == std::string::npos && pos > 0) break;  // line may go on before the tail
      std::string_view line(tail.data() + begin, end - begin);
      // A lone CR or LF right before `end` is a line end of the line before.
      if (!line.empty()) {
        if (!base::is_valid_utf8(line)) not_utf8(path);
        if (!is_blank(line)) return chain_member(parse_record(line));
      }
      if (brk == std::string::npos) break;
      end = brk;
    }
  }
  return "";
}

namespace {

// The ledger lines of `records` chained after `prev`, each with its line
// end; their chain values go to `chains`.
std::string chained_lines(std::string prev, const std::vector<base::Json>& records,
                          std::vector<std::string>& chains) {
  std::string text;
  for (const base::Json& rec : records) {
    std::string chain = chain_of(prev, rec);
    text += ledger_line(rec, chain);
    text += '\n';
    chains.push_back(chain);
    prev = chain;
  }
  return text;
}

// Appends `text` to the ledger open at `fd`. A last line without its line
// end (an editor, a cut copy) would run into the first new line and spoil
// both: it is ended first.
void append_text(int fd, const std::string& name, std::string text, bool durable) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) base::raise_errno(errno, name);
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) base::raise_errno(errno ? errno : EIO, name);
    if (last != '\n' && last != '\r') text.insert(0, "\n");
  }
  base::write_all(fd, text, name);
  if (durable && ::fsync(fd) != 0) base::raise_errno(errno, name);
}

}  // namespace

std::vector<std::string> append_records(const std::string& path, const std::vector<base::Json>& records,
                                        bool durable) {
  std::vector<std::string> chains;
  if (records.empty()) return chains;
  const std::string text = chained_lines(file_chain_head(path), records, chains);
  bool existed = base::path_exists(path);
  Fd f{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (f.get() < 0) base::raise_errno(errno, path);
  append_text(f.get(), path, text, durable);
  if (durable && !existed) base::flush_to_disk(base::dir_name(path));
  if (::close(f.release()) != 0) base::raise_errno(errno, path);
  return chains;
}

std::vector<std::string> append_records_fd(int fd, const std::string& name, const std::vector<base::Json>& records,
                                           bool durable) {
  std::vector<std::string> chains;
  if (records.empty()) return chains;
  append_text(fd, name, chained_lines(fd_chain_head(fd, name), records, chains), durable);
  return chains;
}

void for_each_numbered_line(int fd, const std::string& name,
                            const std::function<void(std::string_view, size_t)>& fn) {
  std::string line;
  size_t number = 0;
  bool after_cr = false;  // a LF right after a CR ends no further line
  bool open_line = false;
  std::vector<char> buf(65536);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::raise_errno(errno, name);
    }
    if (n == 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[static_cast<size_t>(i)];
      if (c == '\n' && after_cr) {
        after_cr = false;
        continue;
      }
      after_cr = c == '\r';
      if (c == '\n' || c == '\r') {
        fn(line, ++number);
        line.clear();
        open_line = false;
      } else {
        line.push_back(c);
        open_line = true;
      }
    }
  }
  if (open_line) fn(line, ++number);
}

}  // namespace kz9_ledger
