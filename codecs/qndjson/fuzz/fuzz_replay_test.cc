// Replays the saved fuzz corpus through the fuzz entry points, so every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/qndjson/fuzz/fuzz_entries.h"
#include "core/files.h"

namespace {

void replay(const std::string& target, void (*entry)(base::BytesView)) {
  const std::filesystem::path dir = std::filesystem::path(KZ9_SOURCE_DIR) / "codecs/qndjson/fuzz/corpus" / target;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    entry(base::read_file(e.path().string()));
    ++n;
  }
  EXPECT_GT(n, 0u);
}

TEST(QJsonFuzzCorpus, DecodeInputsAreHandled) { replay("decode", qndjson_fuzz::decode_one); }
TEST(QJsonFuzzCorpus, RoundTripInputsAreExact) { replay("roundtrip", qndjson_fuzz::roundtrip_one); }

}  // namespace
