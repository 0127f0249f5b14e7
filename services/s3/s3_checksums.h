// The integrity headers of an upload, checked against the body as it
// arrives: Content-MD5 and one x-amz-checksum-* header (CRC32, CRC32C,
// CRC64NVME, SHA1 or SHA256), each the base64 of the digest the client
// computed. The headers are read before the first body byte, so a value
// that is no digest of its kind is refused without reading the body; the
// body's digests are compared once it is complete, before anything is
// stored.
//
// The checksums are verified, not kept: a client that sends one (newer
// SDKs send a CRC32 on every ordinary put) gets its body checked, and the
// object is stored as every object is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "services/s3/s3_wire.h"
#include "services/s3/sigv4.h"

namespace kz9_s3 {

// The digests one body pass computes: SHA-256 and MD5 always (the
// payload hash and the entity tag), the claimed ones besides.
class BodyDigests {
 public:
  // Reads Content-MD5 and x-amz-checksum-* from `headers` (lower-case
  // names). Refusals, all status 400: InvalidDigest "Content-MD5" for a
  // Content-MD5 that is not the base64 of 16 bytes; InvalidRequest for a
  // checksum of an algorithm not taken, a value that is not the base64 of
  // a digest of its kind, more than one checksum header, or an
  // x-amz-sdk-checksum-algorithm that names another algorithm than the
  // checksum sent.
  static std::optional<Refusal> read(const HeaderMap& headers, std::unique_ptr<BodyDigests>& out);

  BodyDigests();
  ~BodyDigests();
  BodyDigests(const BodyDigests&) = delete;
  BodyDigests& operator=(const BodyDigests&) = delete;

  void update(base::BytesView piece);
  // Ends the pass: the body's SHA-256 and MD5 (lower-case hex), and the
  // refusal of a body that is not what its headers claim: 400 BadDigest
  // "the Content-MD5 you specified did not match what we received" or
  // "the <ALGORITHM> checksum you specified did not match what we
  // received". REQUIRES: called once.
  std::optional<Refusal> finish();
  const std::string& sha256_hex() const { return sha256_hex_; }
  const std::string& md5_hex() const { return md5_hex_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string sha256_hex_;
  std::string md5_hex_;
};

// The checksums themselves, for the tests and for any caller with a whole
// buffer: CRC32 (zlib's), CRC32C (Castagnoli), CRC64NVME, each of the
// bytes after `crc` (0 to start).
uint32_t crc32c(base::BytesView data, uint32_t crc = 0);
uint64_t crc64nvme(base::BytesView data, uint64_t crc = 0);

}  // namespace kz9_s3
