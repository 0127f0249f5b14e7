// Replays the saved fuzz corpus through the fuzz entry points, so every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "codecs/dicom/fuzz/fuzz_entries.h"
#include "core/testing/fuzz_replay.h"

namespace {

const std::string kCorpus = std::string(KZ9_SOURCE_DIR) + "/codecs/dicom/fuzz/corpus/";

TEST(DicomFuzzCorpus, DecodeInputsAreHandled) { base::replay_corpus(kCorpus + "decode", dicom_fuzz::decode_one); }
TEST(DicomFuzzCorpus, RoundTripInputsAreExact) { base::replay_corpus(kCorpus + "roundtrip", dicom_fuzz::roundtrip_one); }

}  // namespace
