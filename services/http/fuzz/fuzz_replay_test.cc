// Replays the saved fuzz corpus of the request reader, so every input that
// once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "core/testing/fuzz_replay.h"
#include "services/http/fuzz/fuzz_entries.h"

namespace {

TEST(HttpFuzzCorpus, RequestStreamsAreReadOrRefused) {
  base::replay_corpus(std::string(KZ9_SOURCE_DIR) + "/services/http/fuzz/corpus/request", http_fuzz::read_requests);
}

}  // namespace
