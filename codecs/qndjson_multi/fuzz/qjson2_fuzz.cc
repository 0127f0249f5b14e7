// libFuzzer target: any bytes encode as a file and decode back exactly,
// and any bytes read as a stream set decode, list or query, or fail with
// an Error, never crash.
#include <cstdint>
#include <cstdlib>

#include "codecs/qndjson_multi/multi_template_json.h"
#include "core/errors.h"
#include "core/files.h"

namespace {

// The top-level streams, then template 0's and template 1's.
const char* const kStreams[] = {"meta",       "line_map",    "verbatim",     "t0:meta",    "t0:template",
                                "t0:paths",   "t0:row_modes", "t0:verbatim", "t0:index",   "t0:blocks",
                                "t1:meta",    "t1:template", "t1:row_modes", "t1:verbatim", "t1:index",
                                "t1:blocks"};

// Splits `in` at every "\xff\xfe" into the streams, in the order above.
base::StreamSet as_streams(base::BytesView in) {
  base::StreamSet ss;
  for (const char* name : kStreams) {
    size_t cut = in.find("\xff\xfe");
    ss.set(name, base::Bytes(in.substr(0, cut)));
    if (cut == base::BytesView::npos) break;
    in.remove_prefix(cut + 2);
  }
  return ss;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::BytesView in(reinterpret_cast<const char*>(data), size);
  qndjson_multi_codec::MultiTemplateJSON codec(4);
  {
    base::TempFile f(base::temp_dir(), ".in");
    f.write(in);
    f.close();
    auto r = codec.encode(f.path());
    if (*r.raw != in || qndjson_multi_codec::MultiTemplateJSON().decode(r.streams) != in) std::abort();
  }
  base::StreamSet ss = as_streams(in);
  try {
    codec.decode(ss);
  } catch (const base::Error&) {
  }
  try {
    codec.templates(ss);
  } catch (const base::Error&) {
  }
  try {
    codec.query(ss, 0, {{0, kz9::Predicate::range(0, 100)}});
  } catch (const base::Error&) {
  }
  return 0;
}
