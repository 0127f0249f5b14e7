#include "core/sha256.h"

// SHA-256 goes through OpenSSL's direct digest functions: the EVP route
// starts the provider machinery and reads the system's OpenSSL
// configuration on first use, millions of instructions in every process
// that checks a container, for the same digest from the same code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/errors.h"
#include "core/text.h"

namespace base {

namespace {

EVP_MD_CTX* new_context(const EVP_MD* md, const char* name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw Error(std::string(name) + " unavailable");
  }
  return ctx;
}

Bytes final_digest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return Bytes(reinterpret_cast<char*>(md), len);
}

}  // namespace

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) throw Error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(BytesView data) { SHA256_Update(&impl_->ctx, data.data(), data.size()); }

Bytes Sha256::digest() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &impl_->ctx);
  return Bytes(reinterpret_cast<char*>(md), sizeof md);
}

struct Md5::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) { impl_->ctx = new_context(EVP_md5(), "MD5"); }

Md5::~Md5() { EVP_MD_CTX_free(impl_->ctx); }

void Md5::update(BytesView data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Bytes Md5::digest() { return final_digest(impl_->ctx); }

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
