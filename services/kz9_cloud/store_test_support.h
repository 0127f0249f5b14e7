// Shared by the store's tests: a private system temporary directory for
// the whole test program (so that leftovers of the store's own temporary
// work can be counted), stores in fresh roots, and generated objects.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/testing/test_util.h"
#include "services/kz9_cloud/cloud_store.h"

namespace kz9_cloud::testing {

// Names in the private temporary directory that start with `prefix`.
inline int temp_leftovers(const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(base::temp_dir()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

class PrivateTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kz9cloud_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};

// A fixture with a store in a fresh root below the private directory; it
// checks that no temporary work of the store's is left after the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<base::TempDir>("root");
    store_ = std::make_unique<CloudStore>(root_->path() + "/store");
  }
  void TearDown() override {
    EXPECT_EQ(temp_leftovers("kz9cloud"), 0);
  }
  CloudStore& store() { return *store_; }
  std::string root() const { return root_->path() + "/store"; }

  std::unique_ptr<base::TempDir> root_;
  std::unique_ptr<CloudStore> store_;
};

inline std::string csv_table(int rows) {
  std::string s = "id,name,score\n";
  for (int i = 1; i <= rows; ++i) s += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(i * 10) + "\n";
  return s;
}

inline std::string ndjson_lines(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "{\"id\": " + std::to_string(i) + ", \"user\": \"u" + std::to_string(i % 5) + "\", \"ok\": true}\n";
  return s;
}

inline std::string log_lines(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i)
    s += "2024-01-02 10:00:" + std::to_string(10 + i % 50) + " INFO worker-" + std::to_string(i % 3) +
         " handled request " + std::to_string(1000 + i) + " in " + std::to_string(i % 17) + " ms\n";
  return s;
}

inline std::string noise(size_t n, uint64_t seed = 7) { return base::noise_bytes(n, 0x9E3779B97F4A7C15ull ^ seed); }

}  // namespace kz9_cloud::testing
