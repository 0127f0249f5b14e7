// SHA-256 and MD5 in one place: one-shot and incremental. SHA-256 runs on
// the processor's SHA instructions where it has them, else on OpenSSL,
// which is loaded on first use; MD5 (OpenSSL, loaded the same way) serves
// only as an entity tag, which S3 clients compare with their own.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.h"

namespace base {

// 32-byte digest of `data`.
Bytes sha256(BytesView data);
// Lower-case hex digest of `data`.
std::string sha256_hex(BytesView data);

class Sha256 {
 public:
  // Which block function hashes: the processor's SHA instructions or
  // OpenSSL's. Both give the same digest; the default takes the first
  // where the processor has them.
  enum class Engine { processor, library };
  Sha256();
  explicit Sha256(Engine engine);  // processor: throws Error where absent
  static bool processor_available();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(BytesView data);
  Bytes digest();  // REQUIRES: called once
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex MD5 of `data`.
std::string md5_hex(BytesView data);

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(BytesView data);
  Bytes digest();  // REQUIRES: called once
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
