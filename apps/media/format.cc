/*
 * Reads and writes the frame container. On the reading side, _index parses the header and index
 * through a MediaFile, then hands the open file and the payload start to the caller, who passes
 * both to _payload for single frames. On the writing side, ContainerWriter grows two buffers in
 * step, encoded entries and raw payloads, plus a running digest over the payloads. Its write
 * method puts the header before them, so frames must be added in their final order before it is
 * called.
 */
#include "apps/media/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace kz9_media {
namespace {

// Starts at the highest byte and shifts down to the first, so bytes 2C 01 give 0x012C = 300. The
// uint8_t cast keeps a byte of 0x80 or more from being sign-extended over the higher bits.
uint64_t get_le(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void put_le(base::Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

float f32_at(const char* p) {
  uint32_t bits = static_cast<uint32_t>(get_le(p, 4));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void put_f32(base::Bytes& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put_le(out, bits, 4);
}

[[noreturn]] void truncated(const char* where) {
  throw base::ValueError(std::string("media container truncated inside the ") + where);
}

}  // namespace

MediaFile::MediaFile(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) base::raise_errno(errno, path);
  struct stat st{};
  // errno is saved here because the close below may overwrite it.
  const int err = ::fstat(fd_, &st) != 0 ? errno : 0;
  // A constructor that throws gets no destructor call, so the descriptor has to be closed by hand.
  if (err || S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    if (err) base::raise_errno(err, path);
    base::raise_folder_not_archive(path);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

MediaFile::~MediaFile() { close(); }

// The source gives up its descriptor, so exactly one of the two objects closes it.
MediaFile::MediaFile(MediaFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }

void MediaFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Bytes MediaFile::read_at(uint64_t pos, uint64_t len) {
  if (fd_ < 0) throw base::ValueError("I/O operation on closed file.");
  // The allocation follows what the file holds, never an untrusted length.
  const uint64_t avail = pos < size_ ? size_ - pos : 0;
  base::Bytes out(static_cast<size_t>(std::min(len, avail)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      base::raise_os_error(errno);
    }
    // End of file before the expected size means the file shrank after it was opened; the result
    // is then cut to what arrived.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

ContainerIndex _index(const std::string& path) {
  MediaFile f(path);
  const base::Bytes head = f.read_at(0, 17);
  if (head.size() < 8 || std::memcmp(head.data(), MAGIC, 8) != 0)
    throw base::ValueError("not a KZ-9 media container: " + base::quoted_name(path));
  if (head.size() < 17) truncated("header");
  const uint64_t n = get_le(head.data() + 8, 4);
  const int dim = static_cast<uint8_t>(head[12]);
  // The open file moves into the result, so reads from here on go through ci.f.
  ContainerIndex ci{std::move(f), {}, {}, 0, static_cast<double>(f32_at(head.data() + 13))};
  // 53 is the 21-byte record plus the 32-byte digest; with dim 64 an entry takes 181 bytes.
  const uint64_t esz = 53 + 2 * static_cast<uint64_t>(dim);
  // One read of the index and global digest, bounded by the file.
  const base::Bytes body = ci.f.read_at(17, n * esz + 32);
  const char* p = body.data();
  const uint64_t have = body.size();
  // Sized by the bytes really read, not by the claimed n; the extra one leaves room for a last
  // entry that is cut short.
  ci.idx.reserve(static_cast<size_t>(std::min<uint64_t>(n, have / esz + 1)));
  uint64_t pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (have - pos < RSZ) truncated("frame index");
    FrameRecord r;
    const char* e = p + pos;
    r.off = get_le(e, 8);
    r.ln = static_cast<uint32_t>(get_le(e + 8, 4));
    r.t = static_cast<double>(f32_at(e + 12));
    r.H = static_cast<uint16_t>(get_le(e + 16, 2));
    r.W = static_cast<uint16_t>(get_le(e + 18, 2));
    r.C = static_cast<uint8_t>(e[20]);
    pos += RSZ;
    // A digest or feature cut by the end of the file is kept as far as it
    // goes (the digests then fail verification); a cut inside a feature
    // value is an error.
    const uint64_t sha_len = std::min<uint64_t>(32, have - pos);
    r.sha.assign(p + pos, static_cast<size_t>(sha_len));
    pos += sha_len;
    const uint64_t feat_bytes = std::min<uint64_t>(2 * static_cast<uint64_t>(dim), have - pos);
    if (feat_bytes % 2) truncated("frame feature");
    r.feat.resize(static_cast<size_t>(feat_bytes / 2));
    for (size_t k = 0; k < r.feat.size(); ++k) r.feat[k] = half_to_float(static_cast<uint16_t>(get_le(p + pos + 2 * k, 2)));
    pos += feat_bytes;
    ci.idx.push_back(std::move(r));
  }
  const uint64_t gh_len = std::min<uint64_t>(32, have - pos);
  ci.gh.assign(p + pos, static_cast<size_t>(gh_len));
  // pos counts from the end of the header, hence the 17. One frame with dim 64 gives 17 + 181 + 32
  // = 230.
  ci.ps = 17 + pos + gh_len;
  return ci;
}

base::Bytes _payload(MediaFile& f, uint64_t ps, const FrameRecord& r) {
  // Without this check the sum would wrap round to a small position and return header or index
  // bytes as payload.
  if (r.off > std::numeric_limits<uint64_t>::max() - ps) return {};  // past any file end
  return f.read_at(ps + r.off, r.ln);
}

size_t frame_position(int64_t i, size_t n) {
  const int64_t sn = static_cast<int64_t>(n);
  // With n = 3 the accepted positions are -3 to 2, and -1 becomes 2.
  if (i < -sn || i >= sn) throw base::IndexError("frame index " + std::to_string(i) + " out of range for " + std::to_string(n) + " frames");
  return static_cast<size_t>(i < 0 ? i + sn : i);
}

std::string hex_digest(base::BytesView sha) { return base::hex(sha); }

float pack_f32(double x, const char* what) {
  const float f = static_cast<float>(x);
  // Only a finite value that turns infinite is refused; NaN and infinity given as such pass
  // through.
  if (std::isfinite(x) && !std::isfinite(f)) throw base::ValueError(std::string(what) + " is beyond the single-precision range");
  return f;
}

void ContainerWriter::add(base::BytesView payload, double t, int64_t H, int64_t W, int64_t C, const Feature& feat) {
  payloads_.append(payload.data(), payload.size());
  try {
    add_appended(payload.size(), t, H, W, C, feat);
  } catch (...) {
    // The field checks throw before the entries or the digest change, so dropping the payload
    // undoes a refused frame.
    payloads_.resize(payloads_.size() - payload.size());
    throw;
  }
}

// ln must not exceed the size of payloads(), since the offset is found by subtracting it. After a
// throw the bytes are still in payloads(), and removing them is up to the caller.
void ContainerWriter::add_appended(uint64_t ln, double t, int64_t H, int64_t W, int64_t C, const Feature& feat) {
  if (H < 0 || H > 0xFFFF || W < 0 || W > 0xFFFF) throw base::ValueError("frame size " + std::to_string(H) + "x" + std::to_string(W) + " does not fit the 16-bit record fields");
  if (C < 0 || C > 0xFF) throw base::ValueError("channel count " + std::to_string(C) + " does not fit the 8-bit record field");
  if (ln > 0xFFFFFFFFull) throw base::ValueError("frame payload of " + std::to_string(ln) + " bytes exceeds 4294967295 bytes");
  if (frames() >= 0xFFFFFFFFull) throw base::ValueError("more than 4294967295 frames");
  // Narrowed before any state changes, so a time out of range leaves no half-written entry;
  // frames() divides the entry bytes by the entry size and relies on whole entries.
  const float tf = pack_f32(t, "frame time");
  const uint64_t off = payloads_.size() - ln;
  const base::BytesView payload(payloads_.data() + off, ln);
  global_.update(payload);
  hashed_ += ln;
  put_le(entries_, off, 8);
  put_le(entries_, ln, 4);
  put_f32(entries_, tf);
  put_le(entries_, static_cast<uint64_t>(H), 2);
  put_le(entries_, static_cast<uint64_t>(W), 2);
  put_le(entries_, static_cast<uint64_t>(C), 1);
  entries_ += base::sha256(payload);
  for (uint16_t v : feat) put_le(entries_, v, 2);
}

ContainerWriter::Written ContainerWriter::write(const std::string& out_path, double fps) {
  const float fpsf = pack_f32(fps, "frame rate");
  base::Bytes head(MAGIC, 8);
  put_le(head, frames(), 4);
  put_le(head, FDIM, 1);
  put_f32(head, fpsf);
  head += entries_;
  head += global_.digest();
  // Taken once header, entries and digest are all in head: two frames give 17 + 2 * 181 + 32 =
  // 411.
  const uint64_t ps = head.size();
  base::write_parts_atomic(out_path, {head, payloads_}, base::Durability::kDurable);
  return {head.size() + payloads_.size(), ps};
}

}  // namespace kz9_media
