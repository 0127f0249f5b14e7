// Replays the saved fuzz corpus through the fuzz entry point, so every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <string>

#include "core/testing/fuzz_replay.h"
#include "mcp_server/fuzz/fuzz_entries.h"

namespace {

TEST(McpFuzzCorpus, MessageInputsAreHandled) {
  base::replay_corpus(std::string(KZ9_SOURCE_DIR) + "/mcp_server/fuzz/corpus/message", mcp_fuzz::message_one);
}

}  // namespace
