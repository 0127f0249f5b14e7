// Replays a saved fuzz corpus through a fuzz entry point as an ordinary
// test, so every input that once found a fault stays a regression test.
// For test programs only (uses GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/files.h"

namespace base {

// Feeds every file of the folder `dir` to `entry`, each under a trace that
// names it; the entry point fails the test (or raises) for a bad outcome.
// An empty or missing folder fails too: a corpus that silently vanished
// would otherwise pass.
inline void replay_corpus(const std::string& dir, void (*entry)(BytesView)) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    entry(read_file(e.path().string()));
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace base
