#include "readers/remote_reader.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>

#include "container/constants.h"
#include "container/decompress.h"
#include "container/stream_directory.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_readers {

namespace {

// The most bytes a stream name may declare (names are a few bytes long).
constexpr uint64_t MAX_NAME_LEN = 4096;

// The remote reader's texts for a damaged directory: a cut is a truncated
// container, whatever it cuts.
[[noreturn]] void remote_fault(kz9::DirectoryFault fault) {
  switch (fault) {
    case kz9::DirectoryFault::kCountTooLarge:
      throw kz9::KZ9Error("bad stream count");
    case kz9::DirectoryFault::kNameTooLong:
      throw kz9::KZ9Error("stream name out of range");
    default:
      throw kz9::KZ9Error("truncated container");
  }
}

HeadRules remote_rules(uint64_t header_chunk) {
  HeadRules r;
  // The framing check runs before these are told: an object that is no
  // archive, or a damaged one, gets its verdict from it; what reaches them
  // is a sound archive of a form no reader queries (framed, media, another
  // codec), refused as the local query refuses it.
  r.not_container = [](const std::string& shown) { return not_queryable_file(base::quoted_name(shown)); };
  r.no_codec_id = [](const std::string&) { return std::make_exception_ptr(kz9::KZ9Error("truncated container")); };
  r.not_queryable = [](const std::string& shown, int id) {
    return not_queryable_container(base::quoted_name(shown), id);
  };
  r.directory.max_streams = MAX_REMOTE_STREAMS;
  r.directory.max_name_len = MAX_NAME_LEN;
  r.directory.fault = remote_fault;
  r.need_blocks = true;
  r.check_framing_after_head = true;
  if (header_chunk == 0) throw base::ValueError("header_chunk must be at least 1");
  r.window = header_chunk;
  return r;
}

}  // namespace

// The object as a random-access source: every read is made of counted
// ranged GETs; nothing is asked at or past the end once a response told
// the size. Bytes the reader holds are never asked for again: everything
// the head's reads brought (the first window reaches into the first blocks
// of most archives, and holds the whole of a small one) and the blocks read
// for the column names are kept, and a read or a query's block takes what
// is kept and fetches only the gaps between. Once the archive is open the
// kept bytes before the blocks (the head, parsed) are dropped. So one
// reader asks no byte twice, and its whole traffic never exceeds the
// object's size.
// The first answer names the version read: every later answer must show
// the same one (fetch_range). Where it states no size, a request for the
// last bytes learns it at once. A server that ignores Range sends the
// whole object in place of a range: it is read whole, once, and every
// later read is served from it.
class RemoteKZ9::Object final : public ArchiveSource {
 public:
  Object(std::string url, HttpHeaders headers, HttpOptions options)
      : url_(std::move(url)), headers_(std::move(headers)), options_(options) {}

  // While the archive is opened every byte read is kept.
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override {
    scratch = gather(off, n, opened_.load() ? Reuse::kOnce : Reuse::kAgain, nullptr);
    return scratch;
  }
  std::optional<uint64_t> size() const override {
    int64_t s = file_size_.load();
    if (s < 0) return std::nullopt;
    return static_cast<uint64_t>(s);
  }
  // Every byte is at hand: an answer brought the whole object, or the
  // bytes kept cover it (the first window held a small one).
  bool holds_all() const override {
    const std::optional<uint64_t> n = size();
    if (!n) return false;
    std::lock_guard<std::mutex> lock(kept_mutex_);
    if (whole_) return true;
    uint64_t covered = 0;
    for (const auto& [at, bytes] : kept_) {
      if (at > covered) break;
      covered = std::max<uint64_t>(covered, at + bytes.size());
    }
    return covered >= *n;
  }
  // Counts the bytes that came over the wire; none for bytes kept.
  base::Bytes fetch(uint64_t off, uint64_t n, Traffic& traffic, Reuse reuse) const override {
    return gather(off, n, reuse, &traffic);
  }

  // The head has been read; the blocks begin at `blocks_abs`: the bytes
  // kept before them are dropped.
  void opened(uint64_t blocks_abs) const {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    opened_.store(true);
    for (auto it = kept_.begin(); it != kept_.end() && it->first < blocks_abs;) {
      const uint64_t end = it->first + it->second.size();
      if (end > blocks_abs) kept_.emplace(blocks_abs, it->second.substr(static_cast<size_t>(blocks_abs - it->first)));
      it = kept_.erase(it);
    }
  }

  // One checked ranged GET that updates the totals and the size; every
  // answer after the first must show the first one's version, and hold
  // the bytes its size promises. Where the answer states no size, it is
  // learned at once (learn_size), so that every later request stays
  // within the object and the framing check sees its end. A refused
  // answer is an AnswerError.
  RangeBody fetch_counted(uint64_t start, uint64_t length) const {
    const std::optional<uint64_t> known = size();
    RangeBody r = answered([&](const ObjectVersion* expected) {
      return fetch_range(url_, headers_, start, length, options_, expected);
    });
    if (!size()) learn_size(start + r.body.size());
    // Fewer bytes than the object's size promises: the object is not the
    // one that answered first, or the server answered short.
    const uint64_t now = *size();
    if (start < now && r.body.size() < std::min(length, now - start)) {
      if (known)
        throw AnswerError(redact_url(url_) + ": the object changed during the read (it was " + std::to_string(now) +
                          " bytes, now fewer)");
      throw AnswerError(redact_url(url_) + ": the answer for bytes " + std::to_string(start) + "-" +
                        std::to_string(start + length - 1) + " ends at byte " +
                        std::to_string(start + r.body.size()) + " of an object of " + std::to_string(now) + " bytes");
    }
    return r;
  }

  const std::string& url() const { return url_; }
  uint64_t http_bytes() const { return http_bytes_.load(); }
  uint64_t http_requests() const { return http_requests_.load(); }

 private:
  // Bytes [off, off + n), fewer only where the object ends: what is kept,
  // and one GET for each gap between (counted in `traffic` when given);
  // with Reuse::kAgain the fetched bytes are kept too.
  base::Bytes gather(uint64_t off, uint64_t n, Reuse reuse, Traffic* traffic) const {
    base::Bytes out;
    const uint64_t end = n > UINT64_MAX - off ? UINT64_MAX : off + n;
    for (uint64_t pos = off; pos < end;) {
      // A server that ignored a Range sent every byte: the rest is read
      // from it.
      if (const std::shared_ptr<const WholeObject> all = whole()) {
        base::Bytes scratch;
        out += all->read(pos, end - pos, scratch);
        break;
      }
      const std::optional<uint64_t> known = size();
      if (known && pos >= *known) break;
      uint64_t gap_end = known ? std::min(end, *known) : end;
      {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        auto next = kept_.upper_bound(pos);  // the first bytes kept after `pos`
        if (next != kept_.begin()) {
          const auto& [at, bytes] = *std::prev(next);
          if (at + bytes.size() > pos) {
            const uint64_t take = std::min<uint64_t>(gap_end, at + bytes.size()) - pos;
            out.append(bytes, static_cast<size_t>(pos - at), static_cast<size_t>(take));
            pos += take;
            continue;
          }
        }
        if (next != kept_.end()) gap_end = std::min(gap_end, next->first);
      }
      RangeBody r = fetch_counted(pos, gap_end - pos);
      if (traffic) {
        traffic->bytes += r.received;
        traffic->requests += 1;
      }
      const uint64_t got = r.body.size();
      out += r.body;
      if (reuse == Reuse::kAgain && got > 0 && !r.whole) keep(pos, std::move(r.body));
      pos += got;
      if (pos < gap_end) break;  // the object ends here
    }
    return out;
  }

  // Keeps `bytes` read at `at`, unless another thread kept some of them
  // meanwhile.
  void keep(uint64_t at, base::Bytes bytes) const {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    auto next = kept_.lower_bound(at);
    if (next != kept_.end() && next->first < at + bytes.size()) return;
    if (next != kept_.begin() && std::prev(next)->first + std::prev(next)->second.size() > at) return;
    kept_.emplace_hint(next, at, std::move(bytes));
  }

  // The last bytes asked for where no answer states the object's size:
  // the integrity trailer, which the framing check reads first.
  static constexpr uint64_t kTailRead = kz9::INTEG_LEN;

  // One fetch of `get` (given the version to hold to, if any) that
  // updates the version, the totals and the size, and takes the whole
  // object when the server sent it.
  template <typename Get>
  RangeBody answered(const Get& get) const {
    std::optional<ObjectVersion> expected = version_;
    if (expected && !expected->size) expected->size = size();
    RangeBody r;
    try {
      r = get(expected ? &*expected : nullptr);
    } catch (const base::KZ9Error& e) {
      throw AnswerError(e.what());
    }
    if (!version_) version_ = r.version;
    if (r.total && *r.total <= static_cast<uint64_t>(INT64_MAX)) file_size_.store(static_cast<int64_t>(*r.total));
    if (r.whole) {
      std::lock_guard<std::mutex> lock(kept_mutex_);
      whole_ = r.whole;
      kept_.clear();  // every byte is in the whole object now
    }
    http_bytes_ += r.received;
    http_requests_ += 1;
    return r;
  }

  // The object's size from a request for its last bytes, after an answer
  // that stated none; its bytes from `from` on are kept while the head is
  // read (the framing check reads them first). An answer that tells no
  // size either is refused: no row is answered before the framing check
  // has seen the object's end.
  void learn_size(uint64_t from) const {
    RangeBody tail = answered([&](const ObjectVersion* expected) {
      return fetch_tail(url_, headers_, kTailRead, options_, expected);
    });
    if (!size())
      throw AnswerError(redact_url(url_) + ": the object's size is unknown: no answer states it");
    if (!opened_.load() && !tail.whole && tail.start + tail.body.size() > from) {
      const uint64_t skip = from > tail.start ? from - tail.start : 0;
      keep(tail.start + skip, tail.body.substr(static_cast<size_t>(skip)));
    }
  }

  // The whole object, once an answer brought it.
  std::shared_ptr<const WholeObject> whole() const {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    return whole_;
  }

  std::string url_;                                 // as given; used for every request
  HttpHeaders headers_;                             // the caller's extra headers
  HttpOptions options_;                             // time-outs and redirects
  mutable std::atomic<uint64_t> http_bytes_{0};     // body bytes of all completed fetches
  mutable std::atomic<uint64_t> http_requests_{0};  // completed fetches
  mutable std::atomic<int64_t> file_size_{-1};      // object size, -1 while unknown
  // Set by the first answer and while the head is read (one thread), only
  // read afterwards.
  mutable std::optional<ObjectVersion> version_;    // the version the first answer showed
  mutable std::atomic<bool> opened_{false};         // the head has been read
  mutable std::mutex kept_mutex_;                   // guards kept_
  mutable std::map<uint64_t, base::Bytes> kept_;    // bytes kept by their offset; never overlapping
  mutable std::shared_ptr<const WholeObject> whole_;  // guarded by kept_mutex_; every byte, once an answer brought it
};

RemoteKZ9::RemoteKZ9(std::string url, HttpHeaders headers, uint64_t header_chunk, HttpOptions options)
    : QueryableArchive(std::make_unique<Object>(url, std::move(headers), options), redact_url(url),
                       remote_rules(header_chunk)) {
  object().opened(blocks_abs());
}

const RemoteKZ9::Object& RemoteKZ9::object() const { return static_cast<const Object&>(source()); }
const std::string& RemoteKZ9::url() const { return object().url(); }
uint64_t RemoteKZ9::http_bytes() const { return object().http_bytes(); }
uint64_t RemoteKZ9::http_requests() const { return object().http_requests(); }
std::optional<uint64_t> RemoteKZ9::file_size() const { return object().size(); }
base::Bytes RemoteKZ9::_fetch(uint64_t start, uint64_t length) const { return object().fetch_counted(start, length).body; }

base::Stats RemoteKZ9::schema() const {
  const kz9::MetaRecord& m = meta();
  base::Stats s;
  s.set("rows", m.nlines);
  s.set("structured", m.n_struct);
  s.set("columns", m.ncols);
  s.set("row_groups", m.nrg);
  s.set("row_group", m.rg);
  return s;
}

void RemoteKZ9::add_stats(base::Stats& stats, const Traffic& traffic) const {
  stats.set("http_bytes_fetched", traffic.bytes);
  stats.set("http_requests", traffic.requests);
  std::optional<uint64_t> size = file_size();
  stats.set("file_bytes", size ? base::Value(*size) : base::Value());
}

}  // namespace kz9_readers
