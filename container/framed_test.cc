/*
 * Assembles framed ssh containers from single frames and checks the writers' exact bytes, then the
 * reader on intact and damaged input. The helper framed alternates structured and raw frames, so
 * one container takes both branches of the reader. Intact files go through decompress,
 * decompress_bytes and decompress_into, which must agree, and decompress_stream is also called
 * directly with its trailer already removed. The last test drives OutputSink alone, watching how
 * output for a pipe is held back until the commit.
 */
#include "container/framed.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "container/backends.h"
#include "container/decompress.h"
#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/test_support.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/sha256.h"

namespace kz9 {
namespace {

using kz9_test::captured_stdout;
using kz9_test::raised;
using namespace std::string_literals;

// Chunks 0 and 2 become structured frames and chunk 1 a raw one. The last chunk lacks a final
// newline and the middle one holds an empty line, both of which must survive.
const std::vector<Bytes> kChunks = {
    "Dec 14 05:32:07 gate sshd[4121]: Accepted publickey for alice from 10.0.0.5 port 50122 ssh2\n"
    "Dec 14 05:32:09 gate sshd[4121]: pam_unix(sshd:session): session opened for user alice\n",
    "odd line\n\n",
    "Dec 14 05:33:10 gate sshd[4200]: Connection closed by 10.0.0.9 port 4711 [preauth]",
};

// Kept apart from structured because one test needs the size of the packed set alone to locate the
// kind byte in front of it.
Bytes packed_chunk(const Bytes& chunk) {
  CodecPtr codec = make_codec("ssh");
  auto split = base::split_lines(chunk);
  return pack(codec->encode_lines(split.lines, split.trailing_nl).streams, 6).blob;
}

Bytes structured(const Bytes& chunk) { return structured_frame(packed_chunk(chunk)); }

// A framed ssh container of `chunks`: even chunks structured, odd ones raw.
Bytes framed(const std::vector<Bytes>& chunks, bool trailer = true, uint64_t chunk_lines = 500000) {
  Bytes out = framed_header(CODEC_ID.at("ssh"), chunk_lines);
  Bytes all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    out += i % 2 ? raw_frame(B_XZ, _backend_compress(chunks[i], B_XZ, 6)) : structured(chunks[i]);
    all += chunks[i];
  }
  // The digest runs over the chunks' original bytes joined in order, not over the frames; for no
  // chunks it is the digest of the empty string.
  if (trailer) out += integrity_trailer(base::sha256(all));
  return out;
}

Bytes joined(const std::vector<Bytes>& chunks) {
  Bytes all;
  for (const auto& c : chunks) all += c;
  return all;
}

TEST(FramedWriter, GoldenBytes) {
  // The varint stores 7 bits per byte, lowest first, with the top bit set on all but the last:
  // 500000 = 32 + 66 * 128 + 30 * 16384, hence a0 c2 1e.
  EXPECT_EQ(framed_header(3, 500000), "KZ9\x05\x03\xa0\xc2\x1e"s);
  EXPECT_EQ(framed_header(0, 0), "KZ9\x05\x00\x00"s);
  EXPECT_EQ(structured_frame("\x00"s), "\x02\x00\x00"s);
  // The length 5 counts the kind byte, the backend byte and "abc". The literal is split because
  // "\x02abc" would be read as one long hex escape.
  EXPECT_EQ(raw_frame(B_STORED, "abc"), "\x05\x01\x02" "abc"s);
  // 200 bytes of payload plus 2 make 202 = 74 + 1 * 128, the first length here to need two bytes:
  // ca 01.
  EXPECT_EQ(raw_frame(B_ZSTD, Bytes(200, 'z')), "\xca\x01\x01\x01"s + Bytes(200, 'z'));
  // The container of an empty input: header and trailer, 44 bytes.
  EXPECT_EQ(framed({}).size(), 44u);
}

class Framed : public ::testing::Test {
 protected:
  std::string path(const std::string& n) const { return dir_.path() + "/" + n; }
  std::string put(const std::string& n, const Bytes& data) {
    base::write_file(path(n), data);
    return path(n);
  }
  // Names that begin with a dot, "." and ".." among them, are not counted.
  size_t entry_count() const {
    size_t n = 0;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
  }
  base::TempDir dir_;
};

TEST_F(Framed, DecodesThroughDecompress) {
  const std::string verified = "  integrity: SHA-256 verified (decode == original)\n";
  Bytes kind2 = framed_header(0, 7) + structured(kChunks[0]);
  // Nothing follows the packed set yet, so stepping back over it and one byte more lands on the
  // kind byte. The trailer has to be added after this patch.
  kind2[kind2.size() - packed_chunk(kChunks[0]).size() - 1] = 0x02;  // kind byte 0x02 reads as structured
  struct Case {
    const char* what;
    Bytes file;
    Bytes original;
    bool has_trailer;
  };
  // The last row is the shortest raw frame the reader accepts: length 2, a kind byte and a backend
  // byte with no payload.
  const Case cases[] = {
      {"mixed frames", framed(kChunks), joined(kChunks), true},
      {"empty input", framed({}), "", true},
      {"any chunk size in the header", framed(kChunks, true, uint64_t{1} << 60), joined(kChunks), true},
      {"kind byte 0x02", kind2 + integrity_trailer(base::sha256(kChunks[0])), kChunks[0], true},
      {"stored raw frame with empty payload", framed_header(0, 1) + raw_frame(B_STORED, "") + integrity_trailer(base::sha256("")),
       "", true},
  };
  for (const Case& c : cases) {
    const std::string in = put("in.kz9", c.file);
    const std::string out = path("out");
    std::string printed = captured_stdout([&] { decompress(in, out); });
    // Unlike the whole-file report, the framed one gives no byte count.
    EXPECT_EQ(printed, "[ssh/stream] decompressed -> " + out + "\n" + (c.has_trailer ? verified : "")) << c.what;
    EXPECT_EQ(base::read_file(out), c.original) << c.what;
    EXPECT_EQ(decompress_bytes(c.file), c.original) << c.what;
    // Handed on a frame at a time, never joined first.
    Bytes handed;
    size_t pieces = 0;
    decompress_into(c.file, [&](BytesView piece) {
      handed.append(piece);
      ++pieces;
    });
    EXPECT_EQ(handed, c.original) << c.what;
    if (std::string(c.what) == "mixed frames") {
      // One call per frame shows that the chunks were not joined before being handed over.
      EXPECT_EQ(pieces, kChunks.size());
    }
    ::unlink(out.c_str());
    EXPECT_EQ(entry_count(), 1u) << c.what;
  }
}

TEST_F(Framed, FailuresLeaveNothingBehind) {
  const Bytes header = framed_header(0, 10);
  Bytes bad_digest = framed(kChunks);
  // Inside the 32-byte digest, which ends 4 bytes before the end of the file, so every frame still
  // decodes.
  bad_digest[bad_digest.size() - 20] ^= 1;
  Bytes last_corrupt = framed(kChunks, false);
  last_corrupt.back() ^= 0x40;  // inside the last structured frame's stream set
  // Two chunks only, so that the file ends in the raw frame.
  Bytes raw_corrupt = framed({kChunks[0], kChunks[1]}, false);
  raw_corrupt[raw_corrupt.size() - 3] ^= 0x40;  // inside the raw frame's xz payload
  struct Case {
    const char* what;
    Bytes file;
    const char* kind;  // "*": whatever the codec or unpack raises
    const char* text;
  };
  // Frames are read only in a file that ends in its trailer; the faults
  // below come before its digest is compared.
  const Bytes t = integrity_trailer(base::sha256(""));
  // A record starts with its length: "\x03\x01\x02" promises 3 bytes where 2 remain. Nine 0x80
  // bytes and a 0x02 encode 2 << 63 = 2^64, which must be refused before the length is narrowed to
  // size_t. The lone "\x80" counts as a cut varint only because the trailer is taken off before
  // frames are read.
  const Case cases[] = {
      // A framed file always ends in its trailer: without it the file is
      // cut, unless the trailer is there with other bytes after it.
      {"no trailer", framed(kChunks, false), "KZ9Error", "it ends before its integrity trailer"},
      {"cut at a frame boundary", framed({kChunks[0]}, false), "KZ9Error", "it ends before its integrity trailer"},
      {"trailer cut by a byte", framed(kChunks).substr(0, framed(kChunks).size() - 1), "KZ9Error",
       "it ends before its integrity trailer"},
      {"a byte after the trailer", framed(kChunks) + "\x00"s, "KZ9Error", "trailing bytes after the container"},
      {"frame length 0", header + "\x00"s + t, "KZ9Error", "frame length out of range"},
      {"frame length one past the end", header + "\x03\x01\x02"s + t, "KZ9Error", "frame length out of range"},
      {"frame length of 2^64", header + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02"s + t, "KZ9Error",
       "frame length out of range"},
      {"frame length cut", framed({kChunks[0]}, false) + "\x80"s + t, "KZ9Error", "truncated varint"},
      {"raw frame of one byte", header + "\x01\x01"s + t, "KZ9Error", "frame 1: truncated raw frame"},
      {"raw frame not xz", header + "\x04\x01\x00zz"s + t, "KZ9Error", "frame 1's payload is not xz data"},
      {"raw frame cut xz", raw_corrupt + t, "KZ9Error", "corrupt backend stream (LZMAError)"},
      {"structured frame cut", header + "\x02\x00\x01"s + t, "KZ9Error", "frame 1: truncated stream header"},
      {"last frame corrupt", last_corrupt + t, "*", ""},
      {"digest mismatch", bad_digest, "KZ9Error",
       "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded"},
  };
  const Bytes precious = "keep me";
  for (const Case& c : cases) {
    const std::string in = put("in.kz9", c.file);
    // Building this list also rewrites the existing file, so each case starts from intact
    // contents.
    for (const std::string& out : {path("fresh"), put("existing", precious)}) {
      testing::internal::CaptureStdout();
      auto r = raised([&] { decompress(in, out); });
      testing::internal::GetCapturedStdout();
      if (std::string(c.kind) == "*") {
        EXPECT_NE(r.kind, "") << c.what;
      } else {
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
      }
    }
    EXPECT_FALSE(base::path_exists(path("fresh"))) << c.what;
    EXPECT_EQ(base::read_file(path("existing")), precious) << c.what;
    // The input and the existing file, nothing else.
    EXPECT_EQ(entry_count(), 2u) << c.what << ": a temporary file was left";
    EXPECT_NE(raised([&] { decompress_bytes(c.file); }).kind, "") << c.what;
    // The sink drops its pieces; only the error matters here.
    const auto into = raised([&] { decompress_into(c.file, [](BytesView) {}); });
    EXPECT_NE(into.kind, "") << c.what;
    if (std::string(c.what) == "digest mismatch") {
      EXPECT_EQ(into.text, c.text);
    }
  }
}

TEST_F(Framed, ReaderCalledDirectly) {
  // Id 5 is accepted, then the chunk size is read at offset 5, the end of the blob. The header is
  // parsed before the sink is created, so no output appears.
  EXPECT_EQ(raised([&] { decompress_stream(Bytes(MAGIC_STREAM) + "\x05"s, path("o")); }).text, "truncated varint");
  EXPECT_EQ(raised([&] { decompress_stream("KZ9"s, path("o")); }).kind, "KZ9Error");
  EXPECT_FALSE(base::path_exists(path("o")));
  Bytes body = framed(kChunks, false);
  // The body carries no trailer, so the expected digest is passed in; without it the verified line
  // would not be printed.
  std::string printed = captured_stdout([&] { decompress_stream(body, path("o"), base::sha256(joined(kChunks))); });
  EXPECT_EQ(base::read_file(path("o")), joined(kChunks));
  EXPECT_EQ(printed, "[ssh/stream] decompressed -> " + path("o") +
                         "\n  integrity: SHA-256 verified (decode == original)\n");
  EXPECT_EQ(decode_framed(body), joined(kChunks));
}


// Output for a pipe waits for its digest check: its first bytes in memory,
// only what follows them in a temporary file (held 8 cuts a piece in two),
// which the commit copies out after them and an abandoned sink removes.
TEST(OutputSink, LargeOutputForAPipeWaitsInATemporaryFile) {
  base::TempDir dir;
  const std::string spill_dir = dir.path() + "/tmp";
  std::filesystem::create_directory(spill_dir);
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards saved only tells
  // whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", spill_dir.c_str(), 1);
  // The files waiting in the temporary folder (they live in a folder of
  // this process's own there).
  auto waiting_files = [&] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(spill_dir))
      if (e.is_regular_file()) files.push_back(e.path());
    return files;
  };
  auto spilled = [&] { return static_cast<long>(waiting_files().size()); };
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Bytes> pieces = {"abc", "defghij", "", "klm", Bytes(3 << 20, 'x')};
  // The pieces total 13 + 3145728 = 3145741 bytes. Holding 0 spills them all, holding 8 keeps
  // "abcdefgh" and spills 3145733, and holding 1 << 30 spills nothing.
  for (size_t held : {size_t{0}, size_t{8}, size_t{1} << 30}) {
    Bytes seen;
    // The reader needs its own thread: opening a pipe blocks until the other end opens, and 3 MiB
    // is more than a pipe normally buffers.
    std::thread reader([&] { seen = base::read_file(fifo); });
    {
      OutputSink sink(fifo, held);
      Bytes all;
      for (const Bytes& p : pieces) {
        sink.write(p);
        all += p;
      }
      EXPECT_EQ(spilled(), held < all.size() ? 1 : 0) << held;
      if (held < all.size()) {
        // The count above is a non-fatal check, so front() must be guarded against an empty list.
        const auto waiting = waiting_files();
        if (!waiting.empty()) {
          EXPECT_EQ(std::filesystem::file_size(waiting.front()), all.size() - held) << held;
        }
      }
      sink.commit();
      // The join must come before seen is read, as the thread writes to it until then.
      reader.join();
      EXPECT_EQ(seen, all) << held;
    }
    EXPECT_EQ(spilled(), 0) << held;
  }
  {
    OutputSink abandoned(fifo, 4);  // never committed: the pipe is never opened
    // 20 bytes with 4 held, so 16 go to the temporary file.
    abandoned.write("more than four bytes");
    EXPECT_EQ(spilled(), 1);
  }
  EXPECT_EQ(spilled(), 0);
  // The environment belongs to the whole process, so a variable that was unset must become unset
  // again, not empty.
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kz9
