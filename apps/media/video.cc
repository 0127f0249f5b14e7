// Frame sources: the Y4M reader (luma planes) and the video decoder.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "apps/media/build.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_media {
namespace {

constexpr size_t kMaxY4mLine = 1 << 16;  // longest header or frame line read

bool ends_with_y4m(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // The cast keeps bytes above 127 in the range tolower() accepts; a negative char other than EOF
  // would be undefined behaviour.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".y4m";
}

// The number after the first `key` directly followed by digits.
std::optional<uint64_t> header_number(const std::string& line, char key) {
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != key || !std::isdigit(static_cast<unsigned char>(line[i + 1]))) continue;
    uint64_t v = 0;
    for (size_t j = i + 1; j < line.size() && std::isdigit(static_cast<unsigned char>(line[j])); ++j) {
      v = v * 10 + static_cast<uint64_t>(line[j] - '0');
      // Tested after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
      // cannot overflow. The same limit keeps W * H within 64 bits.
      if (v > 0xFFFFFFFFull) throw base::ValueError(std::string("Y4M header: ") + key + " is too large");
    }
    return v;
  }
  return std::nullopt;
}

// Reads forward through one file. The constructor consumes the header and stops at the first frame
// marker, next() hands out the kept frames, and more_after_limit() goes on from where next()
// stopped. index_ counts the frames passed, kept or not, and taken_ those handed out.
// more_after_limit() moves the position too, so it belongs after the last next().
class Y4mReader {
 public:
  Y4mReader(const std::string& path, int64_t max_frames, int64_t every) : max_(max_frames), every_(every) {
    file_.reset(std::fopen(path.c_str(), "rb"));
    f_ = file_.get();
    if (!f_) base::raise_errno(errno, path);
    // Seeking past the end of a file succeeds silently, so the size is measured up front for
    // remaining() to notice a truncated plane.
    std::fseek(f_, 0, SEEK_END);
    size_ = static_cast<uint64_t>(std::ftell(f_));
    std::fseek(f_, 0, SEEK_SET);
    const std::string header = line();
    const auto w = header_number(header, 'W'), h = header_number(header, 'H');
    if (!w || !h) throw base::ValueError("Y4M header without a frame size (W and H)");
    W_ = *w;
    H_ = *h;
    // Needs W_ and H_ set first, since the plane sizes are derived from them.
    chroma_ = chroma_bytes(header);
    fps_ = header_rate(header);
  }

  // The header's frame rate (its F field, "F<num>:<den>"); 0 when it has
  // none that is a positive rate.
  double fps() const { return fps_; }

  // After the limit stopped next(): true when a further frame that the
  // step would take is in the file.
  bool more_after_limit() {
    if (taken_ < max_) return false;  // the file ended first
    const uint64_t luma = W_ * H_;
    while (true) {
      const std::string marker = line();
      // With a step of 3 and a limit of 1, frame 0 was taken and index_ is 1: frames 1 and 2 are
      // passed over and frame 3 answers true. A cut luma plane answers false here, where next()
      // would throw.
      if (marker.compare(0, 5, "FRAME") != 0 || remaining() < luma) return false;
      if (index_++ % every_ == 0) return true;
      std::fseek(f_, static_cast<long>(luma), SEEK_CUR);
      skip_chroma();
    }
  }
  Y4mReader(const Y4mReader&) = delete;
  Y4mReader& operator=(const Y4mReader&) = delete;

  std::optional<FrameArray> next() {
    while (taken_ < max_) {
      const std::string marker = line();
      // The empty line at the end of the file stops the sequence without an error, and so does any
      // line that is no marker. Comparing five bytes lets parameters follow, as in "FRAME Ixyz".
      if (marker.compare(0, 5, "FRAME") != 0) return std::nullopt;
      const uint64_t luma = W_ * H_;
      const bool keep = index_ % every_ == 0;
      ++index_;
      if (!keep) {
        skip(luma, "luma");
        skip_chroma();
        continue;
      }
      // Tested before the array is made, so a header with a huge size over a short file ends in
      // this error and not in a huge allocation. index_ has already moved on, hence the - 1:
      // frames are numbered from 0.
      if (remaining() < luma) throw base::ValueError("Y4M frame " + std::to_string(index_ - 1) + " ends inside its luma plane");
      FrameArray fr = FrameArray::grey(H_, W_);
      if (luma && std::fread(fr.data.data(), 1, luma, f_) != luma) throw base::ValueError("Y4M read failed");
      skip_chroma();
      ++taken_;
      return fr;
    }
    return std::nullopt;
  }

 private:
  // Chroma bytes per frame from the header's C tag (4:2:0 when absent);
  // odd sizes round the subsampled planes up.
  uint64_t chroma_bytes(const std::string& header) const {
    std::string tag = "420";
    size_t pos = 0;
    while (pos < header.size()) {
      size_t end = header.find_first_of(" \n", pos);
      if (end == std::string::npos) end = header.size();
      // pos > 0 keeps the first word, the signature, from being read as a tag. When several C tags
      // are present the last one counts.
      if (end > pos && header[pos] == 'C' && pos > 0) tag = header.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    }
    // A 63x47 frame has chroma planes of 32x24, so 4:2:0 takes 2 * 32 * 24 = 1536 bytes. Rounding
    // down would put the search for the next marker inside the chroma data.
    const uint64_t hw = (W_ + 1) / 2, hh = (H_ + 1) / 2;
    if (tag == "420" || tag == "420jpeg" || tag == "420paldv" || tag == "420mpeg2") return 2 * hw * hh;
    if (tag == "422") return 2 * hw * H_;
    if (tag == "444") return 2 * W_ * H_;
    if (tag == "mono") return 0;
    // An unknown layout is refused because its chroma size is needed to find the next frame.
    throw base::ValueError("Y4M colour space C" + tag + " is not supported (420, 422, 444 or mono)");
  }

  static double header_rate(const std::string& header) {
    size_t pos = header.find(' ');  // past the signature
    while (pos != std::string::npos && pos < header.size()) {
      const size_t start = pos + 1;
      // npos is the largest size_t, so min() turns a missing separator into the end of the header.
      const size_t end = std::min(header.find_first_of(" \n", start), header.size());
      if (end > start && header[start] == 'F') {
        const std::string field = header.substr(start + 1, end - start - 1);
        const size_t colon = field.find(':');
        if (colon == std::string::npos) return 0;
        const std::optional<int64_t> num = base::try_parse_int(field.substr(0, colon));
        const std::optional<int64_t> den = base::try_parse_int(field.substr(colon + 1));
        // The first F field settles the answer: "F30000:1001" gives about 29.97, while "F0:0"
        // gives 0 and no later field is tried.
        if (!num || !den || *num <= 0 || *den <= 0) return 0;
        return static_cast<double>(*num) / static_cast<double>(*den);
      }
      pos = end;
    }
    return 0;
  }

  uint64_t remaining() const {
    const long at = std::ftell(f_);
    // A failed ftell() or a position past the end counts as nothing left, which keeps the unsigned
    // subtraction from wrapping.
    return at < 0 || static_cast<uint64_t>(at) > size_ ? 0 : size_ - static_cast<uint64_t>(at);
  }
  void skip(uint64_t n, const char* plane) {
    // Missing luma is an error even in a frame that the step drops. Missing chroma moves to the
    // end, so the next line() is empty and reading stops there.
    if (remaining() < n) {
      if (std::strcmp(plane, "luma") == 0) throw base::ValueError("Y4M frame " + std::to_string(index_ - 1) + " ends inside its luma plane");
      std::fseek(f_, 0, SEEK_END);
      return;
    }
    std::fseek(f_, static_cast<long>(n), SEEK_CUR);
  }
  // A short chroma read is no error: the next marker meets the end.
  void skip_chroma() { skip(chroma_, "chroma"); }

  // Keeps the newline and returns whatever was read when the file ends, so an empty string means
  // that nothing was left.
  std::string line() {
    std::string s;
    int c;
    while ((c = std::fgetc(f_)) != EOF) {
      s.push_back(static_cast<char>(c));
      if (c == '\n') break;
      if (s.size() > kMaxY4mLine) throw base::ValueError("Y4M line longer than 65536 bytes");
    }
    return s;
  }

  // Closed by its owner, so also when the constructor refuses the header.
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file_;
  FILE* f_ = nullptr;  // file_.get()
  uint64_t size_ = 0, W_ = 0, H_ = 0, chroma_ = 0;
  double fps_ = 0;
  int64_t max_, every_, taken_ = 0, index_ = 0;
};

// The library's own error codes are tags of large magnitude, so values below 4096 can be taken as
// errno numbers; av_strerror() words the rest.
std::string av_error(int err) {
  // A system error (AVERROR(errno)) in the words every program uses.
  if (err < 0 && -err < 4096) return base::errno_words(-err);
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Grey has one component, or two with alpha. A palette format also stores one value per pixel but
// stands for colours, so its flag rules it out.
bool is_grey_format(AVPixelFormat fmt) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  return d && d->nb_components <= 2 && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

// Decodes on demand: packets go from fmt_ through pkt_ into ctx_, and frames come out in frame_.
// next() and more_after_limit() call receive() until it yields a frame or sets done_, and next()
// turns a kept frame into an array with convert(). Both advance the same stream and counters, so a
// frame that more_after_limit() decodes is gone for next().
class VideoDecoder {
 public:
  VideoDecoder(const std::string& path, int64_t max_frames, int64_t every) : path_(path), max_(max_frames), every_(every) {
    av_log_set_level(AV_LOG_ERROR);
    int rc = avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr);
    if (rc < 0) fail(rc);
    if ((rc = avformat_find_stream_info(fmt_, nullptr)) < 0) fail(rc);
    const AVCodec* codec = nullptr;
    // Also picks the decoder: the result is negative when there is no video stream or no decoder
    // for it, so codec is set from here on.
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0) fail(stream_);
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) fail(AVERROR(ENOMEM));
    if ((rc = avcodec_parameters_to_context(ctx_, fmt_->streams[stream_]->codecpar)) < 0) fail(rc);
    // 0 lets the library choose the number of threads; it has to be set before avcodec_open2().
    ctx_->thread_count = 0;
    if ((rc = avcodec_open2(ctx_, codec, nullptr)) < 0) fail(rc);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!pkt_ || !frame_) fail(AVERROR(ENOMEM));
  }
  // A copy would free the same library objects a second time.
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // The stream's frame rate as the container states or implies it; 0 when
  // it gives none.
  double fps() const {
    const AVRational r = av_guess_frame_rate(fmt_, fmt_->streams[stream_], nullptr);
    return r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
  }

  // After the limit stopped next(): true when the stream holds a further
  // frame that the step would take (decoded to find out, then dropped).
  bool more_after_limit() {
    if (!(taken_ > 0 && taken_ >= max_)) return false;  // the stream ended first
    while (!done_) {
      if (!receive()) continue;
      av_frame_unref(frame_);
      if (index_++ % every_ == 0) return true;
    }
    return false;
  }

  std::optional<FrameArray> next() {
    // The limit test follows the append, so max_frames 0 still yields one.
    while (!(taken_ > 0 && taken_ >= max_) && !done_) {
      if (!receive()) continue;
      const bool keep = index_ % every_ == 0;
      ++index_;
      // The dropped frame needs no release here, as avcodec_receive_frame() unreferences frame_
      // before it writes the next one.
      if (!keep) continue;
      ++taken_;
      return convert();
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] void fail(int err) { throw base::ValueError("cannot decode video " + base::text_literal(path_) + ": " + av_error(err)); }

  // One decoded frame into frame_; false when more input is needed or the
  // stream ended (done_).
  bool receive() {
    int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == 0) return true;
    if (rc == AVERROR_EOF) {
      done_ = true;
      return false;
    }
    if (rc != AVERROR(EAGAIN)) fail(rc);
    // The decoder asks for input, but after the flush none can follow. Treating this as the end
    // keeps the callers from looping forever.
    if (flushing_) {
      done_ = true;
      return false;
    }
    while (true) {
      rc = av_read_frame(fmt_, pkt_);
      if (rc == AVERROR_EOF) {
        flushing_ = true;
        // A null packet starts draining: the decoder gives out the frames it held back and then
        // AVERROR_EOF, which sets done_. Without it the last frames of a stream could be lost.
        if ((rc = avcodec_send_packet(ctx_, nullptr)) < 0 && rc != AVERROR_EOF) fail(rc);
        return false;
      }
      if (rc < 0) fail(rc);
      if (pkt_->stream_index != stream_) {
        // Audio and other streams are read too; each packet has to be released before pkt_ is
        // filled again.
        av_packet_unref(pkt_);
        continue;
      }
      rc = avcodec_send_packet(ctx_, pkt_);
      // The decoder keeps its own reference to the data, so the packet can be released before the
      // result is examined.
      av_packet_unref(pkt_);
      if (rc < 0 && rc != AVERROR(EAGAIN)) fail(rc);
      return false;
    }
  }

  FrameArray convert() {
    const auto fmt = static_cast<AVPixelFormat>(frame_->format);
    const bool grey = is_grey_format(fmt);
    const size_t W = static_cast<size_t>(frame_->width), H = static_cast<size_t>(frame_->height);
    // The context is reused while size and format stay the same and rebuilt when they change, so a
    // stream that switches resolution has each frame converted at its own size.
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, fmt, frame_->width, frame_->height,
                                grey ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    if (!sws_) throw base::ValueError("cannot convert video frames of " + base::text_literal(path_));
    FrameArray fr = grey ? FrameArray::grey(H, W) : FrameArray::rgb(H, W);
    uint8_t* dst[4] = {fr.data.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding: a 64 pixel wide RGB frame has a stride of 192 bytes.
    int stride[4] = {static_cast<int>(W * fr.C), 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
    av_frame_unref(frame_);
    return fr;
  }

  // The decoder's objects, freed also when the constructor fails half-way.
  struct Av {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    // These calls accept null, so objects that were never made need no test.
    ~Av() {
      sws_freeContext(sws);
      av_frame_free(&frame);
      av_packet_free(&pkt);
      avcodec_free_context(&ctx);
      avformat_close_input(&fmt);
    }
  };

  // The references below name its members, so a pointer set through fmt_ or ctx_ is the very one
  // that ~Av() frees.
  Av av_;
  std::string path_;
  int64_t max_, every_, taken_ = 0, index_ = 0;
  bool done_ = false, flushing_ = false;
  AVFormatContext*& fmt_ = av_.fmt;
  AVCodecContext*& ctx_ = av_.ctx;
  AVPacket*& pkt_ = av_.pkt;
  AVFrame*& frame_ = av_.frame;
  SwsContext*& sws_ = av_.sws;
  int stream_ = -1;
};

}  // namespace

VideoFrames open_video(const std::string& path, int64_t max_frames, int64_t every) {
  // The step is a divisor in both readers and in the rate below, so zero has to be stopped before
  // either is built.
  if (every < 1) throw base::ValueError("frame step must be a positive whole number, not " + std::to_string(every));
  VideoFrames v;
  double rate = 0;
  if (ends_with_y4m(path)) {
    // Both callbacks share one reader, so capped goes on from the position and counts where frames
    // stopped. The file stays open until the last callback is destroyed.
    auto r = std::make_shared<Y4mReader>(path, max_frames, every);
    rate = r->fps();
    v.frames = [r] { return r->next(); };
    v.capped = [r] { return r->more_after_limit(); };
  } else {
    auto d = std::make_shared<VideoDecoder>(path, max_frames, every);
    rate = d->fps();
    v.frames = [d] { return d->next(); };
    v.capped = [d] { return d->more_after_limit(); };
  }
  // Every step-th frame is kept: the kept frames stand that much apart.
  v.fps = (rate > 0 ? rate : 30.0) / static_cast<double>(every);
  return v;
}

FrameSource open_video_frames(const std::string& path, int64_t max_frames, int64_t every) {
  // The rate and the capped callback are dropped; the returned callback alone keeps the reader
  // alive.
  return open_video(path, max_frames, every).frames;
}

}  // namespace kz9_media
