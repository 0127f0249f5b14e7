// End to end through the container: automatic selection picks "jsondoc" for
// JSON documents and "embed" for .npy arrays, the gated compress accepts
// every awkward input, and decompress restores it byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/auto_select.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "core/files.h"

namespace {

base::Bytes npy_f4(size_t n, bool cut) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
  while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  base::Bytes out = std::string("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(dict.size());
  out += '\0';
  out += dict;
  for (size_t i = 0; i < n; ++i) {
    float f = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
    char b[4];
    std::memcpy(b, &f, 4);
    out.append(b, 4);
  }
  if (cut) out.resize(out.size() - 3);
  return out;
}

}  // namespace

TEST(JsonDocEmbedPipeline, SelectedCompressedAndRestored) {
  std::string geo = "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n";
  for (int i = 0; i < 300; ++i)
    geo += "    {\"type\": \"Feature\", \"properties\": {\"id\": " + std::to_string(i) +
           "}, \"geometry\": {\"type\": \"Point\", \"coordinates\": [-73." + std::to_string(100000 + i * 37) +
           ", 40." + std::to_string(700000 + i * 11) + "]}},\n";
  std::string cut_geo = geo;  // a document cut in the middle, as a sample is
  geo += "    {}\n  ]\n}\n";
  struct Case { const char* what; base::Bytes data; const char* domain; };
  const Case cases[] = {
      {"pretty GeoJSON", geo, "jsondoc"},
      {"cut GeoJSON", cut_geo.substr(0, cut_geo.size() - 17), "jsondoc"},
      {"deep nesting", std::string(50000, '[') + std::string(50000, ']'), ""},  // sniffed as a log
      {"odd tokens", "{\"a\": [NaN, Infinity, -Infinity, 1e999, 123456789012345678901234567890, -0.0],"
                     " \"\xff\xfe\": \"\xc3\x28\"}", "jsondoc"},
      {"text with a quoted key", "note \"key\": value\nmore text\n", ""},
      {"float32 array", npy_f4(5000, false), "embed"},
      {"cut float32 array", npy_f4(5000, true), "embed"},
      {"tiny array", npy_f4(3, false), "embed"},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir.path() + "/in", packed = dir.path() + "/in.kz9", out = dir.path() + "/out";
    base::write_file(in, c.data);
    std::string domain = c.domain;
    if (*c.domain) {
      EXPECT_EQ(kz9::auto_select(in).domain, domain);
    } else {
      domain = "jsondoc";  // sniffed as something else, but jsondoc must still take it
    }
    kz9::CompressOptions options;
    options.quiet = true;
    options.preset = 1;
    kz9::compress(domain, in, packed, options);
    testing::internal::CaptureStdout();
    kz9::decompress(packed, out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(base::read_file(out), c.data);
  }
}
