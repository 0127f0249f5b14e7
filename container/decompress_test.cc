/*
 * Builds containers in memory and checks what decompress and decompress_bytes make of them: the
 * recovered bytes, the printed report, the error raised and what is left in the output folder. The
 * builders whole_file and raw_container produce intact files, which the tests decode as they are
 * or first damage at chosen offsets. Tests share the Decompress fixture, where put stores an input
 * and entries lists what a run left behind. Pipes, standard output and bundles have their own
 * tests, because there the output does not land in an ordinary file.
 */
#include "container/decompress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container/backends.h"
#include "container/framed.h"
#include "container/integrity.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/test_support.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9 {
namespace {

using kz9_test::captured_stdout;
using kz9_test::raised;
using namespace std::string_literals;

// The last line has no newline, so a codec must carry that fact through to give back the same
// bytes. The third line lacks the syslog shape of the others.
const Bytes kLog =
    "Dec 14 05:32:07 gate sshd[4121]: Accepted publickey for alice from 10.0.0.5 port 50122 ssh2\n"
    "Dec 14 05:32:09 gate sshd[4121]: pam_unix(sshd:session): session opened for user alice\n"
    "not a syslog line at all\n"
    "Dec 14 05:33:10 gate sshd[4200]: Connection closed by 10.0.0.9 port 4711 [preauth]";

// Past a megabyte of output the digest and the writes run beside the
// decoder.
const Bytes kBig = [] {
  Bytes b;
  // The multiplier scatters the numbers: 0, 7919, 15838 and, at i = 13, 102947 - 100003 = 2944.
  // About 112,000 lines of some 27 bytes are needed, so the product peaks below 900 million and
  // fits an int; a limit of 8,000,000 bytes would overflow it.
  for (int i = 0; b.size() < 3000000; ++i) b += "line " + std::to_string(i * 7919 % 100003) + " of the big file\n";
  return b;
}();

// The log is shorter than 1,000 bytes, so its size needs no thousands separator in the expected
// report; kBig has to go through group_u instead.
const std::string kN = std::to_string(kLog.size());
const std::string kN1 = std::to_string(kLog.size() + 1);

// Encodes the original with the domain's codec and puts the packed streams behind the magic and
// the codec id. The trailer's digest is taken over the original, not over the container bytes.
Bytes whole_file(const std::string& domain, const Bytes& original, bool trailer = true) {
  CodecPtr codec = make_codec(domain);
  auto split = base::split_lines(original);
  StreamSet streams = codec->encode_lines(split.lines, split.trailing_nl).streams;
  Bytes blob = Bytes(MAGIC) + static_cast<char>(CODEC_ID.at(domain)) + pack(streams, 6).blob;
  return trailer ? _append_integrity(blob, original) : blob;
}

// Layout: magic at 0 to 3, RAW_ID at 4, the backend id at 5, the payload from 6, then the optional
// 36-byte trailer. Tests that patch or cut the result rely on these offsets.
Bytes raw_container(const Bytes& original, int backend = B_XZ, bool trailer = true) {
  Bytes blob = Bytes(MAGIC) + static_cast<char>(RAW_ID) + static_cast<char>(backend) +
               _backend_compress(original, backend, 6);
  return trailer ? _append_integrity(blob, original) : blob;
}

// Googletest constructs a new fixture for each test, so every test starts with its own empty
// folder.
class Decompress : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string put(const std::string& name, const Bytes& data) {
    base::write_file(path(name), data);
    return path(name);
  }
  // Lists everything but "." and "..", hidden names included, so a leftover temporary file shows
  // up whatever it is called.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    // readdir promises no order, and callers compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  base::TempDir dir_;
};

TEST_F(Decompress, MalformedContainersLeaveTheTargetUntouched) {
  Bytes mismatch = raw_container("the original");
  // The file ends in a 32-byte digest and a 4-byte magic, so size - 10 falls inside the digest.
  // The payload still decodes, and only the final comparison can fail.
  mismatch[mismatch.size() - 10] ^= 1;  // a digest byte
  Bytes big_mismatch = raw_container(kBig);
  big_mismatch[big_mismatch.size() - 10] ^= 1;
  // Codec id 0 is ssh. The stream set itself is well formed but holds nothing except "meta", so
  // unpacking succeeds and the failure has to come from the codec.
  Bytes ssh_missing_stream = Bytes(MAGIC) + '\0' + pack({{"meta", "x"}}, 6).blob;
  // Raw xz payloads of one block and of two (more than a block's worth of
  // input), damaged with their trailer kept: a byte inserted into or
  // dropped from the stream, the stream's last byte or its footer gone.
  const Bytes one_block = raw_container(kBig);
  const Bytes two_blocks = raw_container(Bytes(kBig) + kBig + kBig + kBig);
  // Guards the premise of two_blocks: if XZ_PART grew past this input, those cases would silently
  // repeat the one-block ones.
  ASSERT_GT(4 * kBig.size(), base::XZ_PART);  // cut into blocks of XZ_PART bytes
  // The middle of the file is well inside the payload, as only 6 bytes precede it and 36 follow.
  // The xz index at the end stays intact, which is how the error can state a difference of exactly
  // one byte.
  auto inserted = [](Bytes b) { return b.insert(b.size() / 2, 1, '\x07'); };
  auto dropped = [](Bytes b) { return b.erase(b.size() / 2, 1); };
  // Cuts n bytes from just before the 36-byte trailer, which stays whole. With n = 1 the last
  // payload byte goes; with n = 12 the entire xz stream footer goes.
  auto short_by = [](Bytes b, size_t n) { return b.erase(b.size() - 36 - n, n); };
  // kind is the expected error's name and text its full message; the kind "*" accepts any error
  // and leaves the text unchecked.
  struct Case {
    const char* what;
    Bytes file;
    const char* kind;
    std::string text;
  };
  // The trailer decides the wording: an overrun in a file without one means the file was cut,
  // while the same overrun before a trailer is reported as damage. Ids 12 and 255 are valid in the
  // ordinary container, as bundle and raw, but unknown in a framed one. Literals holding a zero
  // byte need the s suffix or an explicit length, or they would end at that byte.
  const Case cases[] = {
      {"empty file", "", "KZ9Error", "it is empty"},
      {"bare trailer", _append_integrity("", "x"), "KZ9Error", "not a KZ-9 file"},
      {"magic alone", Bytes(MAGIC), "KZ9Error", "it ends before its codec id"},
      {"letters", "abcdefgh", "KZ9Error", "not a KZ-9 file"},
      {"zip archive", Bytes("PK\x03\x04\x14\x00", 6), "KZ9Error", "not a KZ-9 file"},
      {"unknown version", Bytes("KZ9\x01\x00", 5), "KZ9Error", "unknown container version 1"},
      {"raw without backend byte", Bytes(MAGIC) + "\xff", "KZ9Error", "it ends before its backend id"},
      {"raw payload not xz", Bytes(MAGIC) + "\xff\x00garbage"s, "KZ9Error", "its payload is not xz data"},
      {"raw payload not zstd", Bytes(MAGIC) + "\xff\x01garbage"s, "KZ9Error", "its payload is not zstd data"},
      {"raw xz, a byte inserted", inserted(one_block), "KZ9Error", "its payload is 1 byte longer than its xz index says"},
      {"raw xz, a byte dropped", dropped(one_block), "KZ9Error", "its payload is 1 byte shorter than its xz index says"},
      {"raw xz, its last byte gone", short_by(one_block, 1), "KZ9Error", "its payload ends inside its xz stream"},
      {"raw xz, its footer gone", short_by(one_block, 12), "KZ9Error", "its payload ends inside its xz stream"},
      {"two xz blocks, a byte inserted", inserted(two_blocks), "KZ9Error",
       "its payload is 1 byte longer than its xz index says"},
      {"two xz blocks, a byte dropped", dropped(two_blocks), "KZ9Error",
       "its payload is 1 byte shorter than its xz index says"},
      {"two xz blocks, the last byte gone", short_by(two_blocks, 1), "KZ9Error",
       "its payload ends inside its xz stream"},
      {"two xz blocks, the footer gone", short_by(two_blocks, 12), "KZ9Error", "its payload ends inside its xz stream"},
      {"raw zstd, its last byte gone", short_by(raw_container(kLog, B_ZSTD), 1), "KZ9Error",
       "its payload ends inside its zstd frame"},
      {"raw xz cut short", [] { Bytes r = raw_container(Bytes(5000, 'q'), B_XZ, false); return r.substr(0, r.size() - 8); }(),
       "KZ9Error", "it ends inside its payload"},
      {"codec id 13", Bytes(MAGIC) + "\x0d\x00"s, "KZ9Error", "unknown codec id 13"},
      {"codec id 254", Bytes(MAGIC) + "\xfe\x00"s, "KZ9Error", "unknown codec id 254"},
      // A directory that runs past the end of a file without its trailer:
      // the file is cut.
      {"stream count too large", Bytes(MAGIC) + "\x00"s + stream_count_head(127), "KZ9Error",
       "it ends inside its stream directory"},
      {"stream set cut short", Bytes(MAGIC) + "\x00"s + stream_count_head(1), "KZ9Error",
       "it ends inside its stream directory"},
      {"stream count without its checksum", Bytes(MAGIC) + "\x00\x01"s, "KZ9Error",
       "it ends inside its stream directory"},
      {"unchecked: stream count too large", Bytes(MAGIC_UNCHECKED) + "\x00\x7f"s, "KZ9Error",
       "it ends inside its stream directory"},
      // With its trailer there, the same overreach is damage.
      {"stream count too large before a trailer",
       Bytes(MAGIC) + "\x00"s + stream_count_head(127) + integrity_trailer(Bytes(32, 'x')), "KZ9Error",
       "stream count exceeds input size"},
      {"codec decode fails", ssh_missing_stream, "*", ""},  // the codec's own error
      {"digest mismatch", mismatch, "KZ9Error",
       "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered output); "
       "output discarded"},
      {"digest mismatch past a megabyte", big_mismatch, "KZ9Error",
       "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered output); "
       "output discarded"},
      {"bundle without extractor", Bytes(MAGIC) + "\x0c"s + stream_count_head(0), "NotImplementedError",
       "bundles are not available in this build"},
      {"framed id 12", Bytes(MAGIC_STREAM) + "\x0c\x00"s, "KZ9Error", "unknown codec id 12"},
      {"framed id 255", Bytes(MAGIC_STREAM) + "\xff\x00"s, "KZ9Error", "unknown codec id 255"},
      {"framed header cut", Bytes(MAGIC_STREAM) + "\x00"s, "KZ9Error", "it ends before its integrity trailer"},
      {"framed header cut before its trailer", Bytes(MAGIC_STREAM) + "\x00"s + integrity_trailer(Bytes(32, 'x')),
       "KZ9Error", "truncated varint"},
  };
  const Bytes precious = "an existing file that must survive\n";
  for (const Case& c : cases) {
    const std::string in = put("in.kz9", c.file);
    const std::string fresh = path("fresh.out");
    // Written again for each case, so damage done by one case cannot carry over into the next.
    const std::string existing = put("existing.out", precious);
    for (const std::string& out : {fresh, existing}) {
      // Googletest allows one stdout capture at a time, so each must be closed before the next
      // pass. raised hands the error back as a value, which lets control reach the closing call.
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
    EXPECT_FALSE(base::path_exists(fresh)) << c.what;
    EXPECT_EQ(base::read_file(existing), precious) << c.what;
    EXPECT_EQ(entries(), (std::vector<std::string>{"existing.out", "in.kz9"})) << c.what << ": a temporary file was left";
  }
  // With no input to read, the output path must not be created either.
  EXPECT_EQ(raised([&] { decompress(path("missing.kz9"), path("o")); }).kind, "FileNotFoundError");
  EXPECT_FALSE(base::path_exists(path("o")));
}

// Decodes each container to a new path and over an existing file, then once more in memory, and
// compares the report word for word.
TEST_F(Decompress, RoundTripsAndPrintedLines) {
  const Bytes thousand(1000, 'k');
  struct Case {
    const char* what;
    Bytes file;
    Bytes original;
    std::string lines;  // %s stands for the output path
  };
  const std::string verified = "  integrity: SHA-256 verified (decode == original)\n";
  const std::string no_hash = "  (no integrity hash in file)\n";
  const Case cases[] = {
      {"raw xz", raw_container(thousand), thousand, "[raw] decompressed -> %s (1,000 bytes)\n" + verified},
      {"raw zstd", raw_container(kLog, B_ZSTD), kLog, "[raw] decompressed -> %s (" + kN + " bytes)\n" + verified},
      {"raw past a megabyte", raw_container(kBig), kBig,
       "[raw] decompressed -> %s (" + base::group_u(kBig.size()) + " bytes)\n" + verified},
      {"raw stored empty", raw_container("", B_STORED), "", "[raw] decompressed -> %s (0 bytes)\n" + verified},
      {"raw without trailer", raw_container(thousand, B_XZ, false), thousand,
       "[raw] decompressed -> %s (1,000 bytes)\n" + no_hash},
      {"raw backend id 9 is xz", [&] {
         Bytes r = raw_container(kLog, B_XZ, true);
         // Offset 5 is the backend byte. The digest covers only the original, so changing this
         // byte leaves the trailer valid, and the unknown id 9 must be read as xz.
         r[5] = 9;
         return r;
       }(), kLog, "[raw] decompressed -> %s (" + kN + " bytes)\n" + verified},
      {"ssh whole file", whole_file("ssh", kLog), kLog, "[ssh] decompressed -> %s (" + kN + " bytes)\n" + verified},
      {"ssh with final newline", whole_file("ssh", kLog + "\n"), kLog + "\n",
       "[ssh] decompressed -> %s (" + kN1 + " bytes)\n" + verified},
      {"ssh without trailer", whole_file("ssh", kLog, false), kLog, "[ssh] decompressed -> %s (" + kN + " bytes)\n" + no_hash},
  };
  for (const Case& c : cases) {
    const std::string in = put("in.kz9", c.file);
    // The second pass starts from an older file; for the empty output, any surviving tail of the
    // old text would show.
    for (bool existing : {false, true}) {
      const std::string out = path("out.txt");
      if (existing) put("out.txt", "old contents, longer than some outputs .......................");
      std::string printed = captured_stdout([&] { decompress(in, out); });
      std::string want = c.lines;
      // Every row must contain "%s": without it find returns npos and replace throws.
      want.replace(want.find("%s"), 2, out);
      EXPECT_EQ(printed, want) << c.what;
      EXPECT_EQ(base::read_file(out), c.original) << c.what;
      struct stat st {};
      ::stat(out.c_str(), &st);
      // umask can only be read by setting it, so the old value is put back at once. With a mask of
      // 022 the expected mode is 0666 & ~022 = 0644.
      mode_t um = ::umask(0);
      ::umask(um);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~um) << c.what << ": the output keeps the temporary file's mode";
      ::unlink(out.c_str());
      // After the unlink only the input may remain; a second name would be a leftover temporary
      // file.
      EXPECT_EQ(entries(), std::vector<std::string>{"in.kz9"}) << c.what;
    }
    // The in-memory path must agree with the file path, with or without a trailer.
    EXPECT_EQ(decompress_bytes(c.file), c.original) << c.what;
  }
}

TEST_F(Decompress, EveryLineCodecRoundTripsThroughBothContainers) {
  // Whatever line codecs this build links, a container they wrote decodes
  // with an object made from the domain name alone.
  const Bytes text = "id,name,score\n1,alice,3.5\n2,\"bob, jr\",4\n#CHROM\tPOS\n{\"a\": 1}\n" + kLog + "\n\n\xff\x00 bytes\n";
  // Counts the codecs really exercised, since the loop would also pass if it skipped every domain.
  size_t tried = 0;
  for (const auto& [domain, id] : CODEC_ID) {
    if (!is_streamable(domain)) continue;
    CodecPtr codec;
    try {
      codec = make_codec(domain);
    } catch (const base::NotImplementedError&) {
      // An entry in CODEC_ID does not mean the codec is linked in; only this error is tolerated,
      // and any other fails the test.
      continue;  // not part of this build
    }
    ++tried;
    const std::string in = put("in.kz9", whole_file(domain, text));
    captured_stdout([&] { decompress(in, path("out")); });
    EXPECT_EQ(base::read_file(path("out")), text) << domain;
    // The chunk size 3 does not match the lines in the frame, which is harmless because readers
    // skip that field.
    Bytes frames = framed_header(id, 3);
    auto split = base::split_lines(text);
    frames += structured_frame(pack(codec->encode_lines(split.lines, split.trailing_nl).streams, 1).blob);
    frames += raw_frame(B_ZSTD, _backend_compress("tail\n", B_ZSTD, 3));
    // The digest spans the output of both frames in order: text from the structured frame, then
    // "tail\n" from the raw one.
    EXPECT_EQ(decompress_bytes(frames + integrity_trailer(base::sha256(text + "tail\n"))), text + "tail\n") << domain;
  }
  EXPECT_GE(tried, 1u);  // "ssh" at least
}

TEST_F(Decompress, PipeTargetGetsOnlyCheckedBytes) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Good container: the bytes arrive through the pipe.
  {
    // The read end is opened first and without blocking. Opening a pipe for writing waits for a
    // reader, and here reader and writer share one thread, so the other order could hang.
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    const std::string in = put("in.kz9", raw_container(kLog));
    captured_stdout([&] { decompress(in, fifo); });
    // decompress has returned, so the whole log, a few hundred bytes, already sits in the pipe and
    // one read collects it.
    Bytes got(4096, '\0');
    ssize_t n = ::read(rd, got.data(), got.size());
    ::close(rd);
    // A failed read gives -1, which the cast below would turn into an enormous size.
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, kLog);
  }
  // Digest mismatch: nothing at all is written to the pipe.
  {
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    Bytes bad = raw_container(kLog);
    // The last digest byte, just ahead of the 4-byte trailer magic.
    bad[bad.size() - 5] ^= 1;
    const std::string in = put("in.kz9", bad);
    testing::internal::CaptureStdout();
    EXPECT_EQ(raised([&] { decompress(in, fifo); }).kind, "KZ9Error");
    testing::internal::GetCapturedStdout();
    char c;
    // A result of 0 means end of file: no data and no open writer. Stray output would give 1, and
    // a writer still holding the pipe open would give -1.
    EXPECT_EQ(::read(rd, &c, 1), 0);  // no writer ever opened it
    ::close(rd);
  }
}

// With "-" as the target the report moves to standard error, so that it cannot mix with the data.
TEST_F(Decompress, StandardOutputTargetCarriesOnlyTheData) {
  const std::string in = put("in.kz9", whole_file("ssh", kLog));
  testing::internal::CaptureStderr();
  std::string out = captured_stdout([&] { decompress(in, "-"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, kLog);
  EXPECT_EQ(err, "[ssh] decompressed -> - (" + kN + " bytes)\n  integrity: SHA-256 verified (decode == original)\n");
}

// Codec id 12 is passed on with the input and output paths, and the extractor's return value
// becomes the count in the report.
TEST_F(Decompress, BundleGoesToTheExtractor) {
  const std::string in = put("b.kz9", Bytes(MAGIC) + "\x0c" + pack({{"bundle body", "without trailer check"}}).blob);
  std::vector<std::pair<std::string, std::string>> calls;
  // The lambda refers to the local calls, so it must be unregistered before this test ends.
  set_bundle_extractor([&](const std::string& p, const std::string& outdir) {
    calls.emplace_back(p, outdir);
    return size_t{3};
  });
  std::string printed = captured_stdout([&] { decompress(in, path("x")); });
  // Reset ahead of the assertion below, which leaves the test early when it fails; a later test
  // would otherwise call into a dead vector.
  set_bundle_extractor(nullptr);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(in, path("x")));
  // The 3 comes from the stub, not from the container, which holds a single stream.
  EXPECT_EQ(printed, "[bundle] extracted 3 entries -> " + path("x") + "\n");
}

}  // namespace
}  // namespace kz9
