#include "container/stream_directory.h"

#include "container/backends.h"
#include "core/utf8.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using kz9_core::Varint;

// Reads forward through the source, one view at a time.
class Cursor {
 public:
  Cursor(const kz9_core::ByteSource& source, uint64_t pos, DirectoryFaultHandler fault)
      : source_(source), pos_(pos), fault_(fault) {}
  uint64_t pos() const { return pos_; }
  void seek(uint64_t pos) { pos_ = pos; }

  Varint varint() {
    BytesView v = source_.read(pos_, 10, scratch_);
    try {
      auto [value, next] = kz9_core::decode_varint(v, 0);
      pos_ += next;
      return value;
    } catch (const base::ValueError&) {
      if (v.size() < 10) fault_(DirectoryFault::kVarintCut);  // the source ended inside it
      throw;                                                  // "varint too long"
    }
  }
  // Exactly `n` bytes, or the fault.
  BytesView bytes(uint64_t n, DirectoryFault cut) {
    BytesView v = source_.read(pos_, n, scratch_);
    if (v.size() != n) fault_(cut);
    pos_ += n;
    return v;
  }

 private:
  const kz9_core::ByteSource& source_;
  uint64_t pos_;
  DirectoryFaultHandler fault_;
  Bytes scratch_;
};

}  // namespace

void unpack_fault(DirectoryFault fault) {
  switch (fault) {
    case DirectoryFault::kCountTooLarge:
      throw KZ9Error("stream count exceeds input size");
    case DirectoryFault::kNameTooLong:
    case DirectoryFault::kNameCut:
      throw KZ9Error("stream name out of range");
    case DirectoryFault::kHeaderCut:
      throw KZ9Error("truncated stream header");
    case DirectoryFault::kBodyCut:
      throw KZ9Error("stream body out of range");
    case DirectoryFault::kVarintCut:
      break;
  }
  throw base::ValueError("truncated varint");
}

StreamDirectory read_stream_directory(const kz9_core::ByteSource& source, uint64_t pos, const DirectoryRules& rules) {
  Cursor in(source, pos, rules.fault);
  const std::optional<uint64_t> size = source.size();
  // A count or length beyond what the source can hold is refused before
  // anything is allocated for it.
  auto past_end = [&](Varint at, Varint n) {
    std::optional<uint64_t> s = source.size();
    return s && at + n > *s;
  };
  StreamDirectory dir;
  const Varint count = in.varint();
  if (rules.max_streams ? count > *rules.max_streams : (size && count > *size))
    rules.fault(DirectoryFault::kCountTooLarge);
  for (Varint k = 0; k < count; ++k) {
    const Varint name_len = in.varint();
    if (name_len > rules.max_name_len) rules.fault(DirectoryFault::kNameTooLong);
    if (past_end(in.pos(), name_len)) rules.fault(DirectoryFault::kNameCut);
    BytesView name_bytes = in.bytes(static_cast<uint64_t>(name_len), DirectoryFault::kNameCut);
    if (!base::is_valid_utf8(name_bytes)) (void)base::decode_utf8_strict(name_bytes);  // raises
    std::string name(name_bytes);
    const int backend = base::byte_at(in.bytes(1, DirectoryFault::kHeaderCut), 0);
    const Varint body_len = in.varint();
    if (!rules.located.empty() && name == rules.located) {
      // Only located: the end of the source may cut it; its reader checks
      // each block it takes.
      const Varint end = Varint(in.pos()) + body_len;
      if (end > UINT64_MAX) rules.fault(DirectoryFault::kBodyCut);
      dir.located = StreamLocation{backend, in.pos(), static_cast<uint64_t>(body_len)};
      in.seek(static_cast<uint64_t>(end));
      if (k + 1 == count) break;
      continue;
    }
    if (past_end(in.pos(), body_len) || body_len > UINT64_MAX) rules.fault(DirectoryFault::kBodyCut);
    BytesView body = in.bytes(static_cast<uint64_t>(body_len), DirectoryFault::kBodyCut);
    dir.streams.set(name, _backend_decompress(body, backend));
  }
  dir.end = in.pos();
  return dir;
}

}  // namespace kz9
