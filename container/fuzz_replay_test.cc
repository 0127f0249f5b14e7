// Replays the saved fuzz corpora through the fuzz entry points, so every
// input that once mattered stays an ordinary test.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/fuzz/fuzz_entries.h"
#include "core/files.h"

namespace {

std::vector<std::string> corpus(const std::string& name) {
  std::vector<std::string> files;
  const std::string dir = std::string(KZ9_SOURCE_DIR) + "/container/fuzz/corpus/" + name;
  DIR* d = ::opendir(dir.c_str());
  // A missing directory gives an empty list, which the test reports as a failure for that target.
  if (!d) return files;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
  ::closedir(d);
  return files;
}

TEST(FuzzReplay, Corpora) {
  kz9_fuzz::configure_limits();
  struct Target {
    const char* name;
    void (*entry)(base::BytesView);
  };
  for (Target t : {Target{"decompress", kz9_fuzz::decompress_one}, Target{"unpack", kz9_fuzz::unpack_one},
                   Target{"stream_directory", kz9_fuzz::stream_directory_one}}) {
    auto files = corpus(t.name);
    // Without this an empty corpus would pass, since the loop below would run no input.
    EXPECT_FALSE(files.empty()) << t.name;
    for (const auto& f : files) {
      SCOPED_TRACE(f);
      // An exception that escapes is reported against the file named by the trace, and the loop
      // goes on; an abort inside an entry point ends the whole test program.
      EXPECT_NO_THROW(t.entry(base::read_file(f)));
    }
  }
}

}  // namespace
