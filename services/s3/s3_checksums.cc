/*
 * Reads the digests a client claims for an upload, computes the same digests while the body passes
 * through, and compares them at the end. The calls have one order: read builds a BodyDigests or
 * returns a refusal, update takes the body piece by piece and in sequence, and finish closes the
 * pass. Impl carries the claimed values and the running states between them. SHA-256 and MD5 run
 * for every body, while the algorithm chosen in read decides which further checksum update keeps.
 */
#include "services/s3/s3_checksums.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <stdexcept>

#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_s3 {
namespace {

enum class Algorithm { none, crc32, crc32c, crc64nvme, sha1, sha256 };

// One row per accepted checksum; digest_bytes is the decoded length that read demands of a claimed
// value.
struct AlgorithmName {
  Algorithm algorithm;
  std::string_view name;  // the header's suffix (x-amz-sdk-checksum-algorithm in any case)
  std::string_view shown;  // as messages name it
  size_t digest_bytes;
};

constexpr AlgorithmName kAlgorithms[] = {
    {Algorithm::crc32, "crc32", "CRC32", 4},
    {Algorithm::crc32c, "crc32c", "CRC32C", 4},
    {Algorithm::crc64nvme, "crc64nvme", "CRC64NVME", 8},
    {Algorithm::sha1, "sha1", "SHA1", 20},
    {Algorithm::sha256, "sha256", "SHA256", 32},
};

// The bytes of a base64 text (standard alphabet, padded), or nothing for
// any other text.
std::optional<base::Bytes> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padded base64 comes in groups of four, so any other length is refused; the empty check also
  // keeps the index below from wrapping.
  if (s.empty() || s.size() % 4) return std::nullopt;
  // At most two '=' count as padding. A further one stays among the characters to decode, where it
  // has no value and is refused.
  size_t pad = 0;
  while (pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  base::Bytes out;
  uint32_t acc = 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const int v = value(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four characters of six bits fill 24 bits, which leave as three bytes, high byte first.
    if (i % 4 == 3) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
    }
  }
  // Two characters hold 12 bits, one byte and four spare: "QQ==" gives 16 and 16, acc 0x410, whose
  // low four bits are zero, and 0x410 >> 4 is 0x41, "A".
  if (pad == 2) {
    if (acc & 0xF) return std::nullopt;  // bits beyond the last byte must be zero
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (pad == 1) {
    // Three characters hold 18 bits, two bytes and two spare: "QUI=" gives "AB".
    if (acc & 0x3) return std::nullopt;
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

// Entry i is what byte i becomes after eight single-bit steps, low bit first, so the CRC loop can
// take a whole byte per lookup.
template <class T, T kPoly>
std::array<T, 256> reflected_table() {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

// The inversion on entry undoes the one on return, so a result passed back as crc continues the
// same checksum over the next piece. Empty data returns crc unchanged.
template <class T>
T reflected_crc(const std::array<T, 256>& table, base::BytesView data, T crc) {
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The low `bytes` bytes of v, highest first: 0x01020304 with 4 gives 01 02 03 04.
base::Bytes big_endian(uint64_t v, size_t bytes) {
  base::Bytes out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

uint32_t crc32c(base::BytesView data, uint32_t crc) {
  // Built on the first call and shared by later ones.
  static const auto table = reflected_table<uint32_t, 0x82F63B78u>();
  return reflected_crc(table, data, crc);
}

uint64_t crc64nvme(base::BytesView data, uint64_t crc) {
  static const auto table = reflected_table<uint64_t, 0x9A6C9329AC4BC9B5ull>();
  return reflected_crc(table, data, crc);
}

struct BodyDigests::Impl {
  base::Sha256 sha256;
  base::Md5 md5;
  std::optional<base::Bytes> content_md5;  // claimed
  Algorithm algorithm = Algorithm::none;
  // Points into kAlgorithms; set together with algorithm, so it is null exactly while that is
  // none.
  const AlgorithmName* named = nullptr;
  base::Bytes claimed;  // the checksum header's digest
  uint64_t crc = 0;     // CRC32, CRC32C or CRC64NVME so far
  // Owned here, and created only when a SHA-1 checksum is claimed.
  EVP_MD_CTX* sha1 = nullptr;

  ~Impl() {
    if (sha1) EVP_MD_CTX_free(sha1);
  }
};

BodyDigests::BodyDigests() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
BodyDigests::~BodyDigests() = default;

// `out` is assigned only on success; a refusal leaves it as it was.
std::optional<Refusal> BodyDigests::read(const HeaderMap& headers, std::unique_ptr<BodyDigests>& out) {
  auto digests = std::make_unique<BodyDigests>();
  Impl& d = *digests->impl_;
  if (auto md5 = headers.find("content-md5"); md5 != headers.end()) {
    d.content_md5 = base64_decode(md5->second);
    if (!d.content_md5 || d.content_md5->size() != 16) return Refusal{400, "InvalidDigest", "Content-MD5"};
  }
  constexpr std::string_view kPrefix = "x-amz-checksum-";
  for (const auto& [name, value] : headers) {
    if (!std::string_view(name).starts_with(kPrefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(kPrefix.size());
    if (suffix == "mode" || suffix == "type" || suffix == "algorithm") continue;  // not a checksum value
    const AlgorithmName* found = nullptr;
    for (const AlgorithmName& a : kAlgorithms)
      if (a.name == suffix) found = &a;
    if (!found)
      return Refusal{400, "InvalidRequest", "checksum " + base::text_literal(base::latin1_to_utf8(name)) +
                                                " is not supported: send CRC32, CRC32C, CRC64NVME, SHA1 or SHA256"};
    // A second checksum header is refused before its value is decoded, even if it would agree with
    // the body.
    if (d.algorithm != Algorithm::none)
      return Refusal{400, "InvalidRequest", "send one x-amz-checksum header at most"};
    std::optional<base::Bytes> digest = base64_decode(value);
    // The length is checked here as well: a CRC32 value must decode to 4 bytes, a SHA256 value to
    // 32.
    if (!digest || digest->size() != found->digest_bytes)
      return Refusal{400, "InvalidRequest",
                     "the value of " + name + " is not a base64 " + std::string(found->shown) + " checksum"};
    d.algorithm = found->algorithm;
    d.named = found;
    d.claimed = std::move(*digest);
  }
  // Consulted only when a checksum was sent, which also guarantees that d.named is set; the
  // lowering lets "CRC32" match "crc32".
  if (auto named = headers.find("x-amz-sdk-checksum-algorithm"); named != headers.end() && d.algorithm != Algorithm::none &&
                                                                  base::ascii_lower(named->second) != d.named->name)
    return Refusal{400, "InvalidRequest", "x-amz-sdk-checksum-algorithm names another algorithm than the checksum sent"};
  // Made after the last refusal; if the setup throws, Impl's destructor frees the context.
  if (d.algorithm == Algorithm::sha1) {
    d.sha1 = EVP_MD_CTX_new();
    if (!d.sha1 || EVP_DigestInit_ex(d.sha1, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 is not available");
  }
  out = std::move(digests);
  return std::nullopt;
}

void BodyDigests::update(base::BytesView piece) {
  Impl& d = *impl_;
  d.sha256.update(piece);
  d.md5.update(piece);
  switch (d.algorithm) {
    case Algorithm::crc32:
      // crc32_z takes a size_t length, so a large piece is not cut to 32 bits.
      d.crc = crc32_z(static_cast<uLong>(d.crc), reinterpret_cast<const Bytef*>(piece.data()), piece.size());
      break;
    case Algorithm::crc32c: d.crc = crc32c(piece, static_cast<uint32_t>(d.crc)); break;
    case Algorithm::crc64nvme: d.crc = crc64nvme(piece, d.crc); break;
    case Algorithm::sha1: EVP_DigestUpdate(d.sha1, piece.data(), piece.size()); break;
    // A claimed SHA-256 needs no work here, since d.sha256 has already taken the piece.
    default: break;
  }
}

std::optional<Refusal> BodyDigests::finish() {
  Impl& d = *impl_;
  const base::Bytes sha256 = d.sha256.digest();
  const base::Bytes md5 = d.md5.digest();
  // Both hex texts are set before any comparison, so they are available even when the body is
  // refused.
  sha256_hex_ = base::hex(sha256);
  md5_hex_ = base::hex(md5);
  // Compared first, so a body that fails both checks is reported for its Content-MD5.
  if (d.content_md5 && *d.content_md5 != md5)
    return Refusal{400, "BadDigest", "the Content-MD5 you specified did not match what we received"};
  base::Bytes got;
  switch (d.algorithm) {
    case Algorithm::none: return std::nullopt;
    case Algorithm::crc32:
    // The claimed CRC was decoded to bytes, high byte first, so the number is laid out the same
    // way before comparing.
    case Algorithm::crc32c: got = big_endian(d.crc, 4); break;
    case Algorithm::crc64nvme: got = big_endian(d.crc, 8); break;
    case Algorithm::sha1: {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_DigestFinal_ex(d.sha1, md, &n);
      got.assign(reinterpret_cast<const char*>(md), n);
      break;
    }
    case Algorithm::sha256: got = sha256; break;
  }
  if (got != d.claimed)
    return Refusal{400, "BadDigest",
                   "the " + std::string(d.named->shown) + " checksum you specified did not match what we received"};
  return std::nullopt;
}

}  // namespace kz9_s3
