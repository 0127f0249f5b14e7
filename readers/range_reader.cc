#include "readers/range_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/kz9.h"
#include "container/stream_directory.h"
#include "core/byte_source.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_readers {
namespace {

// The head is read through a 64 KiB window, so the byte-at-a-time varint
// reads cost no system call each.
constexpr uint64_t kHeadWindow = 65536;

// The seek reader's texts for a damaged directory.
[[noreturn]] void range_fault(kz9::DirectoryFault fault) {
  switch (fault) {
    case kz9::DirectoryFault::kNameTooLong:
    case kz9::DirectoryFault::kNameCut:
    case kz9::DirectoryFault::kHeaderCut:
      throw base::IndexError("file ends before a stream's backend id");
    default:
      kz9::unpack_fault(fault);
  }
}

}  // namespace

RangeReader::RangeReader(const std::string& path) : path_(path) {
  file_size_ = base::file_size(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) base::raise_errno(errno, path, base::PathForm::literal);
  fd_ = fd;
  try {
    kz9_core::FileSource file(fd, file_size_);
    kz9_core::WindowedSource in(file, kHeadWindow);
    base::Bytes scratch;
    base::BytesView head = in.read(0, 5, scratch);
    if (head.size() < 4 || head.substr(0, 4) != kz9::MAGIC)
      throw NotQueryable(base::text_literal(path) + " is not an KZ-9 file");
    if (head.size() < 5) throw base::IndexError("file ends before the codec id");
    std::optional<std::string> kind = queryable_kind(base::byte_at(head, 4));
    if (!kind) throw NotQueryable(base::text_literal(path) + " is not a queryable (qcolumnar/qjson) file");
    kind_ = *kind;
    kz9::DirectoryRules rules;
    rules.located = BLOCKS_STREAM;
    rules.fault = range_fault;
    kz9::StreamDirectory dir = kz9::read_stream_directory(in, 5, rules);
    streams_ = std::move(dir.streams);
    if (dir.located) {
      blocks_off_ = dir.located->offset;
      blocks_len_ = dir.located->length;
    }
    codec_ = make_query_codec(kind_);
    meta_ = codec_->_parse_meta(streams_.at("meta"));
    entries_ = codec_->_parse_index(streams_.at("index"), meta_);
    // A blocks body declared past the end of the file counts only the
    // bytes present, so file_bytes_read never goes below zero.
    uint64_t present = blocks_off_ ? std::min(blocks_len_, file_size_ - std::min(*blocks_off_, file_size_)) : 0;
    header_bytes_ = file_size_ - present;
  } catch (...) {
    ::close(fd);
    fd_ = -1;
    throw;
  }
}

RangeReader::~RangeReader() { close(); }

void RangeReader::close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::optional<std::vector<std::string>> RangeReader::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  return codec_->field_names(streams_);
}

std::optional<std::vector<std::string>> RangeReader::column_names() const {
  if (kind_ == "qjson") return codec_->field_names(streams_);
  if (meta_.nrg == 0) return std::nullopt;
  std::vector<std::string> names;
  for (uint64_t c = 0; c < meta_.ncols; ++c) {
    const kz9::IndexEntry& e = entries_.at(c);
    names.push_back(first_cell(_read_block(e.off, e.clen), c));
  }
  return names;
}

base::Bytes RangeReader::_read_block(uint64_t off, uint64_t clen) const {
  if (off > blocks_len_ || clen > blocks_len_ - off)
    throw base::ValueError("block range [" + std::to_string(off) + "," +
                           (static_cast<unsigned __int128>(off) + clen > UINT64_MAX ? std::string("overflow")
                                                                                      : std::to_string(off + clen)) +
                           ") outside blocks region (len " + std::to_string(blocks_len_) + ")");
  if (clen == 0) return {};
  int fd = fd_.load();
  if (fd < 0) throw base::ValueError("I/O operation on closed file");
  // The region check above bounds clen by the declared body; the file may
  // still end first, so the buffer grows only with what is read.
  uint64_t at = *blocks_off_ + off;
  uint64_t avail = file_size_ > at ? file_size_ - at : 0;
  base::Bytes out;
  out.resize(static_cast<size_t>(std::min(clen, avail)));
  size_t got = kz9_core::pread_full(fd, out.data(), out.size(), at);
  if (got != clen)
    throw kz9::KZ9Error("block at offset " + std::to_string(off) + " cut short: " + std::to_string(got) + " of " +
                        std::to_string(clen) + " bytes in the file");
  return out;
}

int64_t RangeReader::resolve_with(const ColumnRef& col, std::optional<std::vector<std::string>>& names,
                                  bool& loaded) const {
  if (std::holds_alternative<int64_t>(col)) return std::get<int64_t>(col);
  const std::string& text = std::get<std::string>(col);
  if (auto n = numeric_ref(text)) return *n;
  if (!loaded) {
    names = column_names();
    loaded = true;
  }
  if (auto i = match_ref(col, names)) return *i;
  if (text.size() >= 2 && (text[0] == 'c' || text[0] == 'C') &&
      text.find_first_not_of("0123456789", 1) == std::string::npos) {
    std::string digits = text.substr(1);
    size_t nz = digits.find_first_not_of('0');
    // More than 19 significant digits is beyond every column count.
    if (nz == std::string::npos || digits.size() - nz <= 19) {
      uint64_t i = nz == std::string::npos ? 0 : std::stoull(digits.substr(nz));
      if (i < meta_.ncols) return static_cast<int64_t>(i);
    }
  }
  throw base::KeyError("unknown column/field " + quoted_ref(col));
}

int64_t RangeReader::resolve(const ColumnRef& col) const {
  std::optional<std::vector<std::string>> names;
  bool loaded = false;
  return resolve_with(col, names, loaded);
}

uint8_t RangeReader::coltype(const ColumnRef& col) const {
  int64_t i = resolve(col);
  if (i < 0 || static_cast<uint64_t>(i) >= meta_.coltypes.size())
    throw base::IndexError("column index " + std::to_string(i) + " out of range (table has " +
                           std::to_string(meta_.coltypes.size()) + " columns)");
  return meta_.coltypes[static_cast<size_t>(i)];
}

kz9::QueryResult RangeReader::scan(const RefPredicates& where, const RefProjection& select) const {
  // Names are read at most once per scan, and only when a reference needs them.
  std::optional<std::vector<std::string>> names;
  bool loaded = false;
  kz9::Predicates preds;
  for (const auto& [ref, pred] : where) {
    int64_t i = resolve_with(ref, names, loaded);
    auto it = std::find_if(preds.begin(), preds.end(), [&](const auto& p) { return p.first == i; });
    if (it != preds.end())
      it->second = pred;
    else
      preds.emplace_back(i, pred);
  }
  kz9::Projection proj;
  if (select) {
    proj.emplace();
    for (const auto& ref : *select) proj->push_back(resolve_with(ref, names, loaded));
  }
  uint64_t counted = 0;  // this scan's block bytes
  kz9::ReadBlock read_block = [&](uint64_t off, uint64_t clen) {
    counted += clen;
    return _read_block(off, clen);
  };
  kz9::QueryResult r = codec_->query(streams_, preds, proj, read_block);
  r.stats.set("total_block_bytes", blocks_len_);
  r.stats.set("file_size", file_size_);
  r.stats.set("file_bytes_read", header_bytes_ + counted);
  r.stats.set("block_bytes_read", counted);
  return r;
}

kz9::QueryResult RangeReader::query(const kz9::Predicates& where, const kz9::Projection& select) const {
  return scan(as_refs(where), as_refs(select));
}

}  // namespace kz9_readers
