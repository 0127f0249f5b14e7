/*
 * Writes a table in the Arrow IPC format, either as a stream or as a file. Both forms share
 * write_messages(), which emits a schema message, one message per batch and an end marker. For
 * each batch build_body() lays out the buffers first, because their offsets and lengths go into
 * the metadata that write_message() puts ahead of the bytes. Sink counts what has been written,
 * and the file form turns those positions into the block list of its footer.
 */
#include "bridges/ipc_writer.h"

#include <cstring>
#include <vector>

#include "bridges/arrow_format_generated.h"
#include "core/errors.h"

namespace kz9_bridges {
namespace {

namespace fb = kz9::arrowfmt;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

constexpr uint32_t CONTINUATION = 0xFFFFFFFFu;

// Rounds up to a multiple of 8, the alignment kept by messages and buffers: 13 becomes 16, and 16
// stays 16.
size_t pad8(size_t n) { return (n + 7) & ~size_t{7}; }

class Sink {
 public:
  explicit Sink(std::FILE* f) : f_(f) {}
  void write(const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, f_) != n) base::raise_failure(errno, "cannot write the Arrow output");
    pos_ += n;
  }
  void zeros(size_t n) {
    static const char z[8] = {};
    while (n) {
      size_t k = std::min<size_t>(n, 8);
      write(z, k);
      n -= k;
    }
  }
  uint64_t pos() const { return pos_; }

 private:
  std::FILE* f_;
  uint64_t pos_ = 0;
};

// Maps a format string of the Arrow C data interface to its IPC type. A format added here also
// needs a branch in build_body(), or a width in fixed_width() if it has one; otherwise its batches
// are refused.
std::pair<fb::Type, Offset<void>> field_type(FlatBufferBuilder& b, const std::string& f) {
  auto integer = [&](int bits, bool sign) { return std::make_pair(fb::Type::Int, fb::CreateInt(b, bits, sign).Union()); };
  if (f == "c") return integer(8, true);
  if (f == "s") return integer(16, true);
  if (f == "i") return integer(32, true);
  if (f == "l") return integer(64, true);
  if (f == "C") return integer(8, false);
  if (f == "S") return integer(16, false);
  if (f == "I") return integer(32, false);
  if (f == "L") return integer(64, false);
  if (f == "e") return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::HALF).Union()};
  if (f == "f") return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::SINGLE).Union()};
  if (f == "g") return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
  if (f == "u") return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
  if (f == "U") return {fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
  if (f == "z") return {fb::Type::Binary, fb::CreateBinary(b).Union()};
  if (f == "Z") return {fb::Type::LargeBinary, fb::CreateLargeBinary(b).Union()};
  if (f == "b") return {fb::Type::Bool, fb::CreateBool(b).Union()};
  if (f == "tdD") return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::DAY).Union()};
  if (f == "tdm") return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
  // units follows the order of fb::TimeUnit, so the position found is the enum value: "tsu:UTC"
  // gives 2, microseconds, with zone "UTC", while "tsn:" gives 3 and no zone.
  if (f.size() >= 4 && f.compare(0, 2, "ts") == 0 && f[3] == ':') {
    static const std::string units = "smun";
    size_t u = units.find(f[2]);
    if (u != std::string::npos) {
      auto tz = f.size() > 4 ? b.CreateString(f.substr(4)) : 0;
      return {fb::Type::Timestamp, fb::CreateTimestamp(b, static_cast<fb::TimeUnit>(u), tz).Union()};
    }
  }
  throw base::ValueError("cannot write a column of Arrow format '" + f + "' to an IPC file");
}

Offset<fb::Schema> build_schema(FlatBufferBuilder& b, const Table& t) {
  std::vector<Offset<fb::Field>> fields;
  for (const Field& f : t.fields()) {
    // FlatBuffers cannot nest one table's construction in another, so the name and type are
    // finished before the field is begun.
    auto name = b.CreateString(f.name);
    auto [type_type, type] = field_type(b, f.format);
    fields.push_back(fb::CreateField(b, name, true, type_type, type));
  }
  return fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
}

// Byte width of a fixed-width format; 0 for the others.
size_t fixed_width(const std::string& f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S" || f == "e") return 2;
  if (f == "i" || f == "I" || f == "f" || f == "tdD") return 4;
  if (f == "l" || f == "L" || f == "g" || f == "tdm" || f.compare(0, 2, "ts") == 0) return 8;
  return 0;
}

// `n` bits starting at bit `off` of `bits`, moved to start at bit 0.
std::string shifted_bits(const void* bits, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>((n + 7) / 8), '\0');
  auto* src = static_cast<const uint8_t*>(bits);
  // On a byte boundary whole bytes are copied and the bits past n cleared: for n = 10 the second
  // byte is masked with 3.
  if (off % 8 == 0) {
    std::memcpy(out.data(), src + off / 8, out.size());
    if (n % 8) out.back() = static_cast<char>(out.back() & ((1 << (n % 8)) - 1));
    return out;
  }
  for (int64_t i = 0; i < n; ++i)
    if ((src[(off + i) / 8] >> ((off + i) % 8)) & 1) out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  return out;
}

// The body of one batch: buffer pieces (borrowed or owned) with their places.
struct Body {
  std::vector<std::string> owned;              // pieces made for this body
  std::vector<std::pair<const void*, size_t>> pieces;
  std::vector<fb::Buffer> buffers;
  std::vector<fb::FieldNode> nodes;
  size_t size = 0;
  void add(const void* p, size_t n) {
    // The recorded length is unpadded while size advances by the padded one: after a 5-byte buffer
    // at 0 the next starts at 8. write_message() must pad the same way.
    buffers.emplace_back(static_cast<int64_t>(size), static_cast<int64_t>(n));
    pieces.emplace_back(p, n);
    size += pad8(n);
  }
  void add_owned(std::string s) {
    owned.push_back(std::move(s));
    add(owned.back().data(), owned.back().size());
  }
};

void build_body(const RecordBatch& batch, Body& body) {
  // pieces point into the strings of owned, and short strings may keep their bytes inside the
  // object, so the vector must not reallocate. A column adds at most two owned pieces, which three
  // per column covers.
  body.owned.reserve(batch.num_columns() * 3);
  int64_t n = batch.num_rows();
  for (size_t c = 0; c < batch.num_columns(); ++c) {
    const ArrowArray& a = batch.column(c);
    const std::string& f = batch.fields()[c].format;
    int64_t off = batch.column_offset(c);
    int64_t nulls = 0;
    // null_count covers the whole array and may be -1 for unknown, so the nulls of this batch's
    // rows are counted one by one.
    if (a.null_count != 0 && a.buffers[0] != nullptr)
      for (int64_t i = 0; i < n; ++i) nulls += batch.is_null(c, i);
    body.nodes.emplace_back(n, nulls);
    // Without nulls the validity buffer has length zero, which the format allows, but it still
    // takes its place in the list.
    if (nulls)
      body.add_owned(shifted_bits(a.buffers[0], off, n));
    else
      body.add(nullptr, 0);
    if (size_t w = fixed_width(f)) {
      body.add(static_cast<const char*>(a.buffers[1]) + off * w, n * w);
    } else if (f == "b") {
      body.add_owned(shifted_bits(a.buffers[1], off, n));
    } else if (f == "u" || f == "z") {
      auto* o = static_cast<const int32_t*>(a.buffers[1]) + off;
      // A batch may start inside a larger array, so offsets are shifted to start at 0 and only the
      // bytes in use are written: 10, 13, 17 become 0, 3, 7, with 7 bytes taken from position 10.
      std::string rebased(static_cast<size_t>(n + 1) * 4, '\0');
      for (int64_t i = 0; i <= n; ++i) {
        int32_t v = o[i] - o[0];
        std::memcpy(rebased.data() + i * 4, &v, 4);
      }
      body.add_owned(std::move(rebased));
      body.add(static_cast<const char*>(a.buffers[2]) + o[0], static_cast<size_t>(o[n] - o[0]));
    } else if (f == "U" || f == "Z") {
      auto* o = static_cast<const int64_t*>(a.buffers[1]) + off;
      std::string rebased(static_cast<size_t>(n + 1) * 8, '\0');
      for (int64_t i = 0; i <= n; ++i) {
        int64_t v = o[i] - o[0];
        std::memcpy(rebased.data() + i * 8, &v, 8);
      }
      body.add_owned(std::move(rebased));
      body.add(static_cast<const char*>(a.buffers[2]) + o[0], static_cast<size_t>(o[n] - o[0]));
    } else {
      throw base::ValueError("cannot write a column of Arrow format '" + f + "' to an IPC file");
    }
  }
}

struct Placed {
  uint64_t offset;      // where the message starts
  int32_t meta_length;  // prefix + metadata + padding
  int64_t body_length;
};

Placed write_message(Sink& out, FlatBufferBuilder& b, const Body* body) {
  Placed p{out.pos(), 0, body ? static_cast<int64_t>(body->size) : 0};
  size_t fb_size = b.GetSize();
  // Padded so that prefix and metadata together are a multiple of 8: 100 bytes of metadata give
  // 104 here, with 4 zeros added. The prefix stores 104, while meta_length also counts the 8
  // prefix bytes and is 112.
  size_t meta = pad8(8 + fb_size) - 8;
  uint32_t cont = CONTINUATION;
  int32_t len = static_cast<int32_t>(meta);
  out.write(&cont, 4);
  out.write(&len, 4);
  out.write(b.GetBufferPointer(), fb_size);
  out.zeros(meta - fb_size);
  p.meta_length = static_cast<int32_t>(8 + meta);
  if (body)
    for (const auto& [ptr, n] : body->pieces) {
      out.write(ptr, n);
      out.zeros(pad8(n) - n);
    }
  return p;
}

// Schema and batches; returns where each batch message lies.
std::vector<Placed> write_messages(Sink& out, const Table& t) {
  {
    FlatBufferBuilder b;
    auto schema = build_schema(b, t);
    b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::Schema, schema.Union(), 0));
    write_message(out, b, nullptr);
  }
  std::vector<Placed> placed;
  for (const RecordBatch& batch : t.batches()) {
    Body body;
    build_body(batch, body);
    FlatBufferBuilder b;
    auto rb = fb::CreateRecordBatch(b, batch.num_rows(), b.CreateVectorOfStructs(body.nodes),
                                    b.CreateVectorOfStructs(body.buffers));
    b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, rb.Union(),
                               static_cast<int64_t>(body.size)));
    placed.push_back(write_message(out, b, &body));
  }
  uint32_t eos[2] = {CONTINUATION, 0};
  out.write(eos, 8);
  return placed;
}

}  // namespace

void write_ipc_stream(const Table& table, std::FILE* out) {
  Sink sink(out);
  write_messages(sink, table);
}

void write_ipc_file(const Table& table, std::FILE* out) {
  Sink sink(out);
  // The 6-byte magic is padded to 8, so the first message is aligned.
  sink.write("ARROW1\0\0", 8);
  std::vector<Placed> placed = write_messages(sink, table);
  FlatBufferBuilder b;
  // Offsets belong to the builder that made them, so the footer needs its own copy of the schema.
  auto schema = build_schema(b, table);
  std::vector<fb::Block> blocks;
  for (const Placed& p : placed) blocks.emplace_back(static_cast<int64_t>(p.offset), p.meta_length, p.body_length);
  auto footer = fb::CreateFooter(b, fb::MetadataVersion::V5, schema, b.CreateVectorOfStructs(std::vector<fb::Block>{}),
                                 b.CreateVectorOfStructs(blocks));
  b.Finish(footer);
  sink.write(b.GetBufferPointer(), b.GetSize());
  // The length follows the footer so that a reader can start at the end: the last 10 bytes are
  // length and magic.
  int32_t len = static_cast<int32_t>(b.GetSize());
  sink.write(&len, 4);
  sink.write("ARROW1", 6);
}

}  // namespace kz9_bridges
