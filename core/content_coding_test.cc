// The content-coding decoder on bodies made by independent tools, fed
// whole and in pieces as small as one byte: where a body is cut, and what
// follows its end, must not depend on how the bytes arrive.
#include "core/content_coding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"

namespace base {
namespace {

// What `command` (a shell pipeline) writes for `in`.
std::string run_tool(const std::string& command, const std::string& in, const std::string& dir) {
  write_file(dir + "/in", in);
  const std::string cmd = "TMPDIR='" + dir + "' " + command + " <'" + dir + "/in' >'" + dir + "/out'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dir + "/out");
}

struct Decoded {
  std::string out;
  std::string error;  // "" when the body decoded and ended where it should
};

// Feeds `body` in pieces of `piece` bytes, reading at most 1000 bytes at a
// time, then ends it.
Decoded decode_all(const std::string& coding, const std::string& body, size_t piece) {
  Decoded d;
  try {
    ContentDecoder dec(coding);
    char buf[1000];
    for (size_t at = 0; at < body.size(); at += piece) {
      BytesView in = BytesView(body).substr(at, piece);
      while (size_t k = dec.decode(in, buf, sizeof buf)) d.out.append(buf, k);
      EXPECT_TRUE(in.empty());
    }
    BytesView none;
    while (size_t k = dec.decode(none, buf, sizeof buf)) d.out.append(buf, k);
    dec.finish();
  } catch (const ValueError& e) {
    d.error = e.what();
  }
  return d;
}

TEST(ContentDecoder, TheBodyEndsExactlyWhereItsCodingEnds) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the body\n";
  const std::string a = text.substr(0, text.size() / 3), b = text.substr(text.size() / 3);
  auto tool = [&](const char* command, const std::string& in) { return run_tool(command, in, dir.path()); };
  const char* gzip = "gzip -n -c";
  const char* zstd = "zstd -q -c";
  const std::string gz = tool(gzip, text), zst = tool(zstd, text), br = tool("brotli -c", text);
  const std::string zl = tool("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", text);
  const std::string raw = tool(
      "python3 -c 'import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
      "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())'",
      text);
  // A skippable zstd frame: its magic, a length of 3, three bytes.
  const std::string skippable("\x5a\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  // A frame that states 449 bytes of content and holds one empty last
  // block: the library lets it pass when it comes in pieces.
  const std::string short_frame("\x28\xb5\x2f\xfd\x60\xc1\x00\x01\x00\x00", 10);
  struct Case {
    std::string name, coding, body, error;  // error: "" when `text` comes out
  };
  const std::vector<Case> cases = {
      {"identity", "identity", text, ""},
      {"gzip", "gzip", gz, ""},
      {"gzip members", "x-gzip", tool(gzip, a) + tool(gzip, b), ""},
      {"zlib", "deflate", zl, ""},
      {"bare deflate", "Deflate", raw, ""},
      {"br", "br", br, ""},
      {"zstd frames and a skippable one", "zstd", tool(zstd, a) + skippable + tool(zstd, b), ""},
      {"br over gzip", "gzip, br", tool("brotli -c", gz), ""},
      {"gzip, the start of a member", "gzip", gz + "\x1f", "the answer's gzip body ends early"},
      {"gzip, a member's header cut", "gzip", gz + "\x1f\x8b\x08", "the answer's gzip body ends early"},
      {"gzip, not a member", "gzip", gz + std::string("\x1f\x00", 2), "bytes after the end of the gzip body"},
      {"gzip, a line", "gzip", gz + "\n", "bytes after the end of the gzip body"},
      {"gzip cut", "gzip", gz.substr(0, gz.size() - 1), "the answer's gzip body ends early"},
      {"zlib cut", "deflate", zl.substr(0, 1), "the answer's deflate body ends early"},
      {"zlib, a byte", "deflate", zl + "\x78", "bytes after the end of the deflate body"},
      {"bare deflate, a byte", "deflate", raw + "\x01", "bytes after the end of the deflate body"},
      {"br cut", "br", br.substr(0, br.size() - 1), "the answer's br body ends early"},
      {"br, a byte", "br", br + "\x06", "bytes after the end of the br body"},
      {"zstd, the start of a frame", "zstd", zst + "\x28\xb5", "the answer's zstd body ends early"},
      {"zstd, not a frame", "zstd", zst + "\x28\xb5\x2f\x01", "bytes after the end of the zstd body"},
      {"zstd, a line", "zstd", zst + "\n", "bytes after the end of the zstd body"},
      {"zstd cut", "zstd", zst.substr(0, zst.size() - 1), "the answer's zstd body ends early"},
      {"br over a cut gzip", "gzip, br", tool("brotli -c", gz.substr(0, gz.size() / 2)),
       "the answer's gzip body ends early"},
      {"nothing in gzip", "gzip", "", "the answer's gzip body ends early"},
      {"nothing in zstd", "zstd", "", "the answer's zstd body ends early"},
      {"zstd, a line first", "zstd", "\n" + zst, "the answer's zstd body is damaged (it does not begin"},
      // The magic of the format's pre-standard version 0.7 and a frame header
      // that its old decoder reads differently when the bytes come one by one.
      {"zstd, an old format's frame", "zstd", std::string("\x27\xb5\x2f\xfd\x64", 5),
       "the answer's zstd body is damaged (it does not begin"},
      {"zstd, fewer bytes than the frame states", "zstd", short_frame,
       "the answer's zstd body is damaged (Data corruption detected)"},
      {"zstd, a frame and one that states its size wrongly", "zstd", zst + short_frame,
       "the answer's zstd body is damaged (Data corruption detected)"},
      // After the text, a frame of one compressed block of no bytes, which
      // the library's one-pass reading refuses and its streaming one reads
      // as nothing: it is read as nothing however the bytes arrive.
      {"zstd, an empty compressed block", "zstd", zst + std::string("\x28\xb5\x2f\xfd\x31\x00\x00\x05\x00\x00", 10),
       ""},
      {"damaged gzip", "gzip", gz.substr(0, 20) + std::string(40, '\xff') + gz.substr(60),
       "the answer's gzip body is damaged ("},
      {"an unknown coding", "gzip, x-squeeze", gz, "the content coding 'x-squeeze' is not decoded here"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{7}, size_t{1}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Decoded d = decode_all(c.coding, c.body, piece);
      if (c.error.empty()) {
        EXPECT_EQ(d.error, "");
        EXPECT_TRUE(d.out == text) << d.out.size() << " bytes of " << text.size();
      } else {
        EXPECT_EQ(d.error.substr(0, c.error.size()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace base
