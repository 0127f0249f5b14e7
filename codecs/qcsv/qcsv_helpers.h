// The building blocks of the queryable column stores ("qcolumnar",
// "qjson"), one header each; this header gathers them for callers that use
// most of them.
#pragma once

#include "codecs/qcsv/block_codec.h"
#include "codecs/qcsv/block_pool.h"
#include "codecs/qcsv/line_readers.h"
#include "codecs/qcsv/meta_head.h"
#include "codecs/qcsv/number_grammar.h"
#include "codecs/qcsv/record_tracker.h"
#include "codecs/qcsv/type_codes.h"
#include "codecs/qcsv/unquote.h"
#include "codecs/qcsv/zone_map.h"
