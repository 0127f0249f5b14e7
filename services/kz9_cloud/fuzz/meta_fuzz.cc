// Fuzz target: random sidecar bytes beside a real object (first byte:
// whether the container is there at all). meta answers null, the sidecar
// itself (no container), the sidecar when its digest matches the
// container's trailer, or the record rebuilt from the container; it never
// fails and never describes bytes other than the stored ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "container/compress.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "services/kz9_cloud/cloud_store.h"
#include "services/kz9_cloud/constants.h"

namespace {

const std::string kData = "2024-01-02 10:00:01 INFO started\n2024-01-02 10:00:02 INFO ready\n";

struct World {
  base::TempDir dir{"kz9cloud_metafuzz"};
  std::unique_ptr<kz9_cloud::CloudStore> store;
  std::string container_bytes;
  bool container_there = true;
  World() {
    store = std::make_unique<kz9_cloud::CloudStore>(dir.path() + "/root");
    // A container made at a low preset and placed by hand: a put's preset-9
    // encoder is too slow under the sanitizers, and the store treats any
    // container in its tree as an object.
    base::write_file(dir.path() + "/in", kData);
    kz9::CompressOptions o;
    o.preset = 0;
    o.quiet = true;
    kz9::compress("log", dir.path() + "/in", dir.path() + "/obj.kz9", o);
    container_bytes = base::read_file(dir.path() + "/obj.kz9");
    base::write_file(store->_path("obj"), container_bytes);
  }
};

// Built on the first input, after the fuzzer has installed its signal
// handlers (the store's temporary-file clean-up leaves them in place), and
// removed with its folder when the process exits.
World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  kz9_cloud::CloudStore& s = *w.store;
  const std::string container = s._path("obj");
  const std::string sidecar = s._path("obj", kz9_cloud::META_SUFFIX);
  bool with_container = size == 0 || (data[0] & 1) == 0;
  std::string side(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  // The container changes only when its presence does, so that its
  // decode stays cached across inputs.
  if (with_container != w.container_there) {
    std::error_code ec;
    std::filesystem::remove(container, ec);
    if (with_container) base::write_file(container, w.container_bytes);
    w.container_there = with_container;
  }
  base::write_file(sidecar, side);
  std::optional<base::Json> m = s.meta("obj");
  if (!with_container) {
    // Only the sidecar speaks: an object when it parses as one.
    if (m && !m->is_object()) std::abort();
    return 0;
  }
  if (!m || !m->is_object()) std::abort();
  const std::string sha = base::sha256_hex(kData);
  // Whatever the sidecar says, the digest shown is the stored bytes'.
  if (!m->contains("sha256") || (*m)["sha256"] != sha) std::abort();
  if (!m->contains("md5") || !(*m)["md5"].is_string()) std::abort();
  return 0;
}
