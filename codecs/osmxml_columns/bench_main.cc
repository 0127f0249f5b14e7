// osmxml_columns_codec_bench [input.osm [preset [max_lines [pbf_size]]]]
// Round-trips an OSM XML file through ColumnarOSM and reports grouped
// stream sizes; exits 1 when the decoded bytes differ from the input.
#include "codecs/osmxml/osm_bench.h"
#include "codecs/osmxml_columns/columnar_osm_bench.h"

int main(int argc, char** argv) { return osmxml_codec::bench_main(argc, argv, &osmxml_columns_codec::run); }
