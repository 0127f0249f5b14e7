#include "readers/range_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "container/constants.h"
#include "container/stream_directory.h"
#include "core/byte_source.h"
#include "core/files.h"
#include "core/text.h"
#include "query/predicate.h"

namespace kz9_readers {
namespace {

std::exception_ptr not_queryable(const std::string& shown) {
  return std::make_exception_ptr(NotQueryable(shown + " is not a queryable (qcolumnar/qjson) file"));
}

const HeadRules& seek_rules() {
  static const HeadRules rules = [] {
    HeadRules r;
    r.check_framing = true;
    // The framing check has refused every file that is no archive: a head
    // without the magic of a whole-file container is one of another form.
    r.not_container = not_queryable;
    r.no_codec_id = [](const std::string& shown) {
      return std::make_exception_ptr(base::IndexError(shown + " is cut short: it ends before its codec id"));
    };
    // The raw form is what a queryable codec leaves when its raw
    // alternative came out smaller: refused with the advice that keeps the
    // queryable encoding, as every reader gives it.
    r.not_queryable = [](const std::string& shown, int codec_id) {
      return codec_id == kz9::RAW_ID ? not_queryable_container(shown, codec_id) : not_queryable(shown);
    };
    return r;
  }();
  return rules;
}

// The open file, read with positioned reads until closed.
class PreadFile final : public ArchiveSource {
 public:
  PreadFile(const std::string& path, uint64_t size) : size_(size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) base::raise_errno(errno, path);
    // A folder opens, but its first read would fail with no name to it.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      base::raise_folder_not_archive(path);
    }
    fd_ = fd;
  }
  ~PreadFile() override { close(); }
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override {
    int fd = fd_.load();
    if (fd < 0) throw base::ValueError("I/O operation on closed file");
    return base::FileSource(fd, size_).read(off, n, scratch);
  }
  std::optional<uint64_t> size() const override { return size_; }
  void close() const {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  uint64_t size_;            // taken before opening
  mutable std::atomic<int> fd_{-1};  // -1 once closed
};

}  // namespace

RangeReader::RangeReader(const std::string& path)
    : QueryableArchive(std::make_unique<PreadFile>(path, base::file_size(path)), base::text_literal(path),
                       seek_rules()),
      path_(path),
      file_size_(*source().size()) {
  // A blocks body declared past the end of the file counts only the bytes
  // present, so file_bytes_read never goes below zero.
  uint64_t present = blocks_off() ? std::min(blocks_len(), file_size_ - std::min(*blocks_off(), file_size_)) : 0;
  header_bytes_ = file_size_ - present;
}

void RangeReader::close() { static_cast<const PreadFile&>(source()).close(); }

int64_t RangeReader::resolve(const ColumnRef& col) const {
  NameCache names;
  return resolve_ref(col, names);
}

uint8_t RangeReader::coltype(const ColumnRef& col) const {
  int64_t i = resolve(col);
  const std::vector<uint8_t>& types = meta().coltypes;
  if (i < 0 || static_cast<uint64_t>(i) >= types.size())
    throw base::IndexError("column index " + std::to_string(i) + " out of range (table has " +
                           std::to_string(types.size()) + " columns)");
  return types[static_cast<size_t>(i)];
}

kz9::QueryResult RangeReader::scan(const RefPredicates& where, const RefProjection& select,
                                   std::optional<uint64_t> max_rows, const kz9::RowsSink& sink) const {
  // Names are read at most once per scan, and only when a reference needs them.
  NameCache names;
  kz9::Predicates preds;
  for (const auto& [ref, pred] : where) {
    const int64_t i = resolve_ref(ref, names);
    preds.emplace_back(i, pred);
  }
  kz9::Projection proj;
  if (select) {
    proj.emplace();
    for (const auto& ref : *select) proj->push_back(resolve_ref(ref, names));
  }
  return query(preds, proj, max_rows, sink);
}

void RangeReader::add_stats(base::Stats& stats, const Traffic& traffic) const {
  stats.set("total_block_bytes", blocks_len());
  stats.set("file_size", file_size_);
  stats.set("file_bytes_read", header_bytes_ + traffic.bytes);
  stats.set("block_bytes_read", traffic.bytes);
}

}  // namespace kz9_readers
