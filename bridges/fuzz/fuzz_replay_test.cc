// Replays the saved fuzz corpus through the fuzz entry points, so every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "bridges/fuzz/fuzz_entries.h"
#include "core/testing/fuzz_replay.h"

namespace {

const std::string kCorpus = std::string(KZ9_SOURCE_DIR) + "/bridges/fuzz/corpus/";

TEST(BridgesFuzzCorpus, QueriesAreCompiledOrRefused) {
  base::replay_corpus(kCorpus + "compile_sql", bridges_fuzz::compile_sql_one);
}
TEST(BridgesFuzzCorpus, SidecarsAreReadOrRefused) {
  base::replay_corpus(kCorpus + "load_schema", bridges_fuzz::load_schema_one);
}

}  // namespace
