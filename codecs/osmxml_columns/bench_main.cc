// osmxml_columns_codec_bench [input.osm [preset [max_lines [pbf_size]]]]
// Round-trips an OSM XML file through ColumnarOSM and reports grouped
// stream sizes; exits 1 when the decoded bytes differ from the input.
#include "codecs/osmxml/osm_bench.h"
#include "codecs/osmxml_columns/columnar_osm_bench.h"
#include "core/program.h"

int main(int argc, char** argv) {
  const char* usage = "usage: osmxml_columns_codec_bench [INPUT.osm [PRESET [MAX_LINES [PBF_SIZE]]]]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  return osmxml_codec::bench_main(argc, argv, &osmxml_columns_codec::run);
}
