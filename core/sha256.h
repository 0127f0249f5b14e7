// SHA-256 and MD5 in one place: one-shot and incremental, both from
// nettle. nettle is small to load (a process that hashes a kilobyte pays
// a fraction of what binding OpenSSL costs at start-up) and picks the
// processor's SHA instructions by itself where they exist. MD5 serves only
// as an entity tag, which S3 clients compare with their own.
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
  Sha256();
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
