// The kz9 program run as a child process: exit statuses and first lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "container/pack.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/test_http.h"
#include "readers/range_reader.h"
#include "readers/reader_fixtures.h"

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Runs `kz9 <args>` (or another of the programs) in `dir` through the
// shell (args are shell words), with a temporary folder of the test's own.
Outcome kz9(const std::string& dir, const std::string& args, const std::string& program = "kz9") {
  std::string cmd = "cd '" + dir + "' && mkdir -p tmp && TMPDIR='" + dir + "/tmp' '" + KZ9_BIN_DIR + "/" + program +
                    "' " + args + " >stdout.txt 2>stderr.txt";
  int rc = std::system(cmd.c_str());
  Outcome r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/stdout.txt"), base::read_file(dir + "/stderr.txt")};
  return r;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// lakehouse_gate serving the folder "lake" below `dir` (made here), with
// its cache and its temporary folder there too.
test_http::ServerProcess serve_lake(const std::string& dir) {
  std::filesystem::create_directories(dir + "/lake");
  base::ProcessOptions options;
  options.env.emplace_back("TMPDIR", dir + "/tmp");
  return test_http::ServerProcess(std::string(KZ9_BIN_DIR) + "/lakehouse_gate",
                                  {"serve", dir + "/lake", "--cache", dir + "/gate_cache"}, std::chrono::seconds(120),
                                  options);
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    base::write_file(dir.path() + "/sshd.log", base::read_file(std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log"));
    base::write_file(dir.path() + "/junk.bin", "this is not a container at all");
  }
  base::TempDir dir;
};

TEST_F(Program, StatusesAndFirstLines) {
  struct Case {
    const char* args;
    int status;
    const char* out_first;  // prefix of the first standard-output line ("" = no output)
    const char* err_first;  // prefix of the first standard-error line ("" = none)
  };
  const Case cases[] = {
      {"--version", 0, "KZ-9 0.2.2", ""},
      {"", 2, "", "usage: kz9 "},
      {"--help", 0, "usage: kz9 ", ""},
      {"verify auto x", 2, "", "usage: kz9 verify "},
      {"compress json in out --backend gzip", 2, "", "usage: kz9 compress "},
      {"decompress junk.bin out", 2, "", "error: 'junk.bin' is not a KZ-9 file"},
      {"decompress missing.kz9 out", 1, "", "error: cannot open 'missing.kz9': no such file"},
      {"risk-tape validate", 1, "", "error: the risk-tape engine is not installed in this build ("},
      {"media", 2, "", "usage: kz9 media build|info|query|get|clip|export|redact|verify ..."},
      {"audit", 1, "", "error: the compressibility-audit engine is not installed in this build ("},
      {"evidence-capsule --help", 1, "", "error: the evidence-capsule engine is not installed in this build ("},
      {"condition-monitor --json x", 1, "", "error: the condition-monitoring engine is not installed in this build ("},
      {"compress qjson2 sshd.log o.kz9 --stream", 1, "", "error: domain 'qjson2' does not support streaming"},
      {"compress ssh missing.log o.kz9", 1, "", "error: cannot open 'missing.log': no such file"},
      {"compress columnar sshd.log o.kz9 --delim '\\x4'", 2, "", "usage: kz9 compress "},
      {"query g.kz9 --region 1:100-200", 2, "", "error: --region requires --extract OUT.kz9"},
      {"verify ssh sshd.log", 0, "[ssh] sshd.log: original=", ""},
      {"info sshd.log", 2, "", "error: 'sshd.log' is not a KZ-9 file"},
      {"bundle b.kz9 sshd.log", 0, "  + sshd.log: ", ""},
      {"bundle o.kz9 sshd.log missing.log", 1, "  + sshd.log: ", "error: cannot open 'missing.log': no such file"},
      {"fetch ftp://example.invalid/x o.kz9", 1, "", "error: could not open ftp://example.invalid/x (URLError: "},
      {"arrow sshd.log", 2, "", "error: 'sshd.log' is not a KZ-9 file"},
  };
  for (const auto& c : cases) {
    Outcome r = kz9(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(first_line(r.out).rfind(c.out_first, 0), 0u) << c.args << ": " << r.out;
    if (!*c.out_first && c.status != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_EQ(first_line(r.err).rfind(c.err_first, 0), 0u) << c.args << ": " << r.err;
  }
  EXPECT_FALSE(base::path_exists(dir.path() + "/o.kz9"));
}

// Damage and files of other kinds, met by each reading subcommand: one
// status and one line that names the file and says what it is, in words
// (never the name of an error kind), and nothing left at an output.
TEST_F(Program, DamageAndOtherKindsOfFileEachSayWhatTheyAre) {
  const std::string golden = std::string(KZ9_SOURCE_DIR) + "/tests/golden/";
  auto flipped = [&](const std::string& from, size_t at, int mask) {
    std::string b = base::read_file(golden + from);
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  // A container written before directories carried checksums, with a bit
  // of its first stream name's length flipped: the name runs past the end.
  base::write_file(dir.path() + "/name.kz9", flipped("unchecked/qcolumnar.kz9", 6, 0x80));
  // Its first stream name changed ("meta" -> "mdta"): a name the ssh codec
  // never writes.
  base::write_file(dir.path() + "/codec.kz9", flipped("unchecked/ssh.kz9", 7, 0x01));
  base::write_file(dir.path() + "/meta.kz9", base::read_file(golden + "damaged/meta_flipped.kz9"));
  // A container cut right after its magic.
  base::write_file(dir.path() + "/cut.kz9", base::read_file(golden + "unchecked/qcolumnar.kz9").substr(0, 4));
  // An empty media frame container at 30 frames a second.
  base::write_file(dir.path() + "/clip.kz9",
                   base::Bytes("KZ9VID01\0\0\0\0\x40\0\0\xf0\x41", 17) +
                       base::Bytes("\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
                                   "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
                                   32));
  ASSERT_EQ(kz9(dir.path(), "bundle b.kz9 sshd.log").status, 0);
  ASSERT_EQ(kz9(dir.path(), "compress log sshd.log stream.kz9 --stream").status, 0);
  std::string bundle = base::read_file(dir.path() + "/b.kz9");
  bundle[bundle.size() / 3] ^= 0x20;  // inside the entry
  base::write_file(dir.path() + "/bb.kz9", bundle);

  // A flag no writer sets in a table's meta, every checksum made again to
  // match: the meta's own damage, told at every door.
  {
    const std::string sound = base::read_file(golden + "kz9/qcolumnar.kz9");
    base::StreamSet streams = kz9::unpack(sound, 5);
    std::string meta(streams.at("meta"));
    ASSERT_EQ(meta.substr(meta.size() - 2), std::string("\x01,"));  // the flags, then the delimiter ","
    meta[meta.size() - 3] = static_cast<char>(meta[meta.size() - 3] | 0x40);
    streams.set("meta", meta);
    base::write_file(dir.path() + "/flags.kz9", sound.substr(0, 5) + kz9::pack(streams, 9, kz9::B_XZ, {"blocks"}).blob +
                                                    sound.substr(sound.size() - kz9::INTEG_LEN));
  }
  // Folders, one named as an archive is (the page reads an input as an
  // archive by its name).
  std::filesystem::create_directory(dir.path() + "/folder");
  std::filesystem::create_directory(dir.path() + "/folder.kz9");
  const std::string folder = "error: 'folder' is a folder, not an archive\n";
  const std::string name_damage = "error: 'name.kz9' is damaged: stream name out of range\n";
  const std::string flags_damage =
      "error: 'flags.kz9' is damaged: the qcolumnar directory, meta or index do not decode: qcolumnar meta: damaged "
      "flags byte 99\n";
  struct Case {
    const char* args;
    int status;
    std::string err;  // the last line on standard error, exactly
    const char* program = "kz9";
  };
  const Case cases[] = {
      // One damage: one status and one message, whichever reader meets it.
      {"query name.kz9", 2, name_damage},
      {"sql name.kz9 'SELECT *'", 2, name_damage},
      {"sql name.kz9 'SELECT *' --extract x.kz9", 2, name_damage},
      {"name.kz9", 2, name_damage, "kz9reader"},
      {"name.kz9 'SELECT *'", 2, name_damage, "kz9_sql"},
      {"meta.kz9", 2, "error: 'meta.kz9' is damaged: corrupt stream 'meta': checksum mismatch\n", "kz9reader"},
      {"meta.kz9 'SELECT *'", 2, "error: 'meta.kz9' is damaged: corrupt stream 'meta': checksum mismatch\n", "kz9_sql"},
      {"decompress meta.kz9 x.out", 2, "error: 'meta.kz9' is damaged: corrupt stream 'meta': checksum mismatch\n"},
      {"cut.kz9 'SELECT *'", 2, "error: 'cut.kz9' is cut short: it ends before its codec id\n", "kz9_sql"},
      {"arrow name.kz9 x.out", 2, name_damage},
      // The verdict's line is the same whatever lead the program gives its
      // other failures.
      {"name.kz9 --to ipc --out x.out", 2, name_damage, "kz9_arrow"},
      {"name.kz9", 2, name_damage, "kz9_duckdb"},
      {"from name.kz9 x.out", 2, name_damage, "parquet_bridge"},
      // A sound archive of a form no reader queries.
      {"stream.kz9 'SELECT *'", 1, "error: 'stream.kz9' is not a queryable (qcolumnar/qjson) file\n", "kz9_sql"},
      // A folder named where an archive is read: one line at every reader,
      // with the status each gives a file it cannot open.
      {"query folder", 1, folder},
      {"query folder --eq 0:1 --extract x.kz9", 1, folder},
      {"sql folder 'SELECT *'", 1, folder},
      {"sql folder 'SELECT *' --extract x.kz9", 1, folder},
      {"folder 'SELECT *'", 1, folder, "kz9_sql"},
      {"folder", 1, folder, "kz9reader"},
      {"info folder", 1, folder},
      {"decompress folder x.out", 1, folder},
      {"integrity folder", 1, folder},
      {"arrow folder x.out", 1, folder},
      {"folder --to ipc --out x.out", 1, folder, "kz9_arrow"},
      {"folder", 1, folder, "kz9_duckdb"},
      {"from folder x.out", 1, folder, "parquet_bridge"},
      {"page folder.kz9 x.out", 1, "error: 'folder.kz9' is a folder, not an archive\n"},
      {"folder.kz9 x.out", 1, "error: 'folder.kz9' is a folder, not an archive\n", "kz9_page"},
      {"media info folder", 1, folder},
      {"clip folder x.kz9 0", 1, folder, "kz9_media"},
      // A folder named as a file to compress keeps the file system's words.
      {"page folder x.out", 1, "error: cannot open 'folder': it is a folder\n"},
      {"compress auto folder x.kz9", 1, "error: cannot read 'folder': it is a folder\n"},
      // A file that is no archive: the verdict every reader gives it.
      {"from sshd.log x.out", 2, "error: 'sshd.log' is not a KZ-9 file\n", "parquet_bridge"},
      {"decompress codec.kz9 x.out", 2, "error: 'codec.kz9' is damaged: its streams are not those of codec ssh\n"},
      {"integrity codec.kz9", 2, "codec.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable (KZ9Error)\n"},
      {"info meta.kz9", 2, "error: 'meta.kz9' is damaged: corrupt stream 'meta': checksum mismatch\n"},
      // A media container is named as one, with the command that reads it.
      {"info clip.kz9", 2, "error: clip.kz9: a media container (frames), not a compressed file: kz9 media info "
                           "clip.kz9 describes it\n"},
      {"decompress clip.kz9 x.out", 2, "error: 'clip.kz9' is a media container (frames), not a compressed file: "
                                       "kz9 media reads it (kz9 media info clip.kz9)\n"},
      {"integrity clip.kz9", 1, "clip.kz9: a media container, checked by its own command: kz9 media verify clip.kz9\n"},
      {"query clip.kz9", 2, "error: 'clip.kz9' is not a queryable KZ-9 file; re-compress with `kz9 compress "
                            "qcolumnar ...` (CSV) or `kz9 compress qjson ...` (NDJSON)\n"},
      // A bundle is checked entry by entry.
      {"integrity bb.kz9", 2, "bb.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable ("},
      // A flag no writer sets: the meta's damage wherever the meta is read.
      {"decompress flags.kz9 x.out", 2,
       "error: not a valid KZ-9 file (KZ9Error: the qcolumnar streams do not decode: qcolumnar meta: damaged flags "
       "byte 99)\n"},
      {"query flags.kz9", 2, flags_damage},
      {"sql flags.kz9 'SELECT *'", 2, flags_damage},
      {"info flags.kz9", 2, flags_damage},
      {"integrity flags.kz9", 2, "flags.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable (KZ9Error)\n"},
      {"page flags.kz9 x.out", 2, flags_damage},
      {"flags.kz9", 2, flags_damage, "kz9reader"},
      {"flags.kz9 x.out", 1, flags_damage, "kz9_page"},
  };
  const std::regex kind_name(R"(\b(?!KZ9Error\b)[A-Z][A-Za-z]*(Error|Exception)\b|NotQueryable|\[Errno)");
  for (const Case& c : cases) {
    const Outcome r = kz9(dir.path(), c.args, c.program);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    const size_t last = r.err.rfind('\n', r.err.size() - 2);
    const std::string line = r.err.substr(last == std::string::npos ? 0 : last + 1);
    if (c.err.back() == '\n') {
      EXPECT_EQ(line, c.err) << c.args;
    } else {
      EXPECT_EQ(line.rfind(c.err, 0), 0u) << c.args << ": " << line;
    }
    EXPECT_FALSE(std::regex_search(r.err, kind_name)) << c.args << ": " << r.err;
    EXPECT_FALSE(base::path_exists(dir.path() + "/x.out")) << c.args;
    EXPECT_FALSE(base::path_exists(dir.path() + "/x.kz9")) << c.args;
  }

  // What info says of a bundle, and a sound bundle's check.
  const Outcome info = kz9(dir.path(), "info b.kz9");
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("codec       : bundle (12)\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("queryable   : no (decompress extracts its files into a folder)\n"), std::string::npos);
  const Outcome sound = kz9(dir.path(), "integrity b.kz9");
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "b.kz9: integrity OK  (bundle of 1 entry, each byte-for-byte against its SHA-256)\n");
}

// The archives of every kind in `dir` (beside its sshd.log): a queryable
// table t, a queryable NDJSON table j, a raw xz container s, a columnar table c, a framed container f,
// a bundle b, a raw zstd container z, and where the xz program is there
// the raw containers x and m whose payloads it wrote; `made` names them.
void make_archives(const std::string& dir, std::string& made) {
  std::string csv = "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9\n";
  for (int r = 0; r < 1500; ++r) {
    for (int c = 0; c < 10; ++c) csv += (c ? "," : "") + std::to_string((r * 7 + c * 13) % 1000);
    csv += "\n";
  }
  base::write_file(dir + "/table.csv", csv);
  ASSERT_EQ(kz9(dir, "compress qcolumnar --keep-queryable table.csv t.kz9 --row-group 300").status, 0);
  ASSERT_EQ(kz9(dir, "compress ssh sshd.log s.kz9").status, 0);
  ASSERT_EQ(base::read_file(dir + "/s.kz9").substr(4, 2), std::string("\xff\x00", 2));
  ASSERT_EQ(kz9(dir, "compress columnar table.csv c.kz9").status, 0);
  // Three structured frames of 500 lines and a raw one of the last line.
  ASSERT_EQ(kz9(dir, "compress columnar table.csv f.kz9 --stream --chunk-lines 500").status, 0);
  ASSERT_EQ(kz9(dir, "bundle b.kz9 sshd.log table.csv").status, 0);
  // Bytes no codec shrinks: the raw form, its payload one zstd frame.
  std::string noise;
  for (uint64_t x = 1; noise.size() < 20000;) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    noise += static_cast<char>(x >> 56);
  }
  base::write_file(dir + "/noise.bin", noise);
  ASSERT_EQ(kz9(dir, "compress log noise.bin z.kz9 --backend zstd").status, 0);
  ASSERT_EQ(base::read_file(dir + "/z.kz9").substr(4, 2), "\xff\x01");
  // A raw container whose xz payload the xz program wrote (x), in one
  // thread, so that its block heads leave the sizes out: text and noise,
  // its LZMA2 chunks both compressed and stored. Sound, it decodes.
  // The same in blocks of 8,000 bytes written by two threads, whose heads
  // carry their sizes (m).
  // A queryable NDJSON table of mixed lines: numbers, words, an optional
  // field and a line off the template now and then.
  std::string ndjson;
  for (int r = 0; r < 1500; ++r) {
    if (r % 97 == 5) {
      ndjson += "{\"note\": \"off the template " + std::to_string(r) + "\"}\n";
      continue;
    }
    ndjson += "{\"id\": " + std::to_string(r) + ", \"v\": " + std::to_string((r * 37) % 1000) + "." +
              std::to_string(r % 10) + ", \"name\": \"n" + std::to_string((r * 7) % 41) + "\", \"opt\": " +
              (r % 3 ? "null" : "\"x\"") + "}\n";
  }
  base::write_file(dir + "/table.ndjson", ndjson);
  ASSERT_EQ(kz9(dir, "compress qjson --keep-queryable table.ndjson j.kz9 --row-group 300").status, 0);
  made = "tscfbzj";
  if (std::system("command -v xz >/dev/null") == 0) {
    const std::string original = base::read_file(dir + "/sshd.log") + noise;
    base::write_file(dir + "/x.orig", original);
    for (const auto& [kind, options] : {std::pair<char, std::string>{'x', "-T1 -9"}, {'m', "-T2 --block-size=8000"}}) {
      const std::string xz = dir + "/" + kind + ".xz";
      ASSERT_EQ(std::system(("xz " + options + " -c '" + dir + "/x.orig' >'" + xz + "'").c_str()), 0);
      const std::string name = std::string(1, kind) + ".kz9";
      base::write_file(dir + "/" + name, std::string("KZ9\x04\xff\x00", 6) + base::read_file(xz) +
                                             base::sha256(original) + std::string("\xa1S6\x01", 4));
      const Outcome sound = kz9(dir, "decompress " + name + " x.back");
      ASSERT_EQ(sound.status, 0) << sound.err;
      EXPECT_EQ(base::read_file(dir + "/x.back"), original);
      std::filesystem::remove(dir + "/x.back");
      made += kind;
    }
  }
}

class DamageTable : public Program, public testing::WithParamInterface<char> {};

// The blocks of a queryable archive's body that a damage touches: those of
// the index entries that overlap bytes [from, to) of the file.
std::vector<std::pair<uint64_t, uint64_t>> blocks_in(const kz9_readers::RangeReader& r, uint64_t from, uint64_t to) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint64_t body = *r.blocks_off();
  for (size_t k = 0; k < r.entries().size(); ++k) {
    const kz9::IndexEntry& e = r.entries()[k];
    if (body + e.off < to && body + e.off + e.clen > from) out.emplace_back(k / r.meta().ncols, k % r.meta().ncols);
  }
  return out;
}

// Damage inside the blocks of a queryable archive `k` (t: a table, j:
// NDJSON), whose every block is checked: a block's method byte set to
// every other method value (the older unchecked ones among them, which
// would take the checksum for cells) and runs of zeros across blocks, as a
// page of zeros on a disk leaves them. At every query door the archive is
// either answered exactly as the sound one is, having met no damaged
// block, or refused with status 2 and the verdict naming the file, the
// row group and the column of a damaged block; a door that reads every
// block (query, arrow, decompress, the gateway) always refuses. Never a
// wrong row with status 0.
void expect_block_damage_refused(const std::string& dir, char k, const test_http::Nginx& nginx, bool served,
                                 const test_http::ServerProcess& gate, const std::string& lake) {
  const std::string sound_bytes = base::read_file(dir + "/" + std::string(1, k) + ".kz9");
  const std::string file = std::string(1, k) + "b.kz9";
  base::write_file(dir + "/" + file, sound_bytes);
  struct Door {
    std::string program, args;
    bool reads_all;  // reads every block: must refuse
  };
  const std::vector<Door> doors = {
      {"kz9", "query " + file + " --limit 1000000", true},
      {"kz9", "decompress " + file + " x.out", true},
      {"kz9", "sql " + file + " 'SELECT *'", false},
      {"kz9", "query " + file + " --limit 5", false},
      {"kz9_sql", file + " 'SELECT *'", false},
      {"kz9_arrow", file + " --to ipc --out x.out", true},
      {"kz9_duckdb", file + " 'SELECT count(*) FROM t'", true},
      {"kz9reader", file, false},
  };
  std::vector<std::string> sound;
  for (const Door& d : doors) {
    const Outcome r = kz9(dir, d.args, d.program);
    ASSERT_EQ(r.status, 0) << d.program << " " << d.args << "\n" << r.err;
    sound.push_back(r.out);
    std::filesystem::remove(dir + "/x.out");
  }
  const std::string url = served ? nginx.url("/" + file) : "";
  const Outcome remote_sound = served ? kz9(dir, "'" + url + "'", "kz9remote") : Outcome{0, "", ""};
  ASSERT_EQ(remote_sound.status, 0) << remote_sound.err;

  const kz9_readers::RangeReader reader(dir + "/" + file);
  const uint64_t body = *reader.blocks_off(), ncols = reader.meta().ncols, nrg = reader.meta().nrg;
  ASSERT_GE(nrg, 3u);
  auto entry = [&](uint64_t g, uint64_t c) { return reader.entries().at(g * ncols + c); };
  struct Damage {
    std::string name;
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // the blocks it touches
  };
  std::vector<Damage> damages;
  const uint8_t methods[] = {0x00, 0x01, 0x02, 0x4C, 0x53, 0x5A, 0x6C};
  for (const auto& [g, c] : {std::pair<uint64_t, uint64_t>{0, 0}, {nrg / 2, ncols - 1}}) {
    const uint64_t at = body + entry(g, c).off;
    for (uint8_t m : methods) {
      if (static_cast<uint8_t>(sound_bytes[at]) == m) continue;
      std::string b = sound_bytes;
      b[at] = static_cast<char>(m);
      damages.push_back({"method of block (" + std::to_string(g) + ", " + std::to_string(c) + ") set to " +
                             std::to_string(m),
                         b, {{g, c}}});
    }
  }
  auto zeroed = [&](const std::string& name, uint64_t from, uint64_t to) {
    std::string b = sound_bytes;
    std::fill(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to), '\0');
    damages.push_back({name, b, blocks_in(reader, from, to)});
  };
  // From the middle of one block to the middle of the next but one.
  const kz9::IndexEntry a = entry(1, 0), z = entry(1, std::min<uint64_t>(2, ncols - 1));
  zeroed("zeros across blocks", body + a.off + a.clen / 2, body + z.off + z.clen / 2);
  // One whole block, and a 4 KiB page of the file inside the blocks.
  const kz9::IndexEntry w = entry(nrg - 1, 0);
  zeroed("a whole block zeroed", body + w.off, body + w.off + w.clen);
  const uint64_t page = (body + 4095) / 4096 * 4096;
  if (page + 4096 <= body + reader.blocks_len()) zeroed("a page of zeros", page, page + 4096);

  // `line` names one of `blocks` after `lead`.
  auto names_a_damaged_block = [](const std::string& line, const std::string& lead,
                                  const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
    if (line.rfind(lead + "corrupt block (row group ", 0) != 0) return false;
    for (const auto& [g, c] : blocks)
      if (line.rfind(lead + "corrupt block (row group " + std::to_string(g) + ", column " + std::to_string(c) + "): ",
                     0) == 0)
        return true;
    return false;
  };
  int n = 0;
  for (const Damage& d : damages) {
    const std::string label = d.name + " of " + std::string(1, k) + ".kz9";
    base::write_file(dir + "/" + file, d.bytes);
    const std::string lead = "error: '" + file + "' is damaged: ";
    for (size_t i = 0; i < doors.size(); ++i) {
      const Door& door = doors[i];
      const std::string args = door.program + " " + door.args;
      const Outcome r = kz9(dir, door.args, door.program);
      if (r.status == 0 && !door.reads_all) {
        EXPECT_TRUE(r.out == sound[i]) << label << ": " << args << " answered otherwise than the sound file";
        continue;
      }
      EXPECT_EQ(r.status, 2) << label << ": " << args << "\n" << r.out << r.err;
      EXPECT_FALSE(base::path_exists(dir + "/x.out")) << label << ": " << args;
      std::filesystem::remove(dir + "/x.out");
      const std::string line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      if (door.args.rfind("decompress", 0) == 0) {
        EXPECT_EQ(line, lead + "corrupt stream 'blocks': checksum mismatch\n") << label;
        continue;
      }
      EXPECT_TRUE(names_a_damaged_block(line, lead, d.blocks)) << label << ": " << args << ": " << r.err;
      EXPECT_EQ(r.out.find('\n'), std::string::npos) << label << ": " << args << ": rows before the refusal\n"
                                                      << r.out;
    }
    // The gateway converts every block of a table: 500, no table (it may
    // check the blocks' stream whole first, as decompress does).
    if (k == 't') {
      const std::string lake_name = std::string(1, k) + "b" + std::to_string(n++) + ".parquet.kz9";
      base::write_file(lake + "/" + lake_name, d.bytes);
      const std::string got = "cd '" + dir + "' && curl -s --max-time 60 -o gate.txt -w '%{http_code}' '" +
                              gate.url("/" + lake_name.substr(0, lake_name.size() - 4)) + "' >gate_status.txt";
      ASSERT_EQ(std::system(got.c_str()), 0) << label;
      EXPECT_EQ(base::read_file(dir + "/gate_status.txt"), "500") << label;
      const std::string body = base::read_file(dir + "/gate.txt");
      EXPECT_TRUE(body.rfind("the object cannot be read: '" + lake_name +
                                 "' is damaged: corrupt stream 'blocks': checksum mismatch",
                             0) == 0 ||
                  names_a_damaged_block(body, "the object cannot be read: '" + lake_name + "' is damaged: ", d.blocks))
          << label << ": " << body;
    }
    if (!served) continue;
    const Outcome remote = kz9(dir, "'" + url + "'", "kz9remote");
    if (remote.status == 0) {
      EXPECT_TRUE(remote.out == remote_sound.out) << label << ": kz9remote answered otherwise than the sound file";
      continue;
    }
    EXPECT_EQ(remote.status, 2) << label << ": kz9remote\n" << remote.out << remote.err;
    EXPECT_EQ(remote.out, "") << label << ": kz9remote";
    EXPECT_TRUE(names_a_damaged_block(remote.err, "error: '" + url + "' is damaged: ", d.blocks))
        << label << ": kz9remote: " << remote.err;
  }
}

// A file that is cut, or whose header, directory or framing is damaged,
// or that does not begin as an archive, gets one verdict at every command
// and reader that reads it: status 2 and the same line ("error: 'x' is cut
// short: ...", "error: 'x' is damaged: ..." or "error: 'x' is not a KZ-9
// file"), whatever the program's own lead, for a queryable table (t), a raw
// xz container (s: the sample does not shrink), a table of a codec that is
// not queryable (c), a framed container (f, of structured and raw frames),
// a bundle (b), a raw zstd container (z) and raw containers whose xz
// payload another writer made, in one block (x) and in several (m). The
// bundle program reads the bundle, kz9remote each of them over HTTP ranges
// (named by its URL), the page builders each, and lakehouse_gate answers
// each, named .parquet.kz9, with 500 and the same words.
TEST_P(DamageTable, ADamagedFileGetsOneVerdictAtEveryCommand) {
  std::string made;
  ASSERT_NO_FATAL_FAILURE(make_archives(dir.path(), made));
  const char k = GetParam();
  if (made.find(k) == std::string::npos) GTEST_SKIP() << "the xz program is not there";

  using Edit = std::function<std::string(std::string)>;
  auto flip = [](long at, int bit) -> Edit {
    return [at, bit](std::string b) {
      const size_t i = at < 0 ? b.size() - static_cast<size_t>(-at) : static_cast<size_t>(at);
      b[i] = static_cast<char>(b[i] ^ (1 << bit));
      return b;
    };
  };
  auto cut_to = [](size_t n) -> Edit { return [n](std::string b) { return b.substr(0, n); }; };
  // The trailer kept: a byte inserted into the payload or dropped from it,
  // or `n` bytes gone from the payload's end.
  auto inserted = [](std::string b) { return b.insert(b.size() / 2, 1, '\x07'); };
  auto dropped = [](std::string b) { return b.erase(b.size() / 2, 1); };
  auto payload_short_by = [](size_t n) -> Edit { return [n](std::string b) { return b.erase(b.size() - 36 - n, n); }; };
  // A bit of the first frame's stream count flipped (after the header's
  // chunk size and the frame's length, and the frame's kind byte).
  auto frame_count_flipped = [](std::string b) {
    size_t at = 5;
    for (int varint = 0; varint < 2; ++varint)
      while (static_cast<uint8_t>(b[at++]) & 0x80) {
      }
    b[at + 1] = static_cast<char>(b[at + 1] ^ 0x08);
    return b;
  };
  // The first entry's magic damaged, every checksum made again to match.
  auto entry_magic_damaged = [](std::string b) {
    base::StreamSet streams = kz9::unpack(b, 5);
    std::string entry(streams.at("e0"));
    entry[0] = 'X';
    streams.set("e0", entry);
    return b.substr(0, 5) + kz9::pack(streams, 9, kz9::B_XZ, {"e0", "e1"}).blob;
  };
  enum Verdict { kCut, kDamaged, kNotKZ9 };
  struct Damage {
    std::string name;
    Edit edit;
    Verdict verdict;
    std::string what;  // the words after "cut short: " or "damaged: " ("" : any); a trailing '*' asks for a prefix
    std::string kinds = "tscfbzxm";  // the kinds it applies to
  };
  std::vector<Damage> damages = {
      {"empty", [](std::string) { return std::string(); }, kCut, "it is empty"},
      {"magic alone", [](std::string b) { return b.substr(0, 4); }, kCut, "it ends before its codec id"},
      {"magic's first byte flipped", flip(0, 0), kNotKZ9, ""},
      {"magic's second byte flipped", flip(1, 6), kNotKZ9, ""},
      {"magic's third byte flipped", flip(2, 3), kNotKZ9, ""},
      {"version byte flipped", flip(3, 0), kDamaged, ""},
      {"unknown version", [](std::string b) { return b.replace(3, 1, "\x09"); }, kDamaged,
       "unknown container version 9"},
      {"codec id flipped", flip(4, 7), kDamaged, "unknown codec id *"},
      {"codec id naming another codec", [](std::string b) { return b.replace(4, 1, std::string(1, '\0')); }, kDamaged,
       "its streams are not those of codec ssh", "tcf"},
      {"codec id set to the raw form's", [](std::string b) { return b.replace(4, 1, "\xff"); }, kDamaged,
       "its payload is not xz data", "tcb"},
      {"framed codec id set to 255", [](std::string b) { return b.replace(4, 1, "\xff"); }, kDamaged,
       "unknown codec id 255", "f"},
      {"a frame's stream count flipped", frame_count_flipped, kDamaged,
       "frame 1: corrupt stream directory (stream count): checksum mismatch", "f"},
      {"an entry's magic damaged", entry_magic_damaged, kDamaged, "entry 1 of 2 is not a KZ-9 file", "b"},
      {"a byte inserted into the payload", inserted, kDamaged, "its payload is 1 byte longer than its xz index says",
       "sxm"},
      {"a byte dropped from the payload", dropped, kDamaged, "its payload is 1 byte shorter than its xz index says",
       "sxm"},
      {"the payload's last byte gone", payload_short_by(1), kDamaged, "its payload ends inside its xz stream", "sxm"},
      {"the payload's last 12 bytes gone", payload_short_by(12), kDamaged, "its payload ends inside its xz stream",
       "sxm"},
      {"the zstd payload's last byte gone", payload_short_by(1), kDamaged, "its payload ends inside its zstd frame", "z"},
      {"the zstd payload's last 12 bytes gone", payload_short_by(12), kDamaged, "its payload ends inside its zstd frame",
       "z"},
      {"cut in the middle", [](std::string b) { return b.substr(0, b.size() / 2); }, kCut, ""},
      {"trailer cut by a byte", [](std::string b) { return b.substr(0, b.size() - 1); }, kCut,
       "it ends inside its integrity trailer", "tsczxm"},
      {"framed trailer cut by a byte", [](std::string b) { return b.substr(0, b.size() - 1); }, kCut,
       "it ends before its integrity trailer", "f"},
      {"trailer marker flipped",
       [](std::string b) {
         for (size_t i = b.size() - 4; i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0xff);
         return b;
       },
       kDamaged, "its integrity trailer is damaged", "tscfzxm"},
      {"byte appended", [](std::string b) { return b + "\x01"; }, kDamaged, "trailing bytes after the container",
       "tscfbzxm"},
      {"100 bytes appended", [](std::string b) { return b + std::string(100, '\x01'); }, kDamaged,
       "trailing bytes after the container", "tscfbzxm"},
      {"byte inserted before the trailer", [](std::string b) { return b.insert(b.size() - 36, 1, '\0'); }, kDamaged,
       "trailing bytes after the container", "tsczxm"},
      {"second trailer appended", [](std::string b) { return b + b.substr(b.size() - 36); }, kDamaged,
       "trailing bytes after the container", "tsczxm"},
      {"the file twice", [](std::string b) { return b + b; }, kDamaged, "trailing bytes after the container",
       "tscbzxm"},
  };
  // A raw payload cut at or inside its backend's magic.
  for (size_t n = 6; n <= 11; ++n)
    damages.push_back({"cut to " + std::to_string(n) + " bytes", cut_to(n), kCut, "it ends inside its payload", "szxm"});
  test_http::Nginx nginx(dir.path() + "/srv", dir.path());
  const bool served = nginx.up();
  // The gateway serves each damaged file as <k>x.parquet from a lake of
  // its own.
  const std::string lake = dir.path() + "/lake";
  test_http::ServerProcess gate = serve_lake(dir.path());
  ASSERT_NE(gate.port(), 0) << gate.stop().err;
  for (const Damage& d : damages) {
    if (d.kinds.find(k) == std::string::npos) continue;
    const std::string file = std::string(1, k) + "x.kz9";
    const std::string label = d.name + " of " + k + ".kz9";
    base::write_file(dir.path() + "/" + file, d.edit(base::read_file(dir.path() + "/" + k + ".kz9")));
    const std::string lead = "'" + file + (d.verdict == kCut ? "' is cut short: " : "' is damaged: ");
    // Every reading command and reader: status 2 and, as its last line,
    // the verdict after "error: ", whatever the program's own lead.
    const struct {
      std::string program, args, lead;
    } readers[] = {
        {"kz9", "decompress " + file + " x.out", "error: "},
        {"kz9", "info " + file, "error: "},
        {"kz9", "query " + file, "error: "},
        {"kz9", "sql " + file + " 'SELECT *'", "error: "},
        {"kz9", "page " + file + " x.out", "error: "},
        {"kz9reader", file, "error: "},
        {"kz9_sql", file + " 'SELECT *'", "error: "},
        {"kz9_arrow", file + " --to ipc --out x.out", "error: "},
        {"kz9_duckdb", file, "error: "},
        {"kz9_page", file + " x.out", "error: "},
    };
    std::string words;
    for (const auto& reader : readers) {
      const std::string args = reader.program + " " + reader.args;
      const Outcome r = kz9(dir.path(), reader.args, reader.program);
      EXPECT_EQ(r.status, 2) << label << ": " << args << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << label << ": " << args;
      const std::string line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      ASSERT_EQ(line.rfind(reader.lead, 0), 0u) << label << ": " << args << ": " << r.err;
      const std::string verdict = line.substr(reader.lead.size());
      if (d.verdict == kNotKZ9) {
        EXPECT_EQ(verdict, "'" + file + "' is not a KZ-9 file\n") << label << ": " << args;
      } else {
        ASSERT_EQ(verdict.rfind(lead, 0), 0u) << label << ": " << args << ": " << r.err;
      }
      if (words.empty()) words = verdict;
      EXPECT_EQ(verdict, words) << label << ": " << args;
      EXPECT_FALSE(base::path_exists(dir.path() + "/x.out")) << label << ": " << args;
    }
    if (d.verdict != kNotKZ9) {
      const std::string what = words.substr(lead.size(), words.size() - 1 - lead.size());
      if (!d.what.empty() && d.what.back() == '*') {
        EXPECT_EQ(what.rfind(d.what.substr(0, d.what.size() - 1), 0), 0u) << label << ": " << what;
      } else if (!d.what.empty()) {
        EXPECT_EQ(what, d.what) << label;
      }
    }
    const Outcome check = kz9(dir.path(), "integrity " + file);
    EXPECT_EQ(check.status, 2) << label << "\n" << check.out << check.err;
    const char* reason = d.verdict == kCut ? "cut short" : d.verdict == kNotKZ9 ? "not a KZ-9 file" : "KZ9Error";
    EXPECT_EQ(check.err, file + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" + reason + ")\n")
        << label;
    // The bundle program: the same line, and verify's failure in the same words.
    if (k == 'b') {
      for (const std::string& args : {"list " + file, "extract " + file + " -C x.out"}) {
        const Outcome r = kz9(dir.path(), args, "kz9_bundle");
        EXPECT_EQ(r.status, 2) << label << ": kz9_bundle " << args << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << label << ": kz9_bundle " << args;
        EXPECT_EQ(r.err, "error: " + words) << label << ": kz9_bundle " << args;
        EXPECT_FALSE(base::path_exists(dir.path() + "/x.out")) << label;
      }
      const Outcome v = kz9(dir.path(), "verify " + file, "kz9_bundle");
      EXPECT_EQ(v.status, 2) << label << ": kz9_bundle verify\n" << v.out << v.err;
      EXPECT_EQ(v.out, "FAIL: " + words) << label;
    }
    // The gateway: 500 and the same words, named by the archive's name.
    const std::string lake_name = std::string(1, k) + "x.parquet.kz9";
    base::write_file(lake + "/" + lake_name, base::read_file(dir.path() + "/" + file));
    const std::string got = "cd '" + dir.path() + "' && curl -s --max-time 60 -o gate.txt -w '%{http_code}' '" +
                            gate.url("/" + std::string(1, k) + "x.parquet") + "' >gate_status.txt";
    ASSERT_EQ(std::system(got.c_str()), 0) << label;
    EXPECT_EQ(base::read_file(dir.path() + "/gate_status.txt"), "500") << label;
    EXPECT_EQ(base::read_file(dir.path() + "/gate.txt"),
              "the object cannot be read: '" + lake_name + "'" + words.substr(file.size() + 2))
        << label;
    // The object behind a URL: the same words, named by its URL.
    if (!served) continue;
    const std::string url = nginx.url("/" + file);
    const Outcome remote = kz9(dir.path(), "'" + url + "'", "kz9remote");
    EXPECT_EQ(remote.status, 2) << label << ": kz9remote\n" << remote.out << remote.err;
    EXPECT_EQ(remote.out, "") << label << ": kz9remote";
    EXPECT_EQ(remote.err, "error: '" + url + "'" + words.substr(file.size() + 2)) << label << ": kz9remote";
  }

  if (k == 't' || k == 'j') expect_block_damage_refused(dir.path(), k, nginx, served, gate, lake);
  if (!served) GTEST_SKIP() << "nginx did not start: kz9remote was not checked";
}

INSTANTIATE_TEST_SUITE_P(Program, DamageTable, testing::Values('t', 's', 'c', 'f', 'b', 'z', 'x', 'm', 'j'),
                         [](const testing::TestParamInfo<char>& kind) { return std::string(1, kind.param); });

// Where each stream's body lies in a container of the checked form (the
// packed stream set after the magic and the codec id): name -> (offset,
// length).
std::map<std::string, std::pair<size_t, size_t>> stream_bodies(const std::string& b) {
  size_t at = 5;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto c = static_cast<uint8_t>(b.at(at++));
      v |= uint64_t{c & 0x7fu} << shift;
      if (!(c & 0x80)) return static_cast<size_t>(v);
    }
  };
  std::map<std::string, std::pair<size_t, size_t>> out;
  const size_t count = varint();
  at += 4;  // the count's checksum
  for (size_t k = 0; k < count; ++k) {
    const size_t name = varint();
    const std::string stream = b.substr(at, name);
    at += name + 1;  // the name, the backend id
    const size_t length = varint();
    at += 8;  // the body's and the record head's checksums
    out[stream] = {at, length};
    at += length;
  }
  return out;
}

// A queryable archive of the page's profile (zstd streams and blocks) or
// of the default one whose meta, index or first block is damaged: the
// page checks what it decodes as `kz9 query` does and gives its verdict in
// its words, `kz9 page` with status 2, `kz9_page` with 1, and writes no
// page; the gateway answers 500 with the same words, naming the archive.
// (The page decodes no xz block: the default profile's are left to its
// refusal, which names the zstd-profile copy to make. A method byte set to
// an unchecked one, the older xz method 01 among them, is damage in an
// archive of checked blocks, never such a block.)
TEST_F(Program, ThePageTellsDamagedBodiesAsQueryDoes) {
  std::string csv = "id,price,name\n";
  for (int r = 0; r < 900; ++r) csv += std::to_string(r) + "," + std::to_string(r % 97) + ".5,name" + std::to_string(r % 13) + "\n";
  base::write_file(dir.path() + "/table.csv", csv);
  ASSERT_EQ(kz9(dir.path(), "compress qcolumnar table.csv z.kz9 --keep-queryable --row-group 300 --backend zstd "
                            "--block-backend zstd").status, 0);
  ASSERT_EQ(kz9(dir.path(), "compress qcolumnar table.csv x.kz9 --keep-queryable --row-group 300").status, 0);
  // The sound zstd archive makes a page.
  ASSERT_EQ(kz9(dir.path(), "z.kz9 z.html", "kz9_page").status, 0);

  const std::string lake = dir.path() + "/lake";
  test_http::ServerProcess gate = serve_lake(dir.path());
  ASSERT_NE(gate.port(), 0) << gate.stop().err;

  struct Damage {
    std::string name;
    std::string stream;  // the body damaged
    size_t at;           // the byte flipped, from the body's start (SIZE_MAX: its middle)
    uint8_t mask;
    std::string what;  // the words after "is damaged: " ("": any)
    int set = -1;      // the byte's new value in place of the flip (-1: flipped)
  };
  auto unchecked = [](int method) {
    return "corrupt block (row group 0, column 0): an unchecked block (method " + std::to_string(method) +
           ") in an archive of checked blocks";
  };
  const Damage damages[] = {
      {"meta", "meta", SIZE_MAX, 0x10, "corrupt stream 'meta': checksum mismatch"},
      {"index", "index", SIZE_MAX, 0x10, "corrupt stream 'index': checksum mismatch"},
      {"method", "blocks", 0, 0x01, ""},
      {"payload", "blocks", 8, 0x40, ""},
      {"method 00", "blocks", 0, 0, unchecked(0), 0x00},
      {"method 01", "blocks", 0, 0, unchecked(1), 0x01},
      {"method 02", "blocks", 0, 0, unchecked(2), 0x02},
  };
  int n = 0;
  for (const char* profile : {"z", "x"}) {
    const std::string sound = base::read_file(dir.path() + "/" + profile + ".kz9");
    const auto bodies = stream_bodies(sound);
    for (const Damage& d : damages) {
      if (d.name == "payload" && std::string(profile) == "x") continue;
      const std::string label = std::string(profile) + ".kz9, " + d.name;
      const std::string file = "d" + std::to_string(n++) + ".kz9";
      std::string b = sound;
      const auto [off, len] = bodies.at(d.stream);
      ASSERT_GT(len, 8u) << label;
      const size_t at = off + (d.at == SIZE_MAX ? len / 2 : d.at);
      b[at] = static_cast<char>(d.set >= 0 ? d.set : b[at] ^ d.mask);
      base::write_file(dir.path() + "/" + file, b);

      const Outcome query = kz9(dir.path(), "query " + file);
      ASSERT_EQ(query.status, 2) << label << "\n" << query.err;
      const std::string verdict = query.err.substr(query.err.rfind('\n', query.err.size() - 2) + 1);
      const std::string lead = "error: '" + file + "' is damaged: ";
      ASSERT_EQ(verdict.rfind(lead, 0), 0u) << label << ": " << verdict;
      if (!d.what.empty()) {
        EXPECT_EQ(verdict, lead + d.what + "\n") << label;
      }
      if (d.name == "method" && std::string(profile) == "z") {
        EXPECT_EQ(verdict, lead + "corrupt block (row group 0, column 0): unknown method 91\n");
      }

      for (const auto& [program, args, status] : {std::tuple{std::string("kz9"), "page " + file + " p.html", 2},
                                                  std::tuple{std::string("kz9_page"), file + " p.html", 1}}) {
        const Outcome page = kz9(dir.path(), args, program);
        EXPECT_EQ(page.status, status) << label << ": " << program << "\n" << page.err;
        EXPECT_EQ(page.out, "") << label << ": " << program;
        EXPECT_EQ(page.err, verdict) << label << ": " << program;
        EXPECT_FALSE(base::path_exists(dir.path() + "/p.html")) << label << ": " << program;
      }

      // The gateway: 500, the archive named.
      const std::string object = "d" + std::to_string(n);
      base::write_file(lake + "/" + object + ".parquet.kz9", b);
      const std::string got = "cd '" + dir.path() + "' && curl -s --max-time 60 -o gate.txt -w '%{http_code}' '" +
                              gate.url("/" + object + ".parquet") + "' >gate_status.txt";
      ASSERT_EQ(std::system(got.c_str()), 0) << label;
      EXPECT_EQ(base::read_file(dir.path() + "/gate_status.txt"), "500") << label;
      EXPECT_EQ(base::read_file(dir.path() + "/gate.txt")
                    .rfind("the object cannot be read: '" + object + ".parquet.kz9' is damaged: ", 0),
                0u)
          << label << ": " << base::read_file(dir.path() + "/gate.txt");
    }
  }
}

// Behind a URL, damage the readers of the file find in a body reads as it
// does locally, and so does a sound archive no reader queries; a body
// damaged in place is found by the commands that read bodies.
TEST_F(Program, BodiesAndArchivesNoReaderQueriesReadAlikeBehindAURL) {
  std::string made;
  ASSERT_NO_FATAL_FAILURE(make_archives(dir.path(), made));
  test_http::Nginx nginx(dir.path() + "/srv", dir.path());
  const bool served = nginx.up();
  // A queryable object whose meta body is damaged, behind a URL: the words
  // the reader of the file gives it, named by the URL.
  if (served) {
    base::write_file(dir.path() + "/meta.kz9",
                     base::read_file(std::string(KZ9_SOURCE_DIR) + "/tests/golden/damaged/meta_flipped.kz9"));
    const Outcome local = kz9(dir.path(), "meta.kz9", "kz9reader");
    ASSERT_EQ(local.status, 2) << local.err;
    ASSERT_EQ(local.err.rfind("error: 'meta.kz9' is damaged: ", 0), 0u) << local.err;
    const std::string url = nginx.url("/meta.kz9");
    const Outcome remote = kz9(dir.path(), "'" + url + "'", "kz9remote");
    EXPECT_EQ(remote.status, 2) << remote.err;
    EXPECT_EQ(remote.out, "");
    EXPECT_EQ(remote.err, "error: '" + url + "'" + local.err.substr(std::string("error: 'meta.kz9'").size()));

    // A sound archive that no reader queries (a raw, framed, columnar,
    // bundle or zstd one): refused as `kz9 query` refuses the file, status
    // 2, named by its URL.
    for (const char k : std::string("scfbz")) {
      const std::string file = std::string(1, k) + ".kz9";
      const Outcome query = kz9(dir.path(), "query " + file);
      ASSERT_EQ(query.status, 2) << file << ": " << query.err;
      // The raw ones (s, z) say so, and name the option that keeps the
      // queryable encoding.
      const bool raw = k == 's' || k == 'z';
      ASSERT_EQ(query.err.rfind("error: '" + file + "' is not a queryable KZ-9 file" +
                                    (raw ? " (it is stored in its raw form)" : "") + "; re-compress with ",
                                0),
                0u)
          << query.err;
      EXPECT_EQ(query.err.find("--keep-queryable") != std::string::npos, raw) << query.err;
      const std::string object = nginx.url("/" + file);
      const Outcome remote = kz9(dir.path(), "'" + object + "'", "kz9remote");
      EXPECT_EQ(remote.status, 2) << file << ": " << remote.err;
      EXPECT_EQ(remote.out, "") << file;
      EXPECT_EQ(remote.err, "error: '" + object + "'" + query.err.substr(file.size() + 9)) << file;
    }
  }

  // A body damaged in place: info reads no bodies and says the trailer
  // is not checked, naming what checks it; integrity and the readers find it.
  std::string body = base::read_file(dir.path() + "/s.kz9");
  body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x10);
  base::write_file(dir.path() + "/body.kz9", body);
  const Outcome info = kz9(dir.path(), "info body.kz9");
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("integrity   : SHA-256 trailer present, not checked here (kz9 integrity checks it)\n"),
            std::string::npos)
      << info.out;
  EXPECT_EQ(kz9(dir.path(), "integrity body.kz9").status, 2);
  EXPECT_EQ(kz9(dir.path(), "decompress body.kz9 x.out").status, 2);

  // Only an archive written without a trailer has none to check: status 1,
  // and it still decodes.
  const std::string whole = base::read_file(dir.path() + "/s.kz9");
  base::write_file(dir.path() + "/bare.kz9", whole.substr(0, whole.size() - 36));
  const Outcome bare = kz9(dir.path(), "integrity bare.kz9");
  EXPECT_EQ(bare.status, 1) << bare.err;
  EXPECT_EQ(bare.out, "bare.kz9: no integrity trailer (cannot verify)\n");
  EXPECT_EQ(kz9(dir.path(), "decompress bare.kz9 x.out").status, 0);
  EXPECT_EQ(base::read_file(dir.path() + "/x.out"), base::read_file(dir.path() + "/sshd.log"));
  if (!served) GTEST_SKIP() << "nginx did not start: kz9remote was not checked";
}

// A table whose raw form came out smaller than its queryable encoding, in
// the default profile and the page's: `compress` warns, the doors that
// cannot search it say it is stored in its raw form and offer only what
// works for it (never the command just run alone, a page of this archive,
// nor "documents or other files"), and the advice, followed from the
// decompressed original, gives an archive that answers and one that makes
// a page, for a table of one column (whose CSV makes no page) as of three.
TEST_F(Program, AfterARawFallbackTheAdviceNamesKeepQueryableAndWorks) {
  struct Table {
    std::string csv, text, archive;
  } tables[] = {{"t.csv", "id,name,price\n1,ann,2.5\n2,bob,3\n", "t.kz9"}, {"num.csv", "v\n1\n\n3\n", "n.kz9"}};
  for (const Table& t : tables) {
    base::write_file(dir.path() + "/" + t.csv, t.text);
    const std::string query_words = "error: '" + t.archive +
                                    "' is not a queryable KZ-9 file (it is stored in its raw form); re-compress with "
                                    "`kz9 compress qcolumnar ... --keep-queryable` (CSV) or `kz9 compress qjson ... "
                                    "--keep-queryable` (NDJSON)\n";
    const std::string friendly_words =
        "error: " + t.archive +
        " can't be searched - it was stored in its raw form, which came out smaller than a structured encoding. Query "
        "works on CSV/JSON-style data stored as a queryable (qcolumnar/qjson) archive: for such data, use 'decompress' "
        "to restore the original, then compress it again with --keep-queryable; for a brightfold-database page, add "
        "--backend zstd --block-backend zstd and run 'kz9 page' on the new archive.\n";
    for (const std::string profile : {"", " --backend zstd --block-backend zstd"}) {
      SCOPED_TRACE(t.csv + " profile:" + profile);
      for (const char* gone : {"t.html", "again.kz9", "paged.kz9", "back.csv"}) std::filesystem::remove(dir.path() + "/" + gone);
      std::filesystem::remove(dir.path() + "/" + t.archive);
      const Outcome made = kz9(dir.path(), "compress qcolumnar " + t.csv + " " + t.archive + profile);
      ASSERT_EQ(made.status, 0) << made.err;
      ASSERT_NE(made.out.find("note: RAW fallback won on size"), std::string::npos) << made.out;
      ASSERT_EQ(base::read_file(dir.path() + "/" + t.archive)[4], '\xff');

      const Outcome query = kz9(dir.path(), "query " + t.archive + " --eq 0:1");
      EXPECT_EQ(query.status, 2) << query.err;
      EXPECT_EQ(query.out, "");
      EXPECT_EQ(query.err, query_words);
      for (const std::string& args : {"page " + t.archive + " t.html", "sql " + t.archive + " 'SELECT *'"}) {
        const Outcome r = kz9(dir.path(), args);
        EXPECT_EQ(r.status, 3) << args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err, friendly_words) << args;
      }
      // The programs of their own say what query says.
      for (const auto& [program, args] : {std::pair<std::string, std::string>{"kz9_sql", t.archive + " 'SELECT *'"},
                                          {"kz9_page", t.archive + " t.html"}}) {
        const Outcome r = kz9(dir.path(), args, program);
        EXPECT_EQ(r.status, 1) << program << "\n" << r.err;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.err, query_words) << program;
      }
      EXPECT_FALSE(base::path_exists(dir.path() + "/t.html"));

      // The advice, followed: the original comes back; compressed again
      // with --keep-queryable it answers, and in the page's profile it
      // makes a page.
      const Outcome back = kz9(dir.path(), "decompress " + t.archive + " back.csv");
      ASSERT_EQ(back.status, 0) << back.err;
      ASSERT_EQ(base::read_file(dir.path() + "/back.csv"), t.text);
      const Outcome kept = kz9(dir.path(), "compress qcolumnar back.csv again.kz9 --keep-queryable" + profile);
      ASSERT_EQ(kept.status, 0) << kept.err;
      const Outcome answered = kz9(dir.path(), "sql again.kz9 'SELECT *'");
      EXPECT_EQ(answered.status, 0) << answered.err;
      EXPECT_EQ(answered.out, t.text.substr(t.text.find('\n') + 1));
      const Outcome paged =
          kz9(dir.path(), "compress qcolumnar back.csv paged.kz9 --keep-queryable --backend zstd --block-backend zstd");
      ASSERT_EQ(paged.status, 0) << paged.err;
      const Outcome page = kz9(dir.path(), "page paged.kz9 t.html");
      EXPECT_EQ(page.status, 0) << page.err;
      EXPECT_TRUE(base::path_exists(dir.path() + "/t.html"));
    }
  }
}

// A queryable archive whose meta says another row-group count than its
// rows in groups of its size (its checksums made again): refused as damage
// at every reader, status 2, with the figures; the counts of an empty
// table and of a table of a header row alone are sound.
TEST_F(Program, ARowGroupCountThatIsNotTheRowsInGroupsIsDamageAtEveryReader) {
  std::string csv = "id,name,price\n", ndjson;
  for (int r = 0; r < 1000; ++r) {
    csv += std::to_string(r) + ",n" + std::to_string(r % 7) + "," + std::to_string(r % 100) + ".5\n";
    ndjson += "{\"id\": " + std::to_string(r) + ", \"name\": \"n" + std::to_string(r % 7) + "\"}\n";
  }
  ndjson += "{\"note\": \"off the template\"}\n";
  base::write_file(dir.path() + "/t.csv", csv);
  base::write_file(dir.path() + "/j.ndjson", ndjson);
  base::write_file(dir.path() + "/h.csv", "id,name,price\n");
  base::write_file(dir.path() + "/e.csv", "");
  for (const std::string make : {"qcolumnar t.csv t.kz9", "qjson j.ndjson j.kz9", "qcolumnar h.csv h.kz9",
                                 "qcolumnar e.csv e.kz9"}) {
    const Outcome r = kz9(dir.path(), "compress " + make + " --keep-queryable --row-group 300");
    ASSERT_EQ(r.status, 0) << make << "\n" << r.err;
  }
  const std::vector<std::pair<std::string, std::string>> doors = {
      {"kz9", "query x.kz9"},
      {"kz9", "sql x.kz9 'SELECT *'"},
      {"kz9_sql", "x.kz9 'SELECT *'"},
      {"kz9_duckdb", "x.kz9 'SELECT count(*) FROM t'"},
      {"kz9_arrow", "x.kz9 --to ipc --out x.out"},
      {"kz9reader", "x.kz9"},
      {"kz9", "info x.kz9"},
  };
  // The archive, its rows in groups (a table's header row among them)
  // and its sound count; the wrong counts it is given.
  struct Case {
    std::string archive, codec;
    uint64_t rows, nrg;
    std::vector<uint64_t> wrong;
  };
  const std::vector<Case> cases = {
      {"t.kz9", "qcolumnar", 1001, 4, {0, 3, 5}},
      {"j.kz9", "qjson", 1000, 4, {0, 3, 5}},
      {"h.kz9", "qcolumnar", 1, 1, {0, 2}},
      {"e.kz9", "qcolumnar", 0, 0, {1}},
  };
  for (const Case& c : cases) {
    const kz9::MetaRecord m = kz9_readers::RangeReader(dir.path() + "/" + c.archive).meta();
    ASSERT_EQ(m.nrg, c.nrg) << c.archive;
    ASSERT_EQ(m.rg, 300u) << c.archive;
    // Sound: every door answers.
    std::filesystem::copy_file(dir.path() + "/" + c.archive, dir.path() + "/x.kz9",
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& [program, args] : doors) {
      const Outcome r = kz9(dir.path(), args, program);
      EXPECT_EQ(r.status, 0) << c.archive << ": " << program << " " << args << "\n" << r.err;
      std::filesystem::remove(dir.path() + "/x.out");
    }
    for (uint64_t nrg : c.wrong) {
      const std::string label = c.archive + " saying " + std::to_string(nrg) + " row groups";
      kz9_readers::testing_support::write_with_meta_head(dir.path() + "/" + c.archive, dir.path() + "/x.kz9",
                                                         kz9::B_XZ, [&](kz9::MetaRecord& m) { m.nrg = nrg; });
      const std::string words = "error: 'x.kz9' is damaged: the " + c.codec +
                                " directory, meta or index do not decode: " + c.codec + " meta: row group count " +
                                std::to_string(nrg) + " does not match " + std::to_string(c.rows) +
                                " rows in groups of 300\n";
      for (const auto& [program, args] : doors) {
        const Outcome r = kz9(dir.path(), args, program);
        EXPECT_EQ(r.status, 2) << label << ": " << program << " " << args << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, words) << label << ": " << program << " " << args;
        // Only info's lines on the file's head come before the refusal.
        if (args.rfind("info", 0) != 0) {
          EXPECT_EQ(r.out, "") << label << ": " << program << " " << args;
        }
        EXPECT_FALSE(base::path_exists(dir.path() + "/x.out")) << label;
      }
    }
  }
}

// A queryable archive whose meta record gives its row groups other rows
// than their blocks hold, its group count still that of its rows in groups
// of its size and every checksum made again, so that only the blocks can
// tell: rows per group changed, the data-row count raised, on a table, on
// NDJSON and in the page's profile. Every door that reads a block refuses
// the file as damage, status 2, naming the group of the first block that
// does not hold its rows, and leaves no output; a capped query as an
// uncapped one, for a total is counted from the blocks, never read from
// the meta.
TEST_F(Program, ABlockThatDoesNotHoldItsGroupsRowsIsDamageAtEveryReader) {
  std::string forty = "id,name,price\n", thirty = "id,name\n", ndjson;
  for (int r = 0; r < 40; ++r)
    forty += std::to_string(r) + ",n" + std::to_string(r % 7) + "," + std::to_string(r % 10) + ".5\n";
  for (int r = 0; r < 30; ++r) thirty += std::to_string(r) + ",n" + std::to_string(r % 3) + "\n";
  for (int r = 0; r < 25; ++r)
    ndjson += "{\"id\": " + std::to_string(r) + ", \"name\": \"n" + std::to_string(r % 4) + "\"}\n";
  base::write_file(dir.path() + "/one.csv", "v\n3\n10\n\n-2\nx\n3.0\n");
  base::write_file(dir.path() + "/forty.csv", forty);
  base::write_file(dir.path() + "/thirty.csv", thirty);
  base::write_file(dir.path() + "/j.ndjson", ndjson);
  const std::string zstd = " --backend zstd --block-backend zstd";
  for (const std::string& make : std::vector<std::string>{
           "qcolumnar one.csv one.kz9 --row-group 2", "qcolumnar forty.csv forty.kz9 --row-group 8",
        "qjson j.ndjson j.kz9 --row-group 5", "qjson j.ndjson jz.kz9 --row-group 5" + zstd,
        "qcolumnar thirty.csv z.kz9 --row-group 6" + zstd}) {
    const Outcome r = kz9(dir.path(), "compress " + make + " --keep-queryable");
    ASSERT_EQ(r.status, 0) << make << "\n" << r.err;
  }
  test_http::Nginx nginx(dir.path() + "/srv", dir.path());
  const bool served = nginx.up();
  test_http::ServerProcess gate = serve_lake(dir.path());
  ASSERT_NE(gate.port(), 0) << gate.stop().err;

  // The readers refuse in the words every reader gives damage; the
  // decoders (decompress, integrity) in their own; the schema printer
  // reads only the blocks that type its columns, and gives the meta's
  // figures (as `kz9 info` does) where those blocks hold their rows.
  enum Words { kReader, kDecoder, kSchema };
  struct Door {
    std::string program, args;
    Words words;
  };
  const std::vector<Door> doors = {
      {"kz9", "query x.kz9", kReader},
      {"kz9", "query x.kz9 --limit 1", kReader},
      {"kz9", "sql x.kz9 'SELECT *'", kReader},
      {"kz9_sql", "x.kz9 'SELECT *'", kReader},
      {"kz9_duckdb", "x.kz9 'SELECT count(*) FROM t'", kReader},
      {"kz9_arrow", "x.kz9 --to ipc --out x.out", kReader},
      {"kz9reader", "x.kz9", kSchema},
      {"kz9", "decompress x.kz9 x.out", kDecoder},
      {"kz9", "integrity x.kz9", kDecoder},
  };
  // The archive, how its writer packed it, what the meta is made to say,
  // and the first group whose blocks do not hold its rows: their cells and
  // the rows the meta gives the group.
  struct Case {
    std::string archive, change;
    int backend;
    std::function<void(kz9::MetaRecord&)> edit;
    uint64_t group, cells, says;
  };
  const std::vector<Case> cases = {
      {"one.kz9", "groups of 3", kz9::B_XZ, [](kz9::MetaRecord& m) { m.rg = 3, m.nrg = 2; }, 0, 2, 3},
      {"forty.kz9", "47 data rows", kz9::B_XZ, [](kz9::MetaRecord& m) { m.n_struct = 47; }, 5, 1, 8},
      {"forty.kz9", "groups of 7", kz9::B_XZ, [](kz9::MetaRecord& m) { m.rg = 7; }, 0, 8, 7},
      {"j.kz9", "groups of 6", kz9::B_XZ, [](kz9::MetaRecord& m) { m.rg = 6; }, 0, 5, 6},
      {"jz.kz9", "groups of 6", kz9::B_ZSTD, [](kz9::MetaRecord& m) { m.rg = 6; }, 0, 5, 6},
      {"z.kz9", "35 data rows", kz9::B_ZSTD, [](kz9::MetaRecord& m) { m.n_struct = 35; }, 5, 1, 6},
  };
  std::set<std::string> sound;  // archives whose sound answers were checked
  for (const Case& c : cases) {
    const std::string label = c.archive + " saying " + c.change;
    const std::string path = dir.path() + "/" + c.archive;
    const bool table = c.archive.find('j') == std::string::npos;
    const bool page = c.backend == kz9::B_ZSTD;
    // Sound: every door answers, and a capped query counts what an
    // uncapped one does.
    std::filesystem::copy_file(path, dir.path() + "/x.kz9", std::filesystem::copy_options::overwrite_existing);
    for (const Door& d : sound.insert(c.archive).second ? doors : std::vector<Door>{}) {
      const Outcome r = kz9(dir.path(), d.args, d.program);
      EXPECT_EQ(r.status, 0) << c.archive << ": " << d.program << " " << d.args << "\n" << r.err;
      std::filesystem::remove(dir.path() + "/x.out");
    }
    const Outcome all = kz9(dir.path(), "query x.kz9 --limit 1000"), one = kz9(dir.path(), "query x.kz9 --limit 1");
    const std::string matched = all.err.substr(0, all.err.find(" | "));
    EXPECT_EQ(one.err.substr(0, one.err.find(" | ")), matched) << c.archive;
    EXPECT_NE(one.out.find("... (" + matched.substr(matched.find("matched ") + 8)), std::string::npos)
        << c.archive << ": " << one.out;
    ASSERT_NO_THROW(kz9_readers::testing_support::write_with_meta_head(path, dir.path() + "/x.kz9", c.backend, c.edit))
        << label;
    // The count check made where the meta is read passes.
    const kz9::MetaRecord m = kz9_readers::RangeReader(dir.path() + "/x.kz9").meta();
    const uint64_t stored = m.n_struct + (m.header ? 1 : 0);
    ASSERT_EQ(m.nrg, (stored + m.rg - 1) / m.rg) << label;
    const std::string words = "row group holds the wrong number of rows (" + std::to_string(c.cells) +
                              (c.cells == 1 ? " cell" : " cells") + "; the meta says " + std::to_string(c.says) + ")";
    const std::regex refusal("error: '(x\\.kz9|" + nginx.url("/x\\.kz9") + ")' is damaged: corrupt block \\(row group " +
                             std::to_string(c.group) + ", column \\d+\\): " +
                             std::regex_replace(words, std::regex(R"([()])"), "\\$&") + "\n");
    std::vector<Door> at = doors;
    if (page) at.push_back({"kz9", "page x.kz9 x.out", kReader});
    if (served) at.push_back({"kz9remote", "'" + nginx.url("/x.kz9") + "'", kReader});
    for (const Door& d : at) {
      const std::string door = label + ": " + d.program + " " + d.args;
      const Outcome r = kz9(dir.path(), d.args, d.program);
      EXPECT_FALSE(base::path_exists(dir.path() + "/x.out")) << door;
      if (d.words == kSchema && r.status == 0 && c.group > 0) {
        EXPECT_NE(r.out.find("'structured': " + std::to_string(m.n_struct) + ","), std::string::npos) << door;
        continue;
      }
      EXPECT_EQ(r.status, 2) << door << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << door;
      if (d.words == kDecoder) {
        EXPECT_TRUE(r.err.find(words) != std::string::npos ||
                    r.err.find("row count mismatch") != std::string::npos ||
                    r.err == "x.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable (KZ9Error)\n")
            << door << "\n" << r.err;
        continue;
      }
      EXPECT_TRUE(std::regex_match(r.err, refusal)) << door << "\n" << r.err;
    }
    // The gateway that converts a table to Parquet.
    if (!table) continue;
    const std::string lake_name = "x" + std::to_string(&c - cases.data()) + ".parquet.kz9";
    std::filesystem::copy_file(dir.path() + "/x.kz9", dir.path() + "/lake/" + lake_name);
    const std::string got = "cd '" + dir.path() + "' && curl -s --max-time 60 -o gate.txt -w '%{http_code}' '" +
                            gate.url("/" + lake_name.substr(0, lake_name.size() - 4)) + "' >gate_status.txt";
    ASSERT_EQ(std::system(got.c_str()), 0) << label;
    EXPECT_EQ(base::read_file(dir.path() + "/gate_status.txt"), "500") << label;
    const std::string gate_body = base::read_file(dir.path() + "/gate.txt");
    EXPECT_EQ(gate_body.rfind("the object cannot be read: '" + lake_name + "' is damaged: ", 0), 0u)
        << label << ": " << gate_body;
    EXPECT_TRUE(gate_body.find(words) != std::string::npos || gate_body.find("row count mismatch") != std::string::npos)
        << label << ": " << gate_body;
  }
  if (!served) GTEST_SKIP() << "nginx did not start: kz9remote was not checked";
}

TEST_F(Program, AutoSelectionLineNamesATableDelimiter) {
  base::write_file(dir.path() + "/t.tsv", "a\tb\n1\t2\n3\t4\n5\t6\n");
  Outcome r = kz9(dir.path(), "compress auto t.tsv t.kz9 --delim ';'");
  const std::string line = first_line(r.out);
  EXPECT_EQ(line.rfind("[auto] selected codec: ", 0), 0u) << line;
  EXPECT_NE(line.find("  (delimiter='\\t')  [--optimize size]"), std::string::npos) << line;
}

TEST_F(Program, CompressAutoThenDecompressRestoresTheSample) {
  Outcome c = kz9(dir.path(), "compress auto sshd.log out.kz9");
  ASSERT_EQ(c.status, 0) << c.err;
  // An sshd log goes to one of the two log codecs, whichever is smaller.
  const std::string sel = first_line(c.out);
  EXPECT_TRUE(sel == "[auto] selected codec: ssh  [--optimize size]" ||
              sel == "[auto] selected codec: log  [--optimize size]")
      << sel;
  EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  Outcome d = kz9(dir.path(), "decompress out.kz9 back.log");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(base::read_file(dir.path() + "/back.log"), base::read_file(dir.path() + "/sshd.log"));

  // Framed streaming compress of the same file, small chunks.
  Outcome s = kz9(dir.path(), "compress ssh sshd.log s.kz9 --stream --chunk-lines 100 --backend zstd");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(first_line(s.out), "[ssh/stream] sshd.log");
  ASSERT_EQ(kz9(dir.path(), "decompress s.kz9 back2.log").status, 0);
  EXPECT_EQ(base::read_file(dir.path() + "/back2.log"), base::read_file(dir.path() + "/sshd.log"));

  // Streaming onto its own input is refused and leaves the input intact.
  Outcome same = kz9(dir.path(), "compress ssh sshd.log ./sshd.log --stream");
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(base::read_file(dir.path() + "/sshd.log"), base::read_file(std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log"));
}

TEST_F(Program, DamagedContainerIsRefusedAndLeavesNoOutput) {
  ASSERT_EQ(kz9(dir.path(), "compress ssh sshd.log out.kz9").status, 0);
  std::string blob = base::read_file(dir.path() + "/out.kz9");
  blob[blob.size() - 40] ^= 0x01;  // inside the body, before the trailer
  base::write_file(dir.path() + "/bad.kz9", blob);
  Outcome d = kz9(dir.path(), "decompress bad.kz9 back.log");
  EXPECT_EQ(d.status, 2) << d.err;
  EXPECT_EQ(first_line(d.err).rfind("error: not a valid KZ-9 file (", 0), 0u) << d.err;
  EXPECT_FALSE(base::path_exists(dir.path() + "/back.log"));
}

// A whole-file compress holds its input in memory: one the memory left
// cannot hold (here a 150 MB address space for 30 MB of log) ends with
// status 1, one line naming what compresses it in bounded memory, and
// nothing left, neither the output nor a temporary.
TEST_F(Program, AWholeFileCompressOutOfMemoryNamesTheStreamingOne) {
  std::string log;
  for (int i = 0; log.size() < (30u << 20); ++i)
    log += "Jan  1 12:00:" + std::to_string(10 + i % 50) + " host sshd[" + std::to_string(1000 + i % 9000) +
           "]: Accepted password for user" + std::to_string(i % 97) + " from 10.0." + std::to_string(i % 256) +
           ".1 port " + std::to_string(i % 65536) + " ssh2\n";
  base::write_file(dir.path() + "/big.log", log);
  log.clear();
  std::filesystem::create_directory(dir.path() + "/tmp");
  const std::string cmd = "cd '" + dir.path() + "' && ulimit -v 150000 && TMPDIR='" + dir.path() + "/tmp' '" +
                          KZ9_BIN_DIR + "/kz9' compress log big.log o.kz9 >/dev/null 2>stderr.txt";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
  EXPECT_EQ(base::read_file(dir.path() + "/stderr.txt"),
            "error: out of memory: a whole-file compress holds the input in memory; --stream compresses it in "
            "bounded memory\n");
  EXPECT_FALSE(base::path_exists(dir.path() + "/o.kz9"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/tmp"));
}

// A file that reads differently when the proof reads it again is refused:
// the refusal line where the report goes (standard error when the archive
// itself goes to standard output), status 2, nothing written.
// /proc/self/io counts the bytes the process has read, so the bounded
// pipeline's second read of it never matches its first.
TEST_F(Program, ARefusedProofSaysSoAndEndsWithTwo) {
  if (!base::path_exists("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io";
  const std::string line = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n";
  Outcome to_file = kz9(dir.path(), "compress qcolumnar /proc/self/io o.kz9 --stream");
  EXPECT_EQ(to_file.status, 2) << to_file.err;
  EXPECT_EQ(to_file.out, line);
  EXPECT_EQ(to_file.err, "");
  EXPECT_FALSE(base::path_exists(dir.path() + "/o.kz9"));
  Outcome to_stdout = kz9(dir.path(), "compress qcolumnar /proc/self/io - --stream");
  EXPECT_EQ(to_stdout.status, 2) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, "");
  EXPECT_EQ(to_stdout.err, line);
}

// arrow, page and fetch run in kz9_engines beside kz9; a kz9 without it
// says so in one line and ends with the subcommand's failure status, and
// every other subcommand still works: sql, bundle (with the extraction of
// decompress) and migrate run in kz9 itself.
TEST_F(Program, LargeSubcommandsWithoutTheFullProgramSayItInOneLine) {
  const std::string alone = dir.path() + "/alone";
  std::filesystem::create_directory(alone);
  std::error_code ec;
  std::filesystem::create_hard_link(std::string(KZ9_BIN_DIR) + "/kz9", alone + "/kz9", ec);
  if (ec) std::filesystem::copy_file(std::string(KZ9_BIN_DIR) + "/kz9", alone + "/kz9");
  const struct {
    const char* args;
    int status;
    const char* err;
  } cases[] = {
      {"arrow t.kz9", 1, "error: the arrow subcommand is not installed in this build (no kz9_engines beside kz9)\n"},
      {"page t.kz9 t.html", 3, "error: the page subcommand is not installed in this build (no kz9_engines beside kz9)\n"},
      {"fetch http://127.0.0.1:1/x o.kz9", 4,
       "error: the fetch subcommand is not installed in this build (no kz9_engines beside kz9)\n"},
  };
  for (const auto& c : cases) {
    const std::string cmd = "cd '" + dir.path() + "' && alone/kz9 " + c.args + " >stdout.txt 2>stderr.txt";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, c.status) << c.args;
    EXPECT_EQ(base::read_file(dir.path() + "/stdout.txt"), "") << c.args;
    EXPECT_EQ(base::read_file(dir.path() + "/stderr.txt"), c.err) << c.args;
  }
  // Usage errors still come from kz9's own grammar.
  const std::string usage = "cd '" + dir.path() + "' && alone/kz9 arrow >stdout.txt 2>stderr.txt";
  const int urc = std::system(usage.c_str());
  EXPECT_EQ(WIFEXITED(urc) ? WEXITSTATUS(urc) : -1, 2);
  EXPECT_EQ(first_line(base::read_file(dir.path() + "/stderr.txt")).rfind("usage: kz9 arrow ", 0), 0u);
  // The core paths need nothing beside kz9.
  const std::string round = "cd '" + dir.path() +
                            "' && alone/kz9 compress ssh sshd.log o.kz9 >/dev/null"
                            " && alone/kz9 decompress o.kz9 back.log >/dev/null";
  ASSERT_EQ(std::system(round.c_str()), 0);
  EXPECT_EQ(base::read_file(dir.path() + "/back.log"), base::read_file(dir.path() + "/sshd.log"));
  EXPECT_FALSE(base::path_exists(dir.path() + "/t.html"));

  base::write_file(dir.path() + "/t.csv", "id,v\n1,a\n2,b\n");
  const std::string own = "cd '" + dir.path() +
                          "' && alone/kz9 compress qcolumnar t.csv q.kz9 --keep-queryable >/dev/null"
                          " && alone/kz9 sql q.kz9 'SELECT v WHERE id = 2' >sql.txt 2>/dev/null"
                          " && alone/kz9 bundle b.kz9 sshd.log >/dev/null"
                          " && alone/kz9 decompress b.kz9 out >/dev/null"
                          " && mkdir src && cp sshd.log src/ && alone/kz9 migrate src dst >/dev/null";
  ASSERT_EQ(std::system(own.c_str()), 0);
  EXPECT_EQ(base::read_file(dir.path() + "/sql.txt"), "b\n");
  EXPECT_EQ(base::read_file(dir.path() + "/out/sshd.log"), base::read_file(dir.path() + "/sshd.log"));
  EXPECT_TRUE(base::path_exists(dir.path() + "/dst/sshd.log.kz9"));
}

}  // namespace
