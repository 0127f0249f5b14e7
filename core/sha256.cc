#include "core/sha256.h"

// SHA-256 runs on the processor's SHA instructions where it has them (most
// x86-64 processors of the last years), and otherwise on OpenSSL's direct
// digest functions. OpenSSL is bound on first use, not linked: loading and
// relocating it is millions of instructions, more than half the start-up of
// the kz9 program, and a process whose processor hashes by itself (or that
// never hashes, as `kz9 --version`) should not pay them. The EVP route is
// avoided for the same reason: it starts the provider machinery and reads
// the system's OpenSSL configuration on first use. MD5 (entity tags only)
// always goes through OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/md5.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KZ9_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "core/errors.h"
#include "core/text.h"

namespace base {

namespace {

// The digest functions of OpenSSL's shared library, bound once.
struct Crypto {
  decltype(&SHA256_Init) sha256_init = nullptr;
  decltype(&SHA256_Update) sha256_update = nullptr;
  decltype(&SHA256_Final) sha256_final = nullptr;
  decltype(&MD5_Init) md5_init = nullptr;
  decltype(&MD5_Update) md5_update = nullptr;
  decltype(&MD5_Final) md5_final = nullptr;
};

template <typename F>
void bind(void* lib, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(lib, name));
  if (!to) throw Error(std::string("the OpenSSL library lacks ") + name);
}

Crypto load_crypto() {
  const std::string soname = "libcrypto.so." + std::to_string(OPENSSL_SHLIB_VERSION);
  void* lib = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) throw Error("cannot load the OpenSSL library (" + soname + "); install OpenSSL " +
                        std::to_string(OPENSSL_SHLIB_VERSION));
  Crypto c;
  bind(lib, "SHA256_Init", c.sha256_init);
  bind(lib, "SHA256_Update", c.sha256_update);
  bind(lib, "SHA256_Final", c.sha256_final);
  bind(lib, "MD5_Init", c.md5_init);
  bind(lib, "MD5_Update", c.md5_update);
  bind(lib, "MD5_Final", c.md5_final);
  return c;  // the library stays loaded for the life of the process
}

const Crypto& crypto() {
  static const Crypto c = load_crypto();  // a failed load is tried again by the next caller
  return c;
}

#ifdef KZ9_SHA_X86
bool cpu_has_sha() {
#if !defined(__clang__)
  // The features the runtime read once at start-up: asking the processor
  // again costs a trap to the hypervisor in a virtual machine.
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return ssse3 && sse41 && (b & (1u << 29));
#endif
}

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Runs `blocks` 64-byte blocks through the compression function. The state
// is kept as the instructions want it: ABEF in one register, CDGH in the
// other.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t state[8], const unsigned char* p,
                                                                  size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);  // CDAB
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);  // EFGH
  __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, t, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& m = w[g & 3];
      if (g < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
        const __m128i& prev = w[(g - 1) & 3];
        __m128i x = _mm_sha256msg1_epu32(m, w[(g - 3) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(prev, w[(g - 2) & 3], 4));
        m = _mm_sha256msg2_epu32(x, prev);
      }
      __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  t = _mm_shuffle_epi32(abef, 0x1B);     // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);  // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(t, cdgh, 0xF0));  // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(cdgh, t, 8));     // HGFE
}
#else
bool cpu_has_sha() { return false; }
void compress_sha_ni(uint32_t*, const unsigned char*, size_t) {}
#endif

bool processor_sha() {
  static const bool has = cpu_has_sha();
  return has;
}

void put_be32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

}  // namespace

struct Sha256::Impl {
  bool processor = false;
  // The processor's engine: the chaining state, a partial block, the length.
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64];
  size_t held = 0;
  uint64_t total = 0;
  // OpenSSL's engine.
  SHA256_CTX ctx;
};

bool Sha256::processor_available() { return processor_sha(); }

Sha256::Sha256() : Sha256(processor_sha() ? Engine::processor : Engine::library) {}

Sha256::Sha256(Engine engine) : impl_(std::make_unique<Impl>()) {
  if (engine == Engine::processor) {
    if (!processor_sha()) throw Error("this processor has no SHA instructions");
    impl_->processor = true;
  } else if (crypto().sha256_init(&impl_->ctx) != 1) {
    throw Error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(BytesView data) {
  Impl& s = *impl_;
  if (!s.processor) {
    crypto().sha256_update(&s.ctx, data.data(), data.size());
    return;
  }
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  s.total += n;
  if (s.held > 0) {
    const size_t take = std::min(n, 64 - s.held);
    std::memcpy(s.block + s.held, p, take);
    s.held += take;
    p += take;
    n -= take;
    if (s.held < 64) return;
    compress_sha_ni(s.h, s.block, 1);
    s.held = 0;
  }
  if (n >= 64) {
    compress_sha_ni(s.h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(s.block, p, n);
  s.held = n;
}

Bytes Sha256::digest() {
  Impl& s = *impl_;
  unsigned char md[32];
  if (!s.processor) {
    crypto().sha256_final(md, &s.ctx);
  } else {
    // Padding: 0x80, zeros to 56 bytes mod 64, the length in bits.
    const uint64_t bits = s.total * 8;
    unsigned char pad[72] = {0x80};
    const size_t zeros = (s.held < 56 ? 56 : 120) - s.held;
    for (int i = 0; i < 8; ++i) pad[zeros + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(BytesView(reinterpret_cast<const char*>(pad), zeros + 8));
    for (int i = 0; i < 8; ++i) put_be32(md + 4 * i, s.h[i]);
  }
  return Bytes(reinterpret_cast<char*>(md), sizeof md);
}

struct Md5::Impl {
  MD5_CTX ctx;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  if (crypto().md5_init(&impl_->ctx) != 1) throw Error("MD5 unavailable");
}

Md5::~Md5() = default;

void Md5::update(BytesView data) { crypto().md5_update(&impl_->ctx, data.data(), data.size()); }

Bytes Md5::digest() {
  unsigned char md[MD5_DIGEST_LENGTH];
  crypto().md5_final(md, &impl_->ctx);
  return Bytes(reinterpret_cast<char*>(md), sizeof md);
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
