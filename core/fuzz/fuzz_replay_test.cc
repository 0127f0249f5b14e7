// Replays the saved fuzz corpora of the JSON reader and the text forms
// through their fuzz entry points, so every input that once found a fault
// stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "core/fuzz/fuzz_entries.h"
#include "core/testing/fuzz_replay.h"

namespace {

const std::string kCorpus = std::string(KZ9_SOURCE_DIR) + "/core/fuzz/corpus/";

TEST(CoreFuzzCorpus, JsonInputsReadBackToThemselves) { base::replay_corpus(kCorpus + "json", core_fuzz::json_one); }
TEST(CoreFuzzCorpus, TextInputsKeepTheFormsInvariants) { base::replay_corpus(kCorpus + "text", core_fuzz::text_one); }

}  // namespace
