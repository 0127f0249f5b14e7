// The media frame container, one file (all numbers little-endian):
//
//   "KZ9VID01"  u32 n  u8 dim  f32 fps                      17 bytes
//   n index entries of 53 + 2*dim bytes, frame 0 first:
//     u64 off  u32 ln  f32 t  u16 H  u16 W  u8 C           (the 21-byte record)
//     32-byte SHA-256 of the payload   dim binary16 feature values
//   32-byte global digest: SHA-256 of all payloads in frame order
//   payload area (ps = 49 + n*(53 + 2*dim)): payloads back to back,
//     payload i at ps + off, ln bytes
//
// The index lies in front of the payloads, so queries read the index
// alone and a frame costs one seek. Every writer prepares all frames in
// memory and then writes the file front to back in one pass (ContainerWriter).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"

namespace kz9_media {

inline constexpr char MAGIC[] = "KZ9VID01";  // the first 8 bytes (no terminator in the file)
inline constexpr size_t RSZ = 21;           // bytes of one frame record
inline constexpr int FDIM = 64;             // feature values every writer writes

// One frame's index entry as the reader hands it out.
struct FrameRecord {
  uint64_t off = 0;         // payload offset from the payload start
  uint32_t ln = 0;          // payload length
  double t = 0;             // presentation time (the stored binary32, widened)
  uint16_t H = 0, W = 0;    // frame height and width
  uint8_t C = 0;            // channels (1 grey, 3 colour)
  base::Bytes sha;          // 32-byte SHA-256 of the payload (shorter only in a cut file)
  std::vector<float> feat;  // the feature, each binary16 widened exactly
};

// A container file open for positioned reads; closed when the object dies.
class MediaFile {
 public:
  // Raises OSError/FileNotFoundError; a folder: IsADirectoryError "'<path>'
  // is a folder, not an archive".
  explicit MediaFile(const std::string& path);
  ~MediaFile();
  MediaFile(MediaFile&& o) noexcept;
  MediaFile& operator=(MediaFile&&) = delete;
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  // Up to `len` bytes at `pos`; fewer when the file ends first. Never
  // allocates more than the file holds there.
  base::Bytes read_at(uint64_t pos, uint64_t len);
  uint64_t size() const { return size_; }  // size when opened
  void close();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The index as read: the open file (positioned reads from here on), the
// records, the stored global digest, the payload start and the frame rate.
struct ContainerIndex {
  MediaFile f;
  std::vector<FrameRecord> idx;
  base::Bytes gh;
  uint64_t ps = 0;
  double fps = 0;
};

// Reads magic, header, index and global digest, nothing of the payloads.
// Raises ValueError "not a KZ-9 media container" for a wrong magic and a
// ValueError naming the cut for a header or index that ends early.
ContainerIndex _index(const std::string& path);

// The `ln` bytes of `r`'s payload at ps + off; fewer when the file ends.
base::Bytes _payload(MediaFile& f, uint64_t ps, const FrameRecord& r);

// The record at position `i` of `n`, negative counting from the end;
// raises IndexError when it names no frame.
size_t frame_position(int64_t i, size_t n);

// Lower-case hexadecimal of a digest.
std::string hex_digest(base::BytesView sha);

// A frame's feature as stored: exactly FDIM binary16 values.
using Feature = std::array<uint16_t, FDIM>;

// Narrows values to binary16 and fits them to FDIM (zeros appended, or
// the first FDIM kept).
template <typename Seq>
Feature feature_from_values(const Seq& values);

// Collects frames by the writing rule and writes the container in one
// forward pass. Every field is checked when the frame is added and the
// header when the file is written, before anything is opened, so a bad
// value never leaves a partial file. The file is written into a temporary
// file beside the output, flushed, renamed into place and its folder
// flushed (durable publication), so the output may name a source the
// frames were read from; errors name the output. (The index and the
// payload area go out as two writes, so the payloads are never copied
// behind the index in memory.)
class ContainerWriter {
 public:
  ContainerWriter() = default;
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;

  // Appends one frame. Raises ValueError for H or W outside 0..65535, C
  // outside 0..255, a payload over 4294967295 bytes, a time beyond binary32
  // or too many frames.
  void add(base::BytesView payload, double t, int64_t H, int64_t W, int64_t C, const Feature& feat);
  // Appends one frame whose payload was already appended to payloads()
  // (`ln` bytes at its end); same checks.
  void add_appended(uint64_t ln, double t, int64_t H, int64_t W, int64_t C, const Feature& feat);
  base::Bytes& payloads() { return payloads_; }
  size_t frames() const { return entries_.size() / entry_size(); }

  struct Written {
    uint64_t bytes;  // bytes written (standard output and devices have no size to read back)
    uint64_t ps;     // payload start
  };
  // Writes the container at `out_path` with frame rate `fps` (raises
  // ValueError for a rate beyond binary32 before anything is opened).
  Written write(const std::string& out_path, double fps);

 private:
  static constexpr size_t entry_size() { return RSZ + 32 + 2 * FDIM; }
  base::Bytes entries_;   // index entries as they go into the file
  base::Bytes payloads_;  // the payload area
  base::Sha256 global_;   // running digest of the payload area
  uint64_t hashed_ = 0;   // payload bytes already fed to global_
};

// binary32 form of `x` for a record field; raises ValueError when a finite
// value lies beyond the binary32 range.
float pack_f32(double x, const char* what);

}  // namespace kz9_media

#include "apps/media/half.h"

namespace kz9_media {

template <typename Seq>
Feature feature_from_values(const Seq& values) {
  Feature f{};
  size_t k = 0;
  for (const auto& v : values) {
    if (k == f.size()) break;
    f[k++] = half_from_double(static_cast<double>(v));
  }
  return f;
}

}  // namespace kz9_media
