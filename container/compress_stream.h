// Line-chunked streaming compress: the input (a file or an open byte
// stream) is cut into chunks of whole lines, each chunk is encoded by a
// line codec, proven by decoding it again, and written as one frame of a
// framed container (see framed.h) that ends in the SHA-256 of the input.
// Memory is bounded by one chunk.
//
// The container is built in a temporary file beside the output and renamed
// over it only when complete, so a failed run leaves an existing output as
// it was. A chunk whose structured encoding fails its proof is written as
// a raw frame (the container stays exact); the run is still refused
// (base::ProofRefused: the report, then the refusal line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/compress.h"
#include "core/bytes.h"

namespace kz9 {

// A readable byte stream, such as an HTTP response body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`; returns 0 only at the end of the
  // stream. Errors are thrown.
  virtual size_t read(char* buf, size_t n) = 0;
};

struct StreamOptions {
  int preset = 9;                    // every backend call
  int64_t chunk_lines = 500000;      // lines per chunk (0 and 1: one line each); written in the header
  std::string delimiter = ",";       // encoding codec
  bool quote_aware = false;          // encoding codec only
  int backend = B_XZ;                // every stream of a structured frame, every raw frame
  std::optional<std::string> label;  // report name; none or empty: the path's last component or "stream"
  bool quiet = false;                // no report (nor in a refusal's text)
  // The name errors give the output in place of its path: a caller that
  // writes into a private temporary names the file it becomes.
  std::optional<std::string> shown_output;
  // The input file's identity when the caller first opened it (see
  // CompressOptions).
  std::optional<base::FileIdentity> input_identity;
  // The model the progress line shown draws from, if any (see
  // CompressOptions): each chunk is a unit of its work.
  CompressProgress* progress = nullptr;
};

inline constexpr const char* REFUSAL_STREAM_LINE = "  !! REFUSING TO TRUST THIS OUTPUT";

// Compresses the file at `input_path`, prints the report unless quiet;
// returns the output file's size. Refuses (ValueError) a domain outside
// STREAMABLE, a negative chunk size, and an output that is the input file
// itself.
uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& options = {});
// Compresses an open stream, which stays open (its owner closes it).
uint64_t compress_stream(const std::string& domain, ByteSource& input, const std::string& output_path,
                         const StreamOptions& options = {});

// The same with codec objects built by `factory` (tests). Exactly one of
// `input_path` and `input` is given.
uint64_t compress_stream_with(const CodecFactory& factory, const std::string& domain,
                              const std::optional<std::string>& input_path, ByteSource* input,
                              const std::string& output_path, const StreamOptions& options);

// The same run without the report: its record. A chunk that failed its
// proof raises base::ProofRefused once the output is in place, its text
// the report (unless quiet) and REFUSAL_STREAM_LINE.
CompressResult compress_stream_result(const CodecFactory& factory, const std::string& domain,
                                      const std::optional<std::string>& input_path, ByteSource* input,
                                      const std::string& output_path, const StreamOptions& options);

// Cuts a byte source into chunks of `chunk_lines` whole lines (one line
// when it is 0 or 1); the last chunk holds the rest. Never yields an empty
// chunk; chunks end only at "\n" or at the end of the input.
class LineChunker {
 public:
  LineChunker(ByteSource& src, int64_t chunk_lines);
  // Fills `chunk` with the next chunk; false at the end of the input.
  bool next(base::Bytes& chunk);

 private:
  bool refill();

  ByteSource& src_;
  uint64_t per_chunk_;
  std::vector<char> buf_;  // last block read
  size_t pos_ = 0;         // first byte of buf_ not yet handed out
  size_t end_ = 0;         // bytes valid in buf_
  bool eof_ = false;
};

// A file opened for reading as a byte source (FileNotFoundError/OSError).
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  size_t read(char* buf, size_t n) override;

 private:
  int fd_ = -1;
  std::string path_;
};

// An in-memory byte source (tests, small inputs).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(base::BytesView data, size_t max_read = SIZE_MAX) : data_(data), max_read_(max_read) {}
  size_t read(char* buf, size_t n) override;

 private:
  base::BytesView data_;
  size_t max_read_;
};

}  // namespace kz9
