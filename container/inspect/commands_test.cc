// The inspection and query commands run through the kz9 program: standard
// output, standard error and exit status for each case, and no temporary
// file left behind (the child's TMPDIR is checked after every run).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container/constants.h"
#include "core/files.h"

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Entries of a directory, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// Each test gets its own directory of inputs, archives made by the kz9 program itself and damaged
// copies of one of them, so a test may overwrite any of these files without disturbing another.
class Commands : public testing::Test {
 protected:
  // The order matters: the compressions read the plain inputs, and the damaged copies are cut from
  // s.kz9. A compression that fails stops the set-up, and the test body is then not run.
  void SetUp() override {
    ::mkdir((dir.path() + "/tmp").c_str(), 0700);
    put("sshd.log", base::read_file(std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log"));
    // The rows hold the hard cases: a comma inside quotes, doubled quotes, the lone byte 0xE9,
    // which is not valid UTF-8, and a colon in eve:x, so that --eq name:eve:x must split at its
    // first colon only.
    put("t.csv",
        "id,name,score\n1,alice,3.5\n2,\"bob, jr\",4\n3,ca\xe9,5\n4,dan,2\n5,\"say \"\"hi\"\"\",7\n6,eve:x,1\n");
    put("plain.txt", "hello, not a container\n");
    put("magic4", base::Bytes(kz9::MAGIC));
    // chr2 at 120 falls within the chr1 positions, so a region must match the chromosome as well
    // as the range: chr1:100-200 keeps 100 and 150 and leaves out 250 and the chr2 line.
    put("v.vcf",
        "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
        "chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\nchr1\t150\t.\tC\tT\t.\tPASS\t.\tGT\t1|1\n"
        "chr2\t120\t.\tG\tA\t.\tPASS\t.\tGT\t0|0\nchr1\t250\t.\tT\tC\t.\tPASS\t.\tGT\t0|1\n");
    ASSERT_EQ(run("compress ssh sshd.log s.kz9").status, 0);
    ASSERT_EQ(run("compress log sshd.log f.kz9 --stream").status, 0);
    // info counts 7 rows, the header line among them, so groups of two hold the header and id 1,
    // then 2 and 3, 4 and 5, and 6 alone. The scanned and skipped counts in the table rest on
    // this: ids 4 to 5 need one group of the four.
    ASSERT_EQ(run("compress qcolumnar t.csv t.kz9 --keep-queryable --quoted --row-group 2").status, 0);
    ASSERT_EQ(run("compress vcf v.vcf v.kz9").status, 0);
    const base::Bytes s = base::read_file(path("s.kz9"));
    // Damaged copies: digest byte, body byte, last byte cut, trailer cut.
    base::Bytes digest_flip = s, body_flip = s;
    // The trailer is a 32-byte digest and then a 4-byte marker, so the tenth byte from the end
    // lies in the digest and the marker stays whole. The trailer is still recognised, but its
    // digest no longer fits the content.
    digest_flip[s.size() - 10] ^= 0x01;
    body_flip[s.size() / 2] ^= 0x40;
    put("digest_flip.kz9", digest_flip);
    put("body_flip.kz9", body_flip);
    // One byte short breaks the marker, which must count as a cut file with status 2. With the
    // whole trailer gone, as in the next copy, the file merely cannot be verified, and integrity
    // gives status 1.
    put("cut1.kz9", s.substr(0, s.size() - 1));
    put("no_trailer.kz9", s.substr(0, s.size() - kz9::INTEG_LEN));
    // A 1,000-byte core of codec 0 with a trailer, and a qcolumnar head whose
    // streams cannot be read.
    base::Bytes core = base::Bytes(kz9::MAGIC) + '\x00' + base::Bytes(995, 'x');
    // 4 bytes of magic, 1 of codec id and 995 of filler make the core, and the 36 of the trailer
    // give the 1036 in the name. The digest is a constant, not computed from the core.
    put("k1036.kz9", core + base::Bytes(32, '\x11') + base::Bytes(kz9::INTEG_MAGIC));
    // The trailer follows the magic directly, so its first digest byte stands where a codec id
    // would; the expected verdict is still a file that ends before its codec id.
    put("magic_trailer", base::Bytes(kz9::MAGIC) + base::Bytes(32, '\x22') + base::Bytes(kz9::INTEG_MAGIC));
    put("trailer_only", base::Bytes(32, '\x22') + base::Bytes(kz9::INTEG_MAGIC));
    // The hex escape ends at the g, which is no hex digit; text starting with a to f here would be
    // swallowed into the escape.
    put("badq.kz9", base::Bytes(kz9::MAGIC) + '\x07' + "\x05garbage");
  }

  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  void put(const std::string& name, const base::Bytes& data) { base::write_file(path(name), data); }

  // Runs `kz9 <args>` (shell words) in the test directory.
  Outcome run(const std::string& args) {
    // Running inside the directory lets arguments and expected messages use bare file names.
    // TMPDIR is a folder of its own, so anything found there came from the program. Every run
    // overwrites both output files.
    const std::string cmd = "cd '" + dir.path() + "' && TMPDIR='" + dir.path() + "/tmp' '" + KZ9_BIN_DIR +
                            "/kz9' " + args + " >stdout.txt 2>stderr.txt";
    const int rc = std::system(cmd.c_str());
    // system returns a wait status, so the exit code is taken from it only after a normal exit; -1
    // matches no expected status.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(path("stdout.txt")),
            base::read_file(path("stderr.txt"))};
  }

  base::TempDir dir;
};

struct Case {
  const char* args;
  int status;
  const char* out;  // expected standard output; with a leading '~' a text it must contain
  const char* err;  // expected standard error, same convention
};

void expect_text(const std::string& got, const char* want, const std::string& what) {
  if (want[0] == '~')
    EXPECT_NE(got.find(want + 1), std::string::npos) << what << " lacks: " << (want + 1) << "\n" << got;
  else
    EXPECT_EQ(got, want) << what;
}

TEST_F(Commands, Table) {
  // The factor in front of this text varies with the bytes read, so only the fixed end of the line
  // is compared.
  const std::string tail_saved = "x less I/O than full decode)\n";
  // The cases share one set of files and run in order, so what one writes is there for the next.
  // Status 1 stands for a file that is missing or has no trailer, 2 for damage, foreign files and
  // requests that cannot be served. In the queries, ids 1 to 5 and 4 to 6 intersect to 4 to 5, two
  // rows from one group, while 1 to 2 and 5 to 6 leave nothing and no group is scanned.
  const std::vector<Case> cases = {
      // info
      // A file cut after its magic, or whose directory does not hold
      // together, gets no report: the verdict every command gives, status 2.
      {"info magic4", 2, "", "error: 'magic4' is cut short: it ends before its codec id\n"},
      {"info k1036.kz9", 2, "",
       "error: 'k1036.kz9' is damaged: corrupt stream directory (stream count): checksum mismatch\n"},
      {"info s.kz9", 0, "~format      : container\ncodec       : id255 (255)\n"
                        "integrity   : SHA-256 trailer present, not checked here (kz9 integrity checks it)\n"
                        "queryable   : no (", ""},
      {"info f.kz9", 0,
       "~format      : framed/streaming\ncodec       : log (3)\n"
       "integrity   : SHA-256 trailer present, not checked here (kz9 integrity checks it)\nqueryable   : no (",
       ""},
      {"info t.kz9", 0,
       "~queryable   : yes (qcolumnar)\nrows        : 7  (structured 6)\ncolumns     : 3   row-groups: 4 (size 2)\n"
       "coltypes    : c0:int, c1:text, c2:dec\n",
       ""},
      {"info badq.kz9", 2, "",
       "error: 'badq.kz9' is damaged: corrupt stream directory (stream count): checksum mismatch\n"},
      {"info plain.txt", 2, "", "error: 'plain.txt' is not a KZ-9 file\n"},
      {"info magic_trailer", 2, "", "error: 'magic_trailer' is cut short: it ends before its codec id\n"},
      {"info trailer_only", 2, "", "error: 'trailer_only' is not a KZ-9 file\n"},
      {"info missing.kz9", 1, "", "error: cannot open 'missing.kz9': no such file\n"},
      // integrity
      {"integrity s.kz9", 0, "~s.kz9: integrity OK  (sha256 ", ""},
      {"integrity f.kz9", 0, "~f.kz9: integrity OK  (sha256 ", ""},
      // The decode's lines name the container checked, not the private file.
      {"integrity s.kz9", 0, "~] decompressed -> check of s.kz9 (", ""},
      {"integrity f.kz9", 0, "~/stream] decompressed -> check of f.kz9\n", ""},
      {"integrity digest_flip.kz9", 2, "~",
       "digest_flip.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable (KZ9Error)\n"},
      {"integrity body_flip.kz9", 2, "~", "~body_flip.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable ("},
      // A file cut inside its trailer is cut, not one written without it.
      {"integrity cut1.kz9", 2, "", "cut1.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable (cut short)\n"},
      {"integrity no_trailer.kz9", 1, "no_trailer.kz9: no integrity trailer (cannot verify)\n", ""},
      {"integrity k1036.kz9", 2, "", "k1036.kz9: INTEGRITY FAIL \u2014 file is corrupt or not decodable (KZ9Error)\n"},
      // verify and bench
      {"verify ssh sshd.log --max-lines 10", 0, "~[ssh] sshd.log: original=1033  kz9=", ""},
      {"verify ssh sshd.log --backend zstd", 0, "~  LOSSLESS=True\n", ""},
      {"bench ssh sshd.log --max-lines 1000", 0, "~\n=== KZ-9 bench: ssh / sshd.log (1,000 lines) ===\n", ""},
      {"bench ssh missing.log", 1, "", "error: cannot open 'missing.log': no such file\n"},
      // query
      {"query t.kz9 --limit 2", 0, "1,alice,3.5\n2,\"bob, jr\",4\n... (6 rows total; showing 2)\n",
       "~# matched 6 rows | scanned 4/4 row-groups (skipped 0) | read "},
      {"query t.kz9 --limit 0", 0, "... (6 rows total; showing 0)\n", "~# matched 6 rows"},
      {"query t.kz9 --limit 6 --select name,0", 0,
       "alice,1\n\"bob, jr\",2\nca\xe9,3\ndan,4\n\"say \"\"hi\"\"\",5\neve:x,6\n", "~# matched 6 rows"},
      // Every condition holds: ranges on one column intersect, and an
      // equality keeps only the rows its column's ranges keep too.
      {"query t.kz9 --where id:1:2 --where id:5:6", 0, "",
       "~# matched 0 rows | scanned 0/4 row-groups (skipped 4) | read "},
      {"query t.kz9 --where id:1:5 --where id:4:6", 0, "4,dan,2\n5,\"say \"\"hi\"\"\",7\n",
       "~# matched 2 rows | scanned 1/4 row-groups (skipped 3) | read "},
      {"query t.kz9 --eq id:3 --where id:5:6", 0, "", "~# matched 0 rows"},
      {"query t.kz9 --eq id:5 --where id:5:6", 0, "5,\"say \"\"hi\"\"\",7\n", "~# matched 1 rows"},
      {"query t.kz9 --eq name:eve:x --select score", 0, "1\n", "~# matched 1 rows"},
      {"query t.kz9 --where nope:1:2", 2, "",
       "error: \"unknown column/field 'nope'; available: ['id', 'name', 'score']\"\n"},
      {"query t.kz9 --select 'id, name'", 2, "", "~error: \"unknown column/field ' name'"},
      {"query s.kz9", 2, "",
       "error: 's.kz9' is not a queryable KZ-9 file (it is stored in its raw form); re-compress with `kz9 compress "
       "qcolumnar ... --keep-queryable` (CSV) or `kz9 compress qjson ... --keep-queryable` (NDJSON)\n"},
      {"query t.kz9 --where id:1", 2, "", "~kz9 query: error: argument --where: "},  // a usage error
      // VCF region extraction
      {"query v.kz9 --region chr1:0100-0200", 2, "", "error: --region requires --extract OUT.kz9\n"},
      // A region no extraction can use is a usage error, an input that is
      // not a container a decode failure: both status 2.
      {"query v.kz9 --region chr1:100 --extract r.kz9", 2, "",
       "error: bad region 'chr1:100', expected CHR:START-END\n"},
      {"query v.kz9 --region chr1:0100-0200 --extract r.kz9", 0,
       "~extracted 2 variants in chr1:0100-0200 -> r.kz9  (a new verified sub-cohort .kz9)\n", ""},
      // The reports name what the private files hold, never the files.
      {"query v.kz9 --region chr1:0100-0200 --extract r3.kz9", 0,
       "~] decompressed -> a private copy of v.kz9 (", ""},
      {"query v.kz9 --region chr1:0100-0200 --extract r4.kz9", 0, "~[vcf] chr1:0100-0200 of v.kz9\n", ""},
      {"query t.kz9 --where id:1:2 --extract e.kz9", 0, "~[qcolumnar] matching rows\n", "~# matched 2 rows"},
      {"query plain.txt --region chr1:1-2 --extract r2.kz9", 2, "", "error: 'plain.txt' is not a KZ-9 file\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    // A bare tilde leaves the stream unchecked, while an empty string demands that nothing was
    // written.
    if (c.out[0] != '~' || c.out[1]) expect_text(r.out, c.out, std::string(c.args) + " stdout");
    if (c.err[0] != '~' || c.err[1]) expect_text(r.err, c.err, std::string(c.args) + " stderr");
    if (r.err.rfind("# matched ", 0) == 0) {
      EXPECT_EQ(r.err.substr(r.err.size() - tail_saved.size()), tail_saved) << c.args;
    }
    // Checked after each run, so a leftover is charged to the command that made it.
    EXPECT_TRUE(entries(dir.path() + "/tmp").empty()) << c.args << " left a temporary file";
    for (const std::string& text : {r.out, r.err}) {
      // Private working files must not show in messages either, neither by their folder nor by a
      // name holding .kz9tmp.
      EXPECT_EQ(text.find(dir.path() + "/tmp"), std::string::npos) << c.args << " names a temporary file:\n" << text;
      EXPECT_EQ(text.find(".kz9tmp"), std::string::npos) << c.args << " names a temporary file:\n" << text;
    }
  }
  // The refused extraction from plain.txt must not have created its output.
  EXPECT_FALSE(base::path_exists(path("r2.kz9")));
}

TEST_F(Commands, RegionExtractDecodesToTheSelectedLines) {
  ASSERT_EQ(run("query v.kz9 --region chr1:100-200 --extract r.kz9").status, 0);
  ASSERT_EQ(run("decompress r.kz9 r.vcf").status, 0);
  EXPECT_EQ(base::read_file(path("r.vcf")),
            "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
            "chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\nchr1\t150\t.\tC\tT\t.\tPASS\t.\tGT\t1|1\n");
  // The output may name the source: it is decoded whole first.
  ASSERT_EQ(run("query v.kz9 --region chr2:1-999 --extract v.kz9").status, 0);
  // v.kz9 now holds the extract. The range 1-999 covers every position in the sample, so the
  // chromosome alone picks the chr2 line.
  ASSERT_EQ(run("decompress v.kz9 v2.vcf").status, 0);
  EXPECT_EQ(base::read_file(path("v2.vcf")),
            "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
            "chr2\t120\t.\tG\tA\t.\tPASS\t.\tGT\t0|0\n");
}

TEST_F(Commands, ExtractedRowsScanBackWithEveryByte) {
  // Rows 2 to 5 include the quoted comma, the 0xE9 byte and the doubled quotes, and --select also
  // swaps two columns and drops score, so the new archive cannot be a plain copy of stored rows.
  const Outcome r = run("query t.kz9 --where id:2:5 --select name,id --extract o.kz9");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted 4 matching rows -> o.kz9  (a new verified, queryable .kz9 \u2014 source never "
                       "rehydrated)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.rfind("# matched 4 rows", 0), 0u) << r.err;
  const Outcome back = run("query o.kz9");
  EXPECT_EQ(back.status, 0);
  // All four rows come back without a condition, in the selected column order and with no header
  // line.
  EXPECT_EQ(back.out, "\"bob, jr\",2\nca\xe9,3\ndan,4\n\"say \"\"hi\"\"\",5\n");
  EXPECT_EQ(run("info o.kz9").out.find("queryable   : yes (qcolumnar)") != std::string::npos, true);
}

}  // namespace
