// The media command line: lines and statuses, in process and as programs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "apps/media/build.h"
#include "apps/media/cli.h"
#include "apps/media/format.h"
#include "apps/media/ops.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace kz9_media {
namespace {

// Gives each test its own directory holding c.kz9, a container of six grey frames 64 wide and 48
// high at the default 30 frames a second, so frame k stands at k / 30 seconds. Tests build paths
// with at() and call run(), which drives the command line in process and catches both streams;
// exceptions pass through it to the test.
class MediaCli : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<FrameArray> frames;
    for (int k = 0; k < 6; ++k) {
      FrameArray f = FrameArray::grey(48, 64);
      // The factor k + 1 makes the frames differ while keeping them the same on every run: byte
      // 100 is 100 in frame 0 and 300 % 251 = 49 in frame 2.
      for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<uint8_t>((i * (k + 1)) % 251);
      frames.push_back(f);
    }
    build(frames, at("c.kz9"));
  }
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    // No program name is passed, so usage lines carry the default "kz9 media".
    const int status = cli(argv, out, err);
    return {status, out.str(), err.str()};
  }
  base::TempDir dir;
};

TEST_F(MediaCli, LinesAndStatuses) {
  const std::string c = at("c.kz9");
  // The expected digest is worked out from the stored payload of frame 5, cut to the 16 hex digits
  // the get line shows.
  const std::string sha = base::sha256_hex(_payload(*std::make_unique<MediaFile>(c), _index(c).ps, _index(c).idx[5])).substr(0, 16);
  // The status and err must match in full, but out is only the start of the expected output, so an
  // empty out accepts any text.
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out, err;
  };
  // Some rows pin down rules that are easy to miss. An unknown query kind is refused even though
  // its container does not exist, so the kind is checked before the file. Get repeats the number
  // as typed, "005", while reading frame 5. The time window takes frames 1 and 2, at about 0.033
  // and 0.067. For the list 1,1,2 a clip counts 3 frames, as repeats are kept, but a redaction
  // counts 2, as a frame is blacked once. A motion threshold of -100 lets through every frame but
  // the first.
  const Case cases[] = {
      {{}, 2, "", "usage: kz9 media build|info|query|get|clip|export|redact|verify ...\n"},
      {{"frobnicate"}, 2, "", "unknown media op: frobnicate\n"},
      {{"--help"}, 0, "usage: kz9 media build|info|query|get|clip|export|redact|verify ...\n\n", ""},
      {{"query", "-h", c}, 0, "usage: kz9 media query CONTAINER time T0 T1 | motion [Z] | cuts | similar I\n", ""},
      {{"verify", "--help"}, 0, "usage: kz9 media verify CONTAINER\n", ""},
      {{"info", "--help"}, 0,
       "usage: kz9 media info CONTAINER\n\nframe count, rate, duration, resolution and size\n\nWords after the last one "
       "above are ignored.\n",
       ""},
      {{"BUILD"}, 2, "", "unknown media op: BUILD\n"},
      {{"query", at("missing.kz9"), "nearest"}, 2, "", "query kinds: time t0 t1 | motion [z] | cuts | similar i\n"},
      {{"verify", c}, 0, "verify: ok=True\n", ""},
      {{"get", c, "5"}, 0, "frame 5 -> (in-memory)  sha256=" + sha + "\xE2\x80\xA6\n", ""},
      {{"get", c, "005", at("f.png")}, 0, "frame 005 -> " + at("f.png") + "  sha256=" + sha + "\xE2\x80\xA6\n", ""},
      {{"query", c, "time", " 0.03 ", "1e-1"}, 0, "[1, 2]\n", ""},  // frame 3 is stored as 0.10000000149
      {{"query", c, "cuts"}, 0, "[]\n", ""},
      {{"query", c, "motion", "-100"}, 0, "[1, 2, 3, 4, 5]\n", ""},
      {{"query", c, "similar", "0"}, 0, "", ""},  // five positions, checked below
      {{"clip", c, at("k.kz9"), "1,1,2"}, 0, "clip 3 frames -> " + at("k.kz9") + " (", ""},
      {{"redact", c, at("r.kz9"), "1,1,2"}, 0, "redacted 2 frames -> " + at("r.kz9") + "\n", ""},
      {{"export", c, at("g.gif"), "0,2"}, 0, "exported -> " + at("g.gif") + "\n", ""},
  };
  for (const auto& k : cases) {
    const Outcome r = run(k.argv);
    const std::string what = k.argv.empty() ? "(none)" : k.argv[0] + (k.argv.size() > 2 ? " " + k.argv[2] : "");
    EXPECT_EQ(r.status, k.status) << what;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(r.out.rfind(k.out, 0), 0u) << what << ": " << r.out;
    EXPECT_EQ(r.err, k.err) << what;
  }
  // Only the length is compared: five one-digit positions must be listed, in whatever order their
  // distances put them.
  EXPECT_EQ(run({"query", c, "similar", "0"}).out.size(), std::string("[1, 2, 3, 4, 5]\n").size());
  // The size in the middle of the line depends on the encoded packets, so the table checks its
  // start and this its end.
  EXPECT_NE(run({"clip", c, at("k.kz9"), "1,1,2"}).out.find(" KB, verified)\n"), std::string::npos);
}

TEST_F(MediaCli, InfoAndVerifyLines) {
  // With no frames the file is the bare 49 bytes of 49 + 181 * frames, the duration prints as 0
  // instead of 0.0, and the resolution is a dash.
  build_payloads(std::vector<base::Bytes>{}, at("e.kz9"));
  EXPECT_EQ(run({"info", at("e.kz9")}).out, "{'frames': 0, 'fps': 30.0, 'duration_s': 0, 'resolution': '-', 'bytes': 49}\n");
  // The one-byte packet is no image, so the resolution can come only from the given shape: height
  // 48 and width 64 print as 64x48. The rate comes back as 29.969999313354492 because it is stored
  // in single precision.
  build_payloads({"x"}, at("one.kz9"), std::nullopt, std::vector<std::array<double, 3>>{{48, 64, 1}}, 29.97);
  const std::string one_size = std::to_string(base::file_size(at("one.kz9")));
  EXPECT_EQ(run({"info", at("one.kz9")}).out,
            "{'frames': 1, 'fps': 29.969999313354492, 'duration_s': 0.0, 'resolution': '64x48', 'bytes': " + one_size + "}\n");
  // The last of six frames stands at 5 / 30 = 0.1667 seconds, printed as 0.17.
  EXPECT_EQ(run({"info", at("c.kz9")}).out.rfind("{'frames': 6, 'fps': 30.0, 'duration_s': 0.17, 'resolution': '64x48', 'bytes': ", 0), 0u);
  // Words after the container are ignored, as the help says.
  EXPECT_EQ(run({"info", at("c.kz9"), "extra", "--words"}).out, run({"info", at("c.kz9")}).out);

  base::Bytes b = base::read_file(at("c.kz9"));
  // The offset is 17 + 1086 = 1103, which is 32 bytes before the payloads start at 49 + 1086 =
  // 1135. No payload changes, so verify fails without naming a frame.
  b[17 + 181 * 6] ^= 1;  // the global digest alone
  base::write_file(at("g.kz9"), b);
  EXPECT_EQ(run({"verify", at("g.kz9")}).out, "verify: ok=False\n");
  EXPECT_EQ(run({"verify", at("g.kz9")}).status, 2);
  b = base::read_file(at("c.kz9"));
  // A byte 100 from the end falls in the last packet, so here verify can name frame 5.
  b[b.size() - 100] ^= 1;
  base::write_file(at("t.kz9"), b);
  const Outcome t = run({"verify", at("t.kz9")});
  EXPECT_EQ(t.out, "verify: ok=False, tampered_frame=5\n");
  EXPECT_EQ(t.status, 2);
}

// Halves go to the even neighbour: 2.5 prints as 2, 3.5 as 4 and 1.5 as 2. Rounding halves up
// would show 3 for the first size, and cutting would show 3 for the second.
TEST_F(MediaCli, KilobytesRoundHalfToEven) {
  // A container of one packet sized so that the file is 2500 or 3500 bytes.
  for (const auto& [bytes, kb] : std::vector<std::pair<size_t, std::string>>{{2500, "2"}, {3500, "4"}, {1500, "2"}}) {
    if (bytes < 230) continue;
    // One record costs 49 + 181 = 230 bytes besides its packet, so a packet of 2270 bytes makes a
    // file of 2500.
    build_payloads({base::Bytes(bytes - 230, 'x')}, at("s.kz9"));
    ASSERT_EQ(base::file_size(at("s.kz9")), bytes);
    // Clipping the only frame gives a container of the same size, so the printed figure is that of
    // the chosen byte count.
    const Outcome r = run({"clip", at("s.kz9"), at("s2.kz9"), "0"});
    EXPECT_EQ(r.out, "clip 1 frames -> " + at("s2.kz9") + " (" + kb + " KB, verified)\n");
  }
}

// A number word no run can use, or a word missing, is refused as the
// argument parser refuses a value or a missing argument (status 2, the
// operation's usage line, the word named) before any file is opened: the
// containers named here do not exist.
TEST_F(MediaCli, NumberWordsOutOfBoundsAndMissingWordsAreUsageErrors) {
  // The output x is looked for after each case, to show that a refusal creates nothing.
  const std::string m = at("missing.kz9"), x = at("x.kz9");
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // the line after the usage line
  };
  // A trailing comma leaves an empty last item, which is refused like an empty one in the middle,
  // and an empty list is one empty item. When several words are missing, one message names them
  // all in the order of the help.
  const Case cases[] = {
      {{"clip", m, x, "1,,2"}, "kz9 media clip: error: argument I,J,...: invalid int value: ''"},
      {{"clip", m, x, "1,2,"}, "kz9 media clip: error: argument I,J,...: invalid int value: ''"},
      {{"redact", m, x, ""}, "kz9 media redact: error: argument I,J,...: invalid int value: ''"},
      {{"export", m, at("x.gif"), "0,-1"}, "kz9 media export: error: argument I,J,...: must not be negative, got -1"},
      {{"get", m, "one"}, "kz9 media get: error: argument I: invalid int value: 'one'"},
      {{"get", m, "-1", x}, "kz9 media get: error: argument I: must not be negative, got -1"},
      {{"query", m, "time", "0", "soon"}, "kz9 media query: error: argument T1: invalid float value: 'soon'"},
      {{"query", m, "time", "0x10", "1"}, "kz9 media query: error: argument T0: invalid float value: '0x10'"},
      {{"query", m, "time", "0", "inf"}, "kz9 media query: error: argument T1: must be a finite number, got inf"},
      {{"query", m, "motion", "nan"}, "kz9 media query: error: argument Z: must be a finite number, got nan"},
      {{"query", m, "similar", "-2"}, "kz9 media query: error: argument I: must not be negative, got -2"},
      {{"build", at("missing.mkv"), x, "0"}, "kz9 media build: error: argument STEP: must be at least 1, got 0"},
      {{"build"}, "kz9 media build: error: the following arguments are required: VIDEO, OUT.kz9"},
      {{"build", at("missing.mkv")}, "kz9 media build: error: the following arguments are required: OUT.kz9"},
      {{"info"}, "kz9 media info: error: the following arguments are required: CONTAINER"},
      {{"verify"}, "kz9 media verify: error: the following arguments are required: CONTAINER"},
      {{"get", m}, "kz9 media get: error: the following arguments are required: I"},
      {{"query", m}, "kz9 media query: error: the following arguments are required: time|motion|cuts|similar"},
      {{"query", m, "time", "0"}, "kz9 media query: error: the following arguments are required: T1"},
      {{"query", m, "similar"}, "kz9 media query: error: the following arguments are required: I"},
      {{"clip", m}, "kz9 media clip: error: the following arguments are required: OUT.kz9, I,J,..."},
      {{"export", m, at("x.gif")}, "kz9 media export: error: the following arguments are required: I,J,..."},
      {{"redact"}, "kz9 media redact: error: the following arguments are required: CONTAINER, OUT.kz9, I,J,..."},
  };
  for (const auto& k : cases) {
    const Outcome r = run(k.argv);
    EXPECT_EQ(r.status, 2) << k.err;
    EXPECT_EQ(r.out, "") << k.err;
    // Two lines are expected: the usage line, checked only as far as the operation's name, and the
    // refusal, checked in full. Without a line break, npos + 1 wraps to 0 and the whole text is
    // compared, which then fails.
    const size_t nl = r.err.find('\n');
    EXPECT_EQ(r.err.rfind("usage: kz9 media " + k.argv[0] + " ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(nl + 1), k.err + "\n");
    EXPECT_FALSE(base::path_exists(x));
  }
  // What is left raises: a video that cannot be read.
  EXPECT_THROW(run({"build", at("missing.mkv"), x}), base::Error);
  // The unreadable video must fail without leaving an output behind.
  EXPECT_FALSE(base::path_exists(x));
}

TEST_F(MediaCli, PathsThatAreNotUtf8PrintTheirBytesEscaped) {
  // The bytes c3 a9 form a valid UTF-8 character and print unchanged. The lone ff is not valid and
  // prints as the four characters \xff, while the file on disk keeps the raw byte in its name.
  const std::string odd = at("caf\xc3\xa9-\xff.kz9");
  const Outcome r = run({"clip", at("c.kz9"), odd, "0"});
  EXPECT_EQ(r.out.rfind("clip 1 frames -> " + at("caf\xc3\xa9-\\xff.kz9") + " (", 0), 0u) << r.out;
  EXPECT_TRUE(base::path_exists(odd));
}

// Runs the built programs through a shell, which covers what run() cannot: the exit status and
// error text made from an exception. It needs ffmpeg on the path to make the source video.
TEST_F(MediaCli, ProgramsRunTheCommandLine) {
  ASSERT_EQ(base::run_status("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 7 -pix_fmt yuv420p '" + at("v.y4m") + "'"), 0);
  for (const std::string prog : {"kz9_media", "kz9 media"}) {
    // The command stays unquoted in the shell lines below, so "kz9 media" splits into the program
    // kz9 and its first argument.
    const std::string bin = std::string(KZ9_BIN_DIR) + "/" + prog;
    // A step of 2 over 7 frames takes frames 0, 2, 4 and 6, hence the 4 in the expected line.
    const auto [st, out] = base::run_output(bin + " build '" + at("v.y4m") + "' '" + at("v.kz9") + "' 2");
    EXPECT_EQ(st, 0) << prog;
    EXPECT_EQ(out.rfind("built 4 frames -> " + at("v.kz9") + " (", 0), 0u) << prog << ": " << out;
    EXPECT_EQ(base::run_status(bin + " verify '" + at("v.kz9") + "' >/dev/null"), 0) << prog;
    EXPECT_EQ(base::run_status(bin + " 2>/dev/null"), 2) << prog;
    // Usage lines name the command as it was run.
    const auto [st_help, help] = base::run_output(bin + " build --help");
    EXPECT_EQ(st_help, 0) << prog;
    EXPECT_EQ(help.rfind("usage: " + prog + " build VIDEO OUT.kz9 [STEP]\n", 0), 0u) << prog << ": " << help;
    const auto [st2, err] = base::run_output(bin + " info '" + at("missing.kz9") + "' 2>&1");
    // An error raised by an operation ends the program with status 1, which sets it apart from the
    // 2 of a usage error or a failed verification.
    EXPECT_EQ(st2, 1) << prog;
    EXPECT_EQ(err, "error: cannot open '" + at("missing.kz9") + "': no such file\n") << prog;
    // The number 9 is well formed and passes the argument check; only the container's own count of
    // 4 frames rules it out, so the status is 1 and no usage line appears.
    const auto [st3, err3] = base::run_output(bin + " get '" + at("v.kz9") + "' 9 2>&1");
    EXPECT_EQ(st3, 1) << prog;
    EXPECT_EQ(err3, "error: frame index 9 out of range for 4 frames\n") << prog;
  }
}

// "-" as the output is standard output: it carries the container, frame
// or GIF alone, byte for byte what a named file gets, and the run's line
// goes to standard error. A terminal is refused before anything is read.
TEST_F(MediaCli, StandardOutputTakesTheFileAloneAndNeverATerminal) {
  ASSERT_EQ(base::run_status("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 7 -pix_fmt yuv420p '" + at("v.y4m") + "'"), 0);
  const std::string bin = std::string(KZ9_BIN_DIR) + "/kz9 media";
  const std::string c = "'" + at("c.kz9") + "'";
  struct Case {
    // The first two fields are the same command with a named file and with a dash; line is the
    // report up to the output's name.
    std::string named, piped, line;  // OUT stands for the output
  } cases[] = {
      {"build '" + at("v.y4m") + "' OUT", "build '" + at("v.y4m") + "' - ", "built 7 frames -> "},
      {"get " + c + " 3 OUT", "get " + c + " 3 -", "frame 3 -> "},
      {"clip " + c + " OUT 0,2", "clip " + c + " - 0,2", "clip 2 frames -> "},
      {"export " + c + " OUT 1,2", "export " + c + " - 1,2", "exported -> "},
      {"redact " + c + " OUT 1", "redact " + c + " - 1", "redacted 1 frames -> "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.piped);
    std::string named = k.named;
    named.replace(named.find("OUT"), 3, "'" + at("named.out") + "'");
    // The named run gives the reference bytes, and each case overwrites the same file.
    ASSERT_EQ(base::run_status(bin + " " + named + " >/dev/null"), 0);
    const auto [st, piped] = base::run_output(bin + " " + k.piped + " 2>'" + at("err.txt") + "'");
    EXPECT_EQ(st, 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing binary data into the test log;
    // the message gives the size instead.
    EXPECT_TRUE(piped == base::read_file(at("named.out"))) << "the file alone, " << piped.size() << " bytes";
    const std::string err = base::read_file(at("err.txt"));
    // Build, get and clip print more after the output's name, so a space follows the dash, while
    // export and redact end the line there.
    EXPECT_EQ(err.rfind(k.line + "- ", 0) == 0 || err == k.line + "-\n", true) << err;
    EXPECT_FALSE(base::path_exists(at("-")));

    // The same command now has a terminal as its output. Besides the status and the refusal, the
    // captured text must lack the marker of each of the three formats, so not even the beginning
    // of a file was sent.
    const auto [status, shown] = base::run_on_terminal(bin + " " + k.piped);
    EXPECT_EQ(status, 2) << shown;
    EXPECT_NE(shown.find(": refusing to write the "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("KZ9V"), std::string::npos) << "no container reached the terminal";
    EXPECT_EQ(shown.find("PNG"), std::string::npos) << "no frame reached the terminal";
    EXPECT_EQ(shown.find("GIF8"), std::string::npos) << "no GIF reached the terminal";
  }
}

// A clip or a redacted copy is a new container: named as its own source,
// however the name is spelt (./, the absolute path, a symbolic or a hard
// link), it is refused before anything is written, and the folder keeps
// every file as it was.
TEST_F(MediaCli, ClipAndRedactNeverWriteOverTheirSource) {
  // Two seconds at 10 frames a second give 20 frames, well under the build's limit of 120, so the
  // container holds them all and the count at the end can be exact.
  ASSERT_EQ(base::run_status("ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=64x48:rate=10 -pix_fmt yuv420p '" +
                             at("v.mp4") + "'"),
            0);
  // The links are made next to the container, so three names lead to the same data. The tmp folder
  // must exist before the first listing, as it is part of what is compared.
  ASSERT_EQ(base::run_status("cd '" + dir.path() + "' && '" + KZ9_BIN_DIR + "/kz9_media' build v.mp4 m.kz9 >/dev/null && " +
                             "ln -s m.kz9 sym.kz9 && ln m.kz9 hard.kz9 && mkdir tmp"),
            0);
  const std::string original = base::read_file(at("m.kz9"));
  // Includes tmp, so a temporary file left there shows up as well. Sorting is needed because
  // directory iteration has no fixed order.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    for (const auto& e : std::filesystem::directory_iterator(at("tmp"))) names.push_back("tmp/" + e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  struct Case {
    // The pairs put the other spellings and links on the source side as well as the output side,
    // since the comparison must hold in both directions.
    std::string source, output;
  } cases[] = {
      {"m.kz9", "m.kz9"},        {"m.kz9", "./m.kz9"},    {"./m.kz9", at("m.kz9")},
      {at("m.kz9"), "m.kz9"},    {"m.kz9", "sym.kz9"},    {"sym.kz9", "m.kz9"},
      {"m.kz9", "hard.kz9"},     {"hard.kz9", "./m.kz9"},
  };
  for (const std::string prog : {"kz9_media", "kz9 media"}) {
    for (const char* op : {"clip", "redact"}) {
      for (const Case& k : cases) {
        SCOPED_TRACE(prog + " " + op + " " + k.source + " " + k.output);
        // Changing into the folder lets the relative names resolve, and TMPDIR points into the
        // listed tmp folder so that stray temporary files are noticed.
        const auto [status, out] = base::run_output("cd '" + dir.path() + "' && TMPDIR='" + at("tmp") + "' " +
                                                    KZ9_BIN_DIR + "/" + prog + " " + op + " '" + k.source + "' '" +
                                                    k.output + "' 0,1,2 2>err.txt");
        // The refusal is an error raised by the operation, not a usage error, hence 1 and not 2.
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_EQ(base::read_file(at("err.txt")).rfind("error: input and output are the same file: '", 0), 0u)
            << base::read_file(at("err.txt"));
        // The error file was not there when the first listing was taken, so it has to go before
        // the listings are compared.
        std::filesystem::remove(at("err.txt"));
        // The listing compares names only, so a source rewritten in place would escape it; the
        // bytes are compared as well.
        EXPECT_TRUE(base::read_file(at("m.kz9")) == original) << "the source was rewritten";
        EXPECT_EQ(listing(), before);
      }
    }
  }
  // The 20 frames are all still there.
  EXPECT_EQ(info(at("m.kz9")).frames, 20u);
}

}  // namespace
}  // namespace kz9_media
