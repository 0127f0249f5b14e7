// Replays the saved fuzz corpus through the fuzz entry points, so every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "codecs/sshlog/fuzz/fuzz_entries.h"
#include "core/testing/fuzz_replay.h"

namespace {

const std::string kCorpus = std::string(KZ9_SOURCE_DIR) + "/codecs/sshlog/fuzz/corpus/";

TEST(SshFuzzCorpus, DecodeInputsAreHandled) { base::replay_corpus(kCorpus + "decode", sshlog_fuzz::decode_one); }
TEST(SshFuzzCorpus, RoundTripInputsAreExact) { base::replay_corpus(kCorpus + "roundtrip", sshlog_fuzz::roundtrip_one); }

}  // namespace
