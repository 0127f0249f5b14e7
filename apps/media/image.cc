/*
 * Turns frames into PNG packets in memory and back, and reduces a frame to 64 half-precision
 * values. Encoding and decoding share a pattern: the public function validates its input, owns the
 * buffers and the PngError, and calls a helper that runs libpng under setjmp. A libpng error fills
 * the PngError and jumps back to the helper, which returns false; the public function then
 * destroys the libpng structs and throws. The feature path averages channels to a grey plane,
 * shrinks it with the Taps weights, rows first, and subtracts the mean.
 */
#include "apps/media/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "core/errors.h"

namespace kz9_media {
namespace {

constexpr uint32_t kMaxSide = 0xFFFF;  // the container's frame size limit

// Lives in the public function's frame, so the text outlasts the jump and the libpng structs. The
// default shows when no handler ran, as when the info struct cannot be made.
struct PngError {
  char msg[256] = "PNG error";
};

// libpng requires that an error handler not return, so this jumps to the setjmp of encode_rows or
// decode_rows.
void on_png_error(png_structp png, png_const_charp msg) {
  auto* err = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(err->msg, sizeof err->msg, "%s", msg);
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

void write_to_bytes(png_structp png, png_bytep data, png_size_t len) {
  static_cast<base::Bytes*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
void flush_nothing(png_structp) {}

struct ReadSource {
  base::BytesView b;
  size_t pos = 0;
};
void read_from_view(png_structp png, png_bytep data, png_size_t len) {
  auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
  // pos stays at or below b.size(), which keeps the subtraction from wrapping. png_error does not
  // return, so the copy is reached only with enough bytes left.
  if (src->b.size() - src->pos < len) png_error(png, "PNG data ends early");
  std::memcpy(data, src->b.data() + src->pos, len);
  src->pos += len;
}

// The libpng calls, kept in functions that hold no C++ objects with
// destructors, so the error jump skips nothing.
bool encode_rows(png_structp png, png_infop info, const FrameArray* fr, int colour, base::Bytes* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_to_bytes, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(fr->W), static_cast<png_uint_32>(fr->H), 8, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t stride = fr->W * fr->C;
  for (size_t y = 0; y < fr->H; ++y) png_write_row(png, const_cast<png_bytep>(fr->data.data() + y * stride));
  png_write_end(png, nullptr);
  return true;
}

struct DecodeState {
  size_t H = 0, W = 0, C = 0;
  // A pointer, so the vector belongs to _png_decode and is still destroyed normally after an error
  // jump out of decode_rows.
  std::vector<uint8_t>* data = nullptr;
};

bool decode_rows(png_structp png, png_infop info, DecodeState* st) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Must come before png_read_info, which checks the header's width and height against these
  // limits.
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  const int passes = png_set_interlace_handling(png);
  // Applies the conversions requested above, so the channel count read below describes the
  // converted rows: grey with alpha now counts 1, RGBA 3.
  png_read_update_info(png, info);
  st->W = png_get_image_width(png, info);
  st->H = png_get_image_height(png, info);
  st->C = png_get_channels(png, info);
  if (st->C != 1 && st->C != 3) png_error(png, "unexpected channel count after conversion");
  const size_t stride = st->W * st->C;
  if (passes == 1) {
    // Rows grow as they decode, so a short or bogus stream never makes
    // the whole claimed image allocated up front.
    for (size_t y = 0; y < st->H; ++y) {
      st->data->resize((y + 1) * stride);
      png_read_row(png, st->data->data() + y * stride, nullptr);
    }
  } else {
    // Interlaced files fill in pixels over seven passes, and a later pass adds to rows stored by
    // earlier ones, so the whole image has to exist first.
    st->data->assign(st->H * stride, 0);
    for (int p = 0; p < passes; ++p)
      for (size_t y = 0; y < st->H; ++y) png_read_row(png, st->data->data() + y * stride, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

// Bicubic kernel with a = -0.5.
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  // Gives the negative outer lobe: cubic(1.5) is -0.0625, while cubic(0.5) is 0.5625 and whole
  // distances other than 0 give 0.
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

// Normalised weights of each of `out` output positions over `in` inputs:
// the kernel's support widened by the reduction factor.
struct Taps {
  // w[o][k] is the weight of input first[o] + k for output o.
  std::vector<size_t> first;
  std::vector<std::vector<double>> w;
};
Taps make_taps(size_t in, size_t out) {
  Taps taps;
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  // Enlarging keeps the plain kernel. Reducing 64 to 8 gives scale 8 and support 16, so output 3,
  // centred at 28, reads inputs 12 to 43.
  const double fscale = std::max(scale, 1.0);
  const double support = 2.0 * fscale;
  for (size_t o = 0; o < out; ++o) {
    const double centre = (static_cast<double>(o) + 0.5) * scale;
    const auto lo = static_cast<ptrdiff_t>(std::max(0.0, std::floor(centre - support + 0.5)));
    const auto hi = static_cast<ptrdiff_t>(std::min(static_cast<double>(in), std::floor(centre + support + 0.5)));
    std::vector<double> w;
    double sum = 0;
    for (ptrdiff_t x = lo; x < hi; ++x) {
      const double v = cubic((static_cast<double>(x) - centre + 0.5) / fscale);
      w.push_back(v);
      sum += v;
    }
    // Weights that add up to 1 keep a uniform plane uniform, also at the borders where lo and hi
    // cut the kernel short.
    if (sum != 0)
      for (double& v : w) v /= sum;
    taps.first.push_back(static_cast<size_t>(lo));
    taps.w.push_back(std::move(w));
  }
  return taps;
}

}  // namespace

base::Bytes _png_encode(const FrameArray& fr) {
  if (fr.H == 0 || fr.W == 0) throw base::ValueError("cannot encode an empty frame (" + std::to_string(fr.H) + "x" + std::to_string(fr.W) + ")");
  if (fr.H > 0x7FFFFFFF || fr.W > 0x7FFFFFFF) throw base::ValueError("frame too large for PNG");
  int colour;
  if (fr.C == 1) colour = PNG_COLOR_TYPE_GRAY;
  else if (fr.C == 3) colour = PNG_COLOR_TYPE_RGB;
  else throw base::ValueError("cannot encode a frame of " + std::to_string(fr.C) + " channels (grey or RGB only)");
  // encode_rows walks the samples by raw pointer, H rows of W * C bytes, so a shorter buffer would
  // be read past its end.
  if (fr.data.size() != fr.H * fr.W * fr.C) throw base::ValueError("frame samples do not match its shape");
  PngError err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, on_png_error, on_png_warning);
  if (!png) throw base::ValueError("PNG encoder unavailable");
  png_infop info = png_create_info_struct(png);
  base::Bytes out;
  const bool ok = info && encode_rows(png, info, &fr, colour, &out);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw base::ValueError(std::string("PNG encoding failed: ") + err.msg);
  return out;
}

FrameArray _png_decode(base::BytesView b) {
  if (b.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(b.data()), 0, 8) != 0)
    throw base::ValueError("cannot identify image data (not a PNG)");
  PngError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, on_png_error, on_png_warning);
  if (!png) throw base::ValueError("PNG decoder unavailable");
  png_infop info = png_create_info_struct(png);
  // Starts at 0 because the signature test above consumed nothing and libpng reads those 8 bytes
  // itself.
  ReadSource src{b, 0};
  std::vector<uint8_t> data;
  DecodeState st;
  st.data = &data;
  bool ok = false;
  if (info) {
    png_set_read_fn(png, &src, read_from_view);
    ok = decode_rows(png, info, &st);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) throw base::ValueError(std::string("PNG decoding failed: ") + err.msg);
  FrameArray fr;
  fr.H = st.H;
  fr.W = st.W;
  fr.C = st.C;
  // A grey frame comes back with ndim 2 even if it was encoded as H x W x 1 with ndim 3, so those
  // two compare unequal.
  fr.ndim = st.C == 1 ? 2 : 3;
  fr.data = std::move(data);
  return fr;
}

std::vector<uint8_t> thumbnail8(const uint8_t* plane, size_t H, size_t W) {
  const Taps tx = make_taps(W, 8), ty = make_taps(H, 8);
  // Horizontal pass on every row, then vertical; one rounding at the end.
  std::vector<double> rows(H * 8);
  for (size_t y = 0; y < H; ++y) {
    const uint8_t* row = plane + y * W;
    for (size_t o = 0; o < 8; ++o) {
      double s = 0;
      const auto& w = tx.w[o];
      const uint8_t* src = row + tx.first[o];
      for (size_t k = 0; k < w.size(); ++k) s += w[k] * src[k];
      rows[y * 8 + o] = s;
    }
  }
  std::vector<uint8_t> out(64);
  for (size_t o = 0; o < 8; ++o) {
    const auto& w = ty.w[o];
    for (size_t x = 0; x < 8; ++x) {
      double s = 0;
      for (size_t k = 0; k < w.size(); ++k) s += w[k] * rows[(ty.first[o] + k) * 8 + x];
      // The negative lobes can push a sum below 0 or above 255, and converting such a double to
      // uint8_t is undefined, hence the clamp.
      out[o * 8 + x] = static_cast<uint8_t>(std::clamp(std::nearbyint(s), 0.0, 255.0));
    }
  }
  return out;
}

Feature _feat(const FrameArray& fr) {
  if (fr.H == 0 || fr.W == 0 || fr.C == 0) throw base::ValueError("cannot take the feature of an empty frame");
  if (fr.data.size() != fr.H * fr.W * fr.C) throw base::ValueError("frame samples do not match its shape");
  std::vector<uint8_t> grey;
  const uint8_t* plane = fr.data.data();
  if (fr.C != 1 || fr.ndim == 3) {
    grey.resize(fr.H * fr.W);
    for (size_t i = 0; i < grey.size(); ++i) {
      unsigned sum = 0;
      for (size_t c = 0; c < fr.C; ++c) sum += fr.data[i * fr.C + c];
      // The mean of non-negative samples truncated: integer division.
      grey[i] = static_cast<uint8_t>(sum / fr.C);
    }
    plane = grey.data();
  }
  const std::vector<uint8_t> thumb = thumbnail8(plane, fr.H, fr.W);
  float sum = 0;
  for (uint8_t v : thumb) sum += static_cast<float>(v);
  // Exact in float: the sum is at most 64 * 255 = 16320 and the divisor is a power of two. That
  // leaves the rounding to half_from_double.
  const float mean = sum / 64.0f;
  Feature f{};
  for (size_t k = 0; k < 64; ++k) f[k] = half_from_double(static_cast<double>(static_cast<float>(thumb[k]) - mean));
  return f;
}

}  // namespace kz9_media
