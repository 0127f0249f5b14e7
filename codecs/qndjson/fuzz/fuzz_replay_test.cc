// Replays the saved fuzz corpus through the fuzz entry points, so every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "codecs/qndjson/fuzz/fuzz_entries.h"
#include "core/testing/fuzz_replay.h"

namespace {

const std::string kCorpus = std::string(KZ9_SOURCE_DIR) + "/codecs/qndjson/fuzz/corpus/";

TEST(QJsonFuzzCorpus, DecodeInputsAreHandled) { base::replay_corpus(kCorpus + "decode", qndjson_fuzz::decode_one); }
TEST(QJsonFuzzCorpus, RoundTripInputsAreExact) { base::replay_corpus(kCorpus + "roundtrip", qndjson_fuzz::roundtrip_one); }

}  // namespace
