// The integrity headers of an upload against the digests of the body
// computed here another way (zlib, OpenSSL, the CRC catalogue's check
// values), fed in pieces as a body arrives.
#include "services/s3/s3_checksums.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/sha256.h"

namespace kz9_s3 {
namespace {

std::string base64(base::BytesView raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                  static_cast<int>(raw.size()));
  return out;
}

std::string big_endian(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string sha1(base::BytesView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

TEST(Checksums, CrcsMatchTheirCheckValuesAndRunInPieces) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc64nvme("123456789"), 0xAE8B14860A799888ull);
  EXPECT_EQ(crc32c(""), 0u);
  const std::string text = "The quick brown fox jumps over the lazy dog, again and again.";
  for (size_t cut : {size_t{0}, size_t{1}, size_t{17}, text.size()}) {
    EXPECT_EQ(crc32c(text.substr(cut), crc32c(text.substr(0, cut))), crc32c(text)) << cut;
    EXPECT_EQ(crc64nvme(text.substr(cut), crc64nvme(text.substr(0, cut))), crc64nvme(text)) << cut;
  }
}

// Every header a client may send, right and wrong, against a body fed in
// three pieces: the right digest passes, any other is BadDigest after the
// body, and a value that is no digest of its kind is refused before it.
TEST(Checksums, BodyDigestsCheckWhatTheHeadersClaim) {
  const std::string body = "a body of some bytes\n" + std::string(70000, 'x') + "\nend";
  const uint32_t crc32 = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  struct Row {
    std::string name, value;
    std::optional<std::string> before;  // refusal code before the body
    std::optional<std::string> after;   // refusal code after it
  };
  std::string md5(16, '\0');
  EVP_Digest(body.data(), body.size(), reinterpret_cast<unsigned char*>(md5.data()), nullptr, EVP_md5(), nullptr);
  const std::vector<Row> rows = {
      {"content-md5", base64(md5), std::nullopt, std::nullopt},
      {"content-md5", base64(base::Bytes(16, 'x')), std::nullopt, "BadDigest"},
      {"content-md5", "not base64!", "InvalidDigest", std::nullopt},
      {"content-md5", base64("short"), "InvalidDigest", std::nullopt},
      {"x-amz-checksum-crc32", base64(big_endian(crc32, 4)), std::nullopt, std::nullopt},
      {"x-amz-checksum-crc32", base64(big_endian(crc32 ^ 1, 4)), std::nullopt, "BadDigest"},
      {"x-amz-checksum-crc32c", base64(big_endian(crc32c(body), 4)), std::nullopt, std::nullopt},
      {"x-amz-checksum-crc32c", base64(big_endian(crc32, 4)), std::nullopt, "BadDigest"},
      {"x-amz-checksum-crc64nvme", base64(big_endian(crc64nvme(body), 8)), std::nullopt, std::nullopt},
      {"x-amz-checksum-crc64nvme", base64(big_endian(crc32, 4)), "InvalidRequest", std::nullopt},
      {"x-amz-checksum-sha1", base64(sha1(body)), std::nullopt, std::nullopt},
      {"x-amz-checksum-sha256", base64(base::sha256(body)), std::nullopt, std::nullopt},
      {"x-amz-checksum-sha256", base64(base::sha256("other")), std::nullopt, "BadDigest"},
      {"x-amz-checksum-md5", base64(md5), "InvalidRequest", std::nullopt},
      {"x-amz-checksum-crc32", "AAAA=", "InvalidRequest", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.value);
    std::unique_ptr<BodyDigests> d;
    std::optional<Refusal> r = BodyDigests::read({{row.name, row.value}}, d);
    EXPECT_EQ(r ? std::optional<std::string>(r->code) : std::nullopt, row.before);
    if (r) {
      EXPECT_EQ(r->status, 400);
      continue;
    }
    d->update(body.substr(0, 5));
    d->update(body.substr(5, 40000));
    d->update(body.substr(40005));
    std::optional<Refusal> after = d->finish();
    EXPECT_EQ(after ? std::optional<std::string>(after->code) : std::nullopt, row.after);
    EXPECT_EQ(d->sha256_hex(), base::sha256_hex(body));
    EXPECT_EQ(d->md5_hex(), base::md5_hex(body));
  }
  // One checksum at most, and the algorithm a client names must be the one it sent.
  std::unique_ptr<BodyDigests> d;
  const std::string c = base64(big_endian(crc32, 4));
  EXPECT_EQ(BodyDigests::read({{"x-amz-checksum-crc32", c}, {"x-amz-checksum-crc32c", c}}, d)->code, "InvalidRequest");
  EXPECT_EQ(BodyDigests::read({{"x-amz-checksum-crc32", c}, {"x-amz-sdk-checksum-algorithm", "SHA256"}}, d)->code,
            "InvalidRequest");
  EXPECT_FALSE(BodyDigests::read({{"x-amz-checksum-crc32", c}, {"x-amz-sdk-checksum-algorithm", "CRC32"}}, d));
  // The message of a mismatch names the algorithm.
  ASSERT_FALSE(BodyDigests::read({{"x-amz-checksum-crc32c", c}}, d));
  d->update(body);
  EXPECT_EQ(d->finish()->message, "the CRC32C checksum you specified did not match what we received");
}

}  // namespace
}  // namespace kz9_s3
