#include "container/decode_into.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "container/backends.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/test_support.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using kz9_test::raised;
using kz9_test::Raised;
using namespace std::string_literals;

// Sets KZ9_ENCODE_WORKERS for the scope.
struct ScopedWorkers {
  explicit ScopedWorkers(const char* n) { ::setenv("KZ9_ENCODE_WORKERS", n, 1); }
  ~ScopedWorkers() { ::unsetenv("KZ9_ENCODE_WORKERS"); }
};

// Numbers that do not repeat, so the variable streams stay large once
// compressed (a stream too small is not decoded on a thread of its own).
struct Numbers {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

Bytes app_log(size_t lines) {
  Numbers r;
  Bytes t;
  for (size_t i = 0; i < lines; ++i) {
    t += "2026-03-03T10:" + std::to_string(10 + i % 50) + ":00Z INFO [worker-" + std::to_string(r.next() % 16) +
         "] request id=" + std::to_string(r.next() % 100000000) + " took=" + std::to_string(r.next() % 900) + "ms\n";
    if (i % 97 == 0) t += "a line holding a mark \x01\0 byte and nothing else\n"s;
  }
  return t;
}

Bytes ssh_log(size_t lines) {
  Numbers r;
  Bytes t;
  for (size_t i = 0; i < lines; ++i) {
    t += "Mar  3 06:" + std::to_string(10 + i % 50) + ":07 gw01 sshd[" + std::to_string(31000 + i) +
         "]: Failed password for root from 10." + std::to_string(r.next() % 256) + "." +
         std::to_string(r.next() % 256) + ".7 port " + std::to_string(1024 + r.next() % 60000) + " ssh2\n";
    if (i % 101 == 0) t += "not a syslog line\n";
  }
  t.pop_back();  // no final newline
  return t;
}

// How container_of writes its stream set.
enum class Form {
  kChecked,    // as written now: every checksum that of the bytes written
  kUnchecked,  // as containers were written before they carried checksums
};

// A whole-file container of `streams` with the given bodies (compressed
// at preset 6 unless `bodies` holds the bytes to write). In the checked
// form, a stream named in `damaged_after_sum` carries the checksum of its
// intact body, so its written body is damage the checksum must catch;
// the others carry the checksum of the bytes written, so their damage
// reaches the decoder.
Bytes container_of(const std::string& domain, const StreamSet& streams, const std::map<std::string, Bytes>& bodies,
                   const Bytes& original, Form form = Form::kChecked,
                   const std::vector<std::string>& damaged_after_sum = {}) {
  const bool checked = form == Form::kChecked;
  Bytes blob = Bytes(checked ? MAGIC : MAGIC_UNCHECKED) + static_cast<char>(CODEC_ID.at(domain));
  if (checked) {
    blob += stream_count_head(streams.size());
  } else {
    base::append_varint(blob, streams.size());
  }
  for (const auto& [name, data] : streams) {
    auto it = bodies.find(name);
    const Bytes body = it != bodies.end() ? it->second : _backend_compress(data, B_XZ, 6);
    if (checked) {
      const bool after_sum =
          std::find(damaged_after_sum.begin(), damaged_after_sum.end(), name) != damaged_after_sum.end();
      const Bytes summed = after_sum ? _backend_compress(data, B_XZ, 6) : body;
      // The head holds the summed body's length: only damage that keeps
      // the length keeps the head valid.
      EXPECT_EQ(body.size(), summed.size()) << name;
      blob += record_head(name, B_XZ, summed);
    } else {
      base::append_varint(blob, name.size());
      blob += name;
      blob += static_cast<char>(B_XZ);
      base::append_varint(blob, body.size());
    }
    blob += body;
  }
  return _append_integrity(blob, original);
}

struct Sample {
  std::string domain;
  std::string dominant;  // the stream decoded beside the rendering
  Bytes original;
  StreamSet streams;
};

Sample sample(const std::string& domain) {
  Sample s{domain, domain == "log" ? "vars" : "rawmsgs", domain == "log" ? app_log(30000) : ssh_log(20000), {}};
  const base::SplitLines split = base::split_lines(s.original);
  s.streams = make_codec(domain)->encode_lines(split.lines, split.trailing_nl).streams;
  return s;
}

// A DICOM file's streams built by hand: 256 x 512 16-bit samples that do
// not compress (so the largest stream is decoded beside the rendering).
// With `frames` 1 they are one frame stored as byte planes (all high
// bytes, then all low bytes) in "pix"; with more, the first of `frames`
// frames is, and the others lie in the meta record's pad, which is then
// the largest stream. `pix_cut` bytes are cut from the end of the planes,
// then `pix_suffix` is appended.
Sample dicom_sample(uint64_t frames = 1, const Bytes& pix_suffix = "", size_t pix_cut = 0) {
  Numbers r;
  Bytes samples(2 * 256 * 512, '\0');
  for (char& c : samples) c = static_cast<char>(r.next());
  const uint64_t rows = 256 / frames;
  const Bytes region = samples.substr(0, 2 * rows * 512), pad = samples.substr(region.size());
  Bytes high, low;
  for (size_t i = 0; i < region.size(); i += 2) {
    low += region[i];
    high += region[i + 1];
  }
  Sample s{"dicom", frames == 1 ? "pix" : "meta", "PREAMBLE" + samples + "SUFFIX", {}};
  Bytes meta{'\x01', '\x03', '\0'};
  for (uint64_t v : {rows, uint64_t{512}, uint64_t{1}, uint64_t{16}, static_cast<uint64_t>(pad.size())})
    base::append_varint(meta, v);
  Bytes pix = high + low;
  pix.resize(pix.size() - pix_cut);
  s.streams.set("meta", meta + pad);
  s.streams.set("pre", "PREAMBLE");
  s.streams.set("suf", "SUFFIX");
  s.streams.set("pix", pix + pix_suffix);
  return s;
}

// decompress_into's bytes, or its error; `pieces` counts the pieces.
std::pair<Bytes, Raised> piecewise(const Bytes& file, size_t* pieces_out = nullptr) {
  Bytes out;
  size_t pieces = 0;
  Raised r = raised([&] {
    decompress_into(file, [&](BytesView piece) {
      out.append(piece);
      ++pieces;
    });
  });
  if (!r.kind.empty()) out.clear();
  if (pieces_out) *pieces_out = pieces;
  return {out, r};
}

class DecodeInto : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  size_t entries() const {
    size_t n = 0;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(d);
    return n;
  }
  // The outcome of the decompress command on `file`: the printed lines and
  // the bytes written, or the error (and then nothing may be left).
  std::pair<std::string, Raised> command(const Bytes& file, Bytes* written) {
    const std::string in = path("in.kz9"), out = path("out");
    base::write_file(in, file);
    std::string printed;
    Raised r = raised([&] { printed = kz9_test::captured_stdout([&] { decompress(in, out); }); });
    if (r.kind.empty()) {
      *written = base::read_file(out);
      ::unlink(out.c_str());
    } else {
      EXPECT_EQ(entries(), 1u) << "a failed decompress leaves nothing beside its input: " << r.text;
    }
    ::unlink(in.c_str());
    return {printed, r};
  }
  base::TempDir dir_;
};

TEST_F(DecodeInto, OneAndManyThreadsGiveTheSameBytesAndLines) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const char* domain : {"log", "ssh"}) {
    Sample s = sample(domain);
    files.emplace_back(domain, container_of(domain, s.streams, {}, s.original));
  }
  const Bytes raw_text = app_log(20000);
  for (int backend : {B_XZ, B_ZSTD}) {
    Bytes blob = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(backend) +
                 _backend_compress(raw_text, backend, 6);
    files.emplace_back("raw " + std::to_string(backend), _append_integrity(blob, raw_text));
  }
  for (const auto& [what, file] : files) {
    const Bytes want = decompress_bytes(file);
    std::string first_lines;
    for (const char* workers : {"1", "2", "8"}) {
      ScopedWorkers w(workers);
      size_t pieces = 0;
      auto [bytes, r] = piecewise(file, &pieces);
      EXPECT_EQ(r.text, "") << what << ", workers " << workers;
      EXPECT_TRUE(bytes == want) << what << ", workers " << workers;
      // The output is handed on as it is made, not at the end in one piece.
      EXPECT_GT(pieces, 1u) << what << ", workers " << workers;
      Bytes written;
      auto [printed, rc] = command(file, &written);
      EXPECT_EQ(rc.text, "") << what;
      EXPECT_TRUE(written == want) << what << ", workers " << workers;
      if (first_lines.empty()) first_lines = printed;
      EXPECT_EQ(printed, first_lines) << what << ", workers " << workers;
    }
  }
}

// Every damage to the stream decoded beside the rendering, alone or with a
// fault elsewhere, fails as the whole decode does, whichever thread meets
// its fault first, and leaves no output.
TEST_F(DecodeInto, DamagedStreamsFailWithTheirOwnErrorAndLeaveNothing) {
  for (const char* domain : {"log", "ssh"}) {
    Sample s = sample(domain);
    const Bytes body = _backend_compress(s.streams.at(s.dominant), B_XZ, 6);
    ASSERT_GT(body.size(), size_t{32} << 10) << "the sample must be decoded beside the rendering";
    struct Case {
      std::string what;
      std::map<std::string, Bytes> bodies;
      Form form = Form::kChecked;
      std::vector<std::string> damaged_after_sum;
      std::string text = "";  // the error expected, when the case pins it
    };
    std::vector<Case> cases;
    auto add = [&](std::string what, std::map<std::string, Bytes> bodies, Form form = Form::kChecked,
                   std::vector<std::string> damaged_after_sum = {}, std::string text = "") {
      cases.push_back({std::move(what), std::move(bodies), form, std::move(damaged_after_sum), std::move(text)});
    };
    for (size_t k = 0; k < 8; ++k) {
      const size_t at = body.size() * k / 8 + 3;
      add("cut at " + std::to_string(at), {{s.dominant, body.substr(0, at)}});
      Bytes flipped = body;
      flipped[at] ^= 0x41;
      add("flipped at " + std::to_string(at), {{s.dominant, flipped}});
    }
    add("junk after the stream", {{s.dominant, body + "junk"}});
    add("cut short by 40 bytes", {{s.dominant, body.substr(0, body.size() - 40)}});
    // Faults of two streams: the first in stream order wins.
    const Bytes cut = body.substr(0, body.size() / 2);
    const Bytes junk = body + "junk";
    add("an earlier stream damaged too", {{s.dominant, junk}, {"flags", "not xz at all"}});
    add("a later stream damaged too", {{s.dominant, junk}, {"verbatim", "not xz at all"}});
    add("only a later stream damaged", {{"verbatim", "not xz at all"}});
    // The codec's own fault (more lines declared than stored) comes after
    // any stream's.
    Bytes meta = base::encode_varint(uint64_t{1} << 40) + Bytes(1, '\1');
    const Bytes bad_meta = _backend_compress(meta, B_XZ, 6);
    add("codec fault and a damaged stream", {{"meta", bad_meta}, {s.dominant, cut}});
    add("codec fault alone", {{"meta", bad_meta}});
    // The rendering stops early, by a fault or at the declared end, long
    // before the damage: the stream's error still wins.
    const Bytes late_cut = body.substr(0, body.size() * 7 / 8);
    const Bytes few_flags = _backend_compress(s.streams.at("flags").substr(0, 10), B_XZ, 6);
    add("codec fault early, stream damaged late", {{"flags", few_flags}, {s.dominant, late_cut}});
    const Bytes few_lines = _backend_compress(base::encode_varint(10) + Bytes(1, '\1'), B_XZ, 6);
    add("ten lines declared, stream damaged late", {{"meta", few_lines}, {s.dominant, late_cut}});
    // Damage after the checksum was taken: the stream's checksum error, in
    // stream order with the decoders' faults of the other streams.
    Bytes flipped = body;
    flipped[body.size() / 2] ^= 0x01;
    const std::string mismatch = "corrupt stream '" + s.dominant + "': checksum mismatch";
    add("flipped after its checksum", {{s.dominant, flipped}}, Form::kChecked, {s.dominant}, mismatch);
    add("flipped after its checksum, a later stream damaged", {{s.dominant, flipped}, {"verbatim", "not xz at all"}},
        Form::kChecked, {s.dominant}, mismatch);
    add("flipped after its checksum, an earlier stream damaged", {{s.dominant, flipped}, {"flags", "not xz at all"}},
        Form::kChecked, {s.dominant});
    add("codec fault early, flipped after its checksum", {{"flags", few_flags}, {s.dominant, flipped}}, Form::kChecked,
        {s.dominant}, mismatch);
    // A container of the unchecked form meets the same damage in its
    // decoders, in the same order.
    add("unchecked, flipped", {{s.dominant, flipped}}, Form::kUnchecked);
    add("unchecked, an earlier stream damaged too", {{s.dominant, junk}, {"flags", "not xz at all"}}, Form::kUnchecked);
    add("unchecked, codec fault early, stream damaged late", {{"flags", few_flags}, {s.dominant, late_cut}},
        Form::kUnchecked);

    for (const Case& c : cases) {
      const std::string& what = c.what;
      const Bytes file = container_of(domain, s.streams, c.bodies, s.original, c.form, c.damaged_after_sum);
      const Raised want = raised([&] { decompress_bytes(file); });
      ASSERT_NE(want.kind, "") << domain << ", " << what;
      if (!c.text.empty()) {
        EXPECT_EQ(want.text, c.text) << domain << ", " << what;
      }
      // Damage the decoders meet is not a checksum's.
      if (c.damaged_after_sum.empty()) {
        EXPECT_EQ(want.text.find("checksum mismatch"), std::string::npos) << domain << ", " << what << ": " << want.text;
      }
      for (const char* workers : {"1", "4"}) {
        ScopedWorkers w(workers);
        auto [bytes, got] = piecewise(file);
        EXPECT_EQ(got.kind + ": " + got.text, want.kind + ": " + want.text) << domain << ", " << what;
        Bytes written;
        auto [printed, rc] = command(file, &written);
        EXPECT_EQ(rc.kind + ": " + rc.text, want.kind + ": " + want.text) << domain << ", " << what;
        EXPECT_EQ(printed, "") << domain << ", " << what;
      }
    }
  }
}

TEST_F(DecodeInto, DamagedRawPayloadFailsAsTheWholeDecode) {
  const Bytes text = ssh_log(20000);
  const Bytes payload = _backend_compress(text, B_XZ, 6);
  for (size_t k = 0; k <= 8; ++k) {
    Bytes damaged = k == 8 ? payload + "x" : payload.substr(0, payload.size() * k / 8 + 1);
    if (k % 2) damaged[damaged.size() / 3] ^= 0x10;
    const Bytes file =
        _append_integrity(Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(B_XZ) + damaged, text);
    const Raised want = raised([&] { decompress_bytes(file); });
    ASSERT_NE(want.kind, "") << k;
    ScopedWorkers w("4");
    EXPECT_EQ(piecewise(file).second.text, want.text) << k;
    Bytes written;
    // The command checks the file's framing first: bytes after the xz
    // stream are said of the container, as for every form, and so is a
    // stream that the trailer cuts short.
    EXPECT_EQ(command(file, &written).second.text,
              k == 8 ? "trailing bytes after the container" : "its payload ends inside its xz stream")
        << k;
  }
  // A payload that decodes well against a digest of other bytes.
  const Bytes file = _append_integrity(
      Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(B_XZ) + payload, text + "other");
  ScopedWorkers w("4");
  EXPECT_EQ(piecewise(file).second.text, INTEGRITY_FAILED_TEXT);
  Bytes written;
  EXPECT_EQ(command(file, &written).second.text, INTEGRITY_FAILED_TEXT);
}

// The DICOM codec's largest stream taken as it arrives (the pixel stream
// of one frame, the meta record holding the frames after the first): the
// bytes of the whole decode, and on damage its error, with nothing left
// behind.
TEST_F(DecodeInto, DicomStreamsArriveAndFailAsTheWholeDecode) {
  const Sample one = dicom_sample(), many = dicom_sample(16);
  for (const Sample* s : {&one, &many}) {
    const Bytes body = _backend_compress(s->streams.at(s->dominant), B_XZ, 6);
    ASSERT_GT(body.size(), size_t{32} << 10) << s->dominant << " must be decoded beside the rendering";
    ScopedWorkers w("4");
    const Bytes file = container_of("dicom", s->streams, {}, s->original);
    size_t pieces = 0;
    auto [bytes, r] = piecewise(file, &pieces);
    EXPECT_EQ(r.text, "") << s->dominant;
    EXPECT_TRUE(bytes == s->original) << s->dominant;
    EXPECT_GT(pieces, 1u) << s->dominant;
    Bytes written;
    EXPECT_EQ(command(file, &written).second.text, "") << s->dominant;
    EXPECT_TRUE(written == s->original) << s->dominant;
    // Decoded well, but not the bytes the digest was taken of.
    const Bytes other = container_of("dicom", s->streams, {}, s->original + "x");
    EXPECT_EQ(piecewise(other).second.text, INTEGRITY_FAILED_TEXT) << s->dominant;
    EXPECT_EQ(command(other, &written).second.text, INTEGRITY_FAILED_TEXT) << s->dominant;
  }
  struct Case {
    std::string what;
    Sample sample;
    std::map<std::string, Bytes> bodies;
    std::string text;  // the error of the whole decode
  };
  const std::string mismatch = "the dicom streams do not decode: dicom: pixel size mismatch";
  const Sample longer = dicom_sample(1, "xy");
  const Bytes longer_body = _backend_compress(longer.streams.at("pix"), B_XZ, 6);
  const Bytes pix_body = _backend_compress(one.streams.at("pix"), B_XZ, 6);
  const Bytes meta_body = _backend_compress(many.streams.at("meta"), B_XZ, 6);
  auto flip = [](Bytes b) {
    b[b.size() / 2] ^= 0x41;
    return b;
  };
  const std::vector<Case> cases = {
      {"one byte short", dicom_sample(1, "", 1), {}, mismatch},
      {"a sample long", longer, {}, mismatch},
      {"a sample long, its stream cut late", longer, {{"pix", longer_body.substr(0, longer_body.size() - 40)}}, ""},
      {"cut in the high plane", one, {{"pix", pix_body.substr(0, pix_body.size() / 4)}}, ""},
      {"pixels flipped in the middle", one, {{"pix", flip(pix_body)}}, ""},
      {"meta record cut in its pad", many, {{"meta", meta_body.substr(0, meta_body.size() * 3 / 4)}}, ""},
      {"meta record flipped in its pad", many, {{"meta", flip(meta_body)}}, ""},
      {"pixels of the first frame damaged, meta arriving", many, {{"pix", "not xz"}}, ""},
  };
  for (const Case& c : cases) {
    const Bytes file = container_of("dicom", c.sample.streams, c.bodies, c.sample.original);
    const Raised want = raised([&] { decompress_bytes(file); });
    ASSERT_NE(want.kind, "") << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(want.text, c.text) << c.what;
    } else {
      EXPECT_EQ(want.text.find("dicom:"), std::string::npos) << c.what << ": the stream's own error comes first";
    }
    for (const char* workers : {"1", "4"}) {
      ScopedWorkers w(workers);
      EXPECT_EQ(piecewise(file).second.text, want.text) << c.what << ", workers " << workers;
      Bytes written;
      auto [printed, rc] = command(file, &written);
      EXPECT_EQ(rc.kind + ": " + rc.text, want.kind + ": " + want.text) << c.what << ", workers " << workers;
      EXPECT_EQ(printed, "") << c.what;
    }
  }
}

}  // namespace
}  // namespace kz9
