#include "container/fuzz/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "codecs/arriving_check.h"
#include "container/backends.h"
#include "container/decompress.h"
#include "container/framing.h"
#include "container/integrity.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/stream_directory.h"
#include "core/byte_source.h"
#include "core/errors.h"
#include "core/resources.h"

namespace kz9_fuzz {

void configure_limits() {
  kz9::set_backend_decode_ceiling(uint64_t{64} << 20);
  kz9::set_xz_decoder_memlimit(uint64_t{256} << 20);
  // Line codecs can expand a few template bytes into much output; keep
  // their ceilings as low as the backends' so a fuzz run stays in memory.
  base::set_decode_ceiling(base::DecodeBound::kLogOutput, uint64_t{64} << 20);
  base::set_decode_ceiling(base::DecodeBound::kVcfOutput, uint64_t{64} << 20);
}

namespace {

// The bytes, or the error's kind and text.
std::string outcome(const std::function<void(base::Bytes&)>& decode) {
  base::Bytes out;
  try {
    decode(out);
  } catch (const base::Error& e) {
    // KZ9Error for a malformed container, varint and UTF-8 value errors,
    // and whatever error kind a codec's decode raises: all clean refusals.
    return std::string("error ") + e.kind() + ": " + e.what();
  }
  return "bytes " + out;
}

[[noreturn]] void paths_differ(const std::string& what) {
  std::fprintf(stderr, "decode paths differ: %s\n", what.substr(0, 300).c_str());
  std::abort();
}

}  // namespace

void decompress_one(base::BytesView data) {
  // Whole, and piece by piece as decompress takes it: the same outcome.
  const std::string whole = outcome([&](base::Bytes& out) { out = kz9::decompress_bytes(data); });
  const std::string pieces = outcome([&](base::Bytes& out) {
    kz9::decompress_into(data, [&out](base::BytesView piece) { out.append(piece); });
  });
  if (pieces != whole) paths_differ(whole + " / " + pieces);
  // The framing check every command asks first reads the same bytes: a
  // verdict or a clean refusal, never a crash.
  // The check from an archive's ends skips only walks: it never refuses
  // what the full check passes.
  const base::MemorySource source(data);
  bool sound = true;
  try {
    kz9::check_framing(source);
  } catch (const base::Error&) {
    sound = false;
  }
  try {
    kz9::check_framing_ends(source);
  } catch (const base::Error& e) {
    if (sound) paths_differ(std::string("the ends refuse a sound archive: ") + e.what());
  }
  // A whole-file container's streams, decoded again with each stream the
  // codec takes as it arrives handed over in pieces.
  if (data.size() < 5 || !kz9::is_whole_magic(data.substr(0, 4))) return;
  auto domain = kz9::ID_DOMAIN.find(base::byte_at(data, 4));
  if (domain == kz9::ID_DOMAIN.end()) return;
  base::StreamSet streams;
  try {
    streams = kz9::unpack(kz9::_split_integrity(data).core, 5, kz9::is_checked_magic(data.substr(0, 4)));
  } catch (const base::Error&) {
    return;
  }
  const std::string differs =
      kz9::arriving_disagreement([&] { return kz9::make_codec(domain->second); }, streams);
  if (!differs.empty()) paths_differ(differs);
}

void unpack_one(base::BytesView data) {
  // Both forms: the checked one and the one written before it.
  for (bool checked : {true, false}) {
    try {
      (void)kz9::unpack(data, 0, checked);
    } catch (const base::ValueError&) {
      // KZ9Error, the varint reader's errors, a name that is not UTF-8.
    } catch (const base::Error& e) {
      std::fprintf(stderr, "unpack raised %s: %s\n", e.kind(), e.what());
      std::abort();
    }
  }
}

namespace {

struct Outcome {
  std::string error;  // kind and text; empty when the directory was read
  kz9::StreamDirectory dir;
};

Outcome read_with(const base::ByteSource& source, const kz9::DirectoryRules& rules) {
  Outcome o;
  try {
    o.dir = kz9::read_stream_directory(source, 0, rules);
  } catch (const base::ValueError& e) {
    o.error = std::string(e.kind()) + ": " + e.what();
  } catch (const base::Error& e) {
    std::fprintf(stderr, "the directory reader raised %s: %s\n", e.kind(), e.what());
    std::abort();
  }
  return o;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "stream directory readers differ: %s\n", what);
  std::abort();
}

}  // namespace

void stream_directory_one(base::BytesView data) {
  // Both forms: the checked one and the one written before it.
  for (bool checked : {true, false}) {
    kz9::DirectoryRules rules;
    rules.checked = checked;
    const base::MemorySource memory(data);
    const Outcome direct = read_with(memory, rules);
    // A window a few bytes wide makes nearly every read cross its end.
    const base::WindowedSource narrow(memory, 1 + data.size() % 7);
    const Outcome windowed = read_with(narrow, rules);
    if (direct.error != windowed.error) differ("errors");
    if (direct.error.empty()) {
      if (direct.dir.end != windowed.dir.end) differ("ends");
      if (!(direct.dir.streams.entries() == windowed.dir.streams.entries())) differ("streams");
      if (direct.dir.end > data.size()) differ("end past the input");
    }
    kz9::DirectoryRules located = rules;
    located.located = "blocks";
    const Outcome skipped = read_with(narrow, located);
    if (direct.error.empty() && skipped.error.empty())
      for (const auto& [name, body] : skipped.dir.streams.entries())
        if (direct.dir.streams.at(name) != body && name != "blocks") differ("a stream read past the located one");
  }
}

}  // namespace kz9_fuzz
