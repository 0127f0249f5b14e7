#include "core/sha256.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include "core/text.h"

namespace base {

struct Sha256::Impl {
  sha256_ctx ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { sha256_init(&impl_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(BytesView data) {
  sha256_update(&impl_->ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

Bytes Sha256::digest() {
  Bytes out(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&impl_->ctx, SHA256_DIGEST_SIZE, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

struct Md5::Impl {
  md5_ctx ctx;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) { md5_init(&impl_->ctx); }

Md5::~Md5() = default;

void Md5::update(BytesView data) {
  md5_update(&impl_->ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

Bytes Md5::digest() {
  Bytes out(MD5_DIGEST_SIZE, '\0');
  md5_digest(&impl_->ctx, MD5_DIGEST_SIZE, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

Bytes sha256(BytesView data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string sha256_hex(BytesView data) { return hex(sha256(data)); }

std::string md5_hex(BytesView data) {
  Md5 h;
  h.update(data);
  return hex(h.digest());
}

}  // namespace base
