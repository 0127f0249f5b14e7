#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/errors.h"
#include "core/text.h"

namespace base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(BytesView data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Bytes Sha256::digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return Bytes(reinterpret_cast<char*>(md), len);
}

Bytes sha256(BytesView data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string sha256_hex(BytesView data) { return hex(sha256(data)); }

}  // namespace base
