/*
 * Writes and reads the component file: the magic, a component count, then for each component its
 * name length, name, compressed length, xz payload and raw length. The writer validates everything
 * first and sends the same pieces to either a temporary file or a memory buffer. The reader walks
 * the bytes with one position that its helpers advance, so its calls must follow the writer's
 * field order exactly.
 */
#include "core/fields/component_file.h"

#include <cstdint>
#include <cstdio>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace base {
namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFu;

// Takes 64 bits so that an oversized value is refused here; append_u32 would silently keep just
// the low 32 bits.
void check_u32(uint64_t v, const std::string& what) {
  if (v > kU32Max) throw base::FieldError(what + " " + std::to_string(v) + " does not fit a 32-bit field");
}

void append_u32(Bytes& out, uint64_t v) {
  // Lowest byte first on every host: 300 is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads a 32-bit field at `pos`; fewer than 4 bytes left is a FieldError.
uint32_t read_u32(BytesView data, size_t& pos, const char* what) {
  // Relies on `pos` never passing the end, since the unsigned subtraction would wrap; both helpers
  // keep to that.
  if (data.size() - pos < 4) throw base::FieldError(std::string("file ends inside the ") + what + " field");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(base::byte_at(data, pos + i)) << (8 * i);
  pos += 4;
  return v;
}

// `n` bytes at `pos`, or what is left of the file.
BytesView read_bytes(BytesView data, size_t& pos, uint64_t n) {
  // A short result is no error here. If 100 bytes are declared and 40 remain, the 40 are returned
  // and the next read_u32 raises the FieldError.
  size_t take = n < data.size() - pos ? static_cast<size_t>(n) : data.size() - pos;
  BytesView v = data.substr(pos, take);
  pos += take;
  return v;
}

}  // namespace

void write_kz9_file(const std::string& output_path, const std::vector<Component>& components) {
  // Check every field before the first byte is written.
  check_u32(components.size(), "component count");
  for (const auto& c : components) {
    // write_all dereferences `compressed` unchecked, so it must be set for every component.
    if (!c.compressed)
      throw base::ValueError("component " + base::text_literal(c.name) + " was never compressed");
    // The reader decodes names strictly and would refuse such a file.
    if (!base::is_valid_utf8(c.name))
      throw base::UnicodeEncodeError("component name is not valid UTF-8: " + base::bytes_literal(c.name));
    check_u32(c.name.size(), "name length");
    check_u32(c.comp_size(), "compressed length");
    check_u32(c.raw_size(), "raw length");
  }
  auto write_all = [&](auto&& sink) {
    Bytes head(MAGIC);
    append_u32(head, components.size());
    sink(head);
    for (const auto& c : components) {
      Bytes fields;
      append_u32(fields, c.name.size());
      fields += c.name;
      append_u32(fields, c.comp_size());
      sink(fields);
      sink(*c.compressed);
      fields.clear();
      append_u32(fields, c.raw_size());
      sink(fields);
    }
  };
  if (base::is_regular_target(output_path)) {
    // If a write throws, commit() is not reached.
    base::TempFile tmp(base::dir_name(output_path), ".tmp", output_path);
    write_all([&](BytesView b) { tmp.write(b); });
    tmp.close();
    tmp.commit(output_path);
  } else {
    Bytes all;
    write_all([&](BytesView b) { all += b; });
    base::write_file(output_path, all);
  }
}

std::vector<std::pair<std::string, Bytes>> read_kz9_file(const std::string& input_path) {
  // The views taken below point into `data`, which must outlive them.
  const Bytes data = base::read_file(input_path);
  BytesView view(data);
  size_t pos = 0;
  // A file shorter than the magic gives a shorter view, so it fails as a bad magic.
  BytesView magic = read_bytes(view, pos, MAGIC.size());
  if (magic != MAGIC) throw base::AssertionError("Bad magic: " + base::bytes_literal(magic));
  uint32_t count = read_u32(view, pos, "component count");
  std::vector<std::pair<std::string, Bytes>> out;
  // `count` reserves no memory, so an inflated value simply runs into the end of the file.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t name_len = read_u32(view, pos, "name length");
    BytesView name = read_bytes(view, pos, name_len);
    base::decode_utf8_strict(name);  // raises UnicodeDecodeError
    uint32_t comp_len = read_u32(view, pos, "compressed length");
    BytesView payload = read_bytes(view, pos, comp_len);
    uint32_t raw_len = read_u32(view, pos, "raw length");
    // The declared raw length bounds the output: anything longer is a
    // size mismatch anyway, so a small payload cannot claim more memory.
    Bytes raw = decompress_streams(payload, raw_len);
    // With 100 bytes declared and 5,000 produced, `raw` holds 101, so the mismatch still shows.
    if (raw.size() != raw_len) throw base::AssertionError(std::string(name) + ": size mismatch");
    out.emplace_back(std::string(name), std::move(raw));
  }
  return out;
}

}  // namespace base
