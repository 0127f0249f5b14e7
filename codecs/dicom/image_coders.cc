#include "codecs/dicom/image_coders.h"

#include <charls/charls.h>
#include <openjpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/resources.h"

namespace dicom_codec {
namespace {

static_assert(std::endian::native == std::endian::little,
              "16-bit samples are handed to the coders in the region's little-endian layout");

std::mutex g_seam_mu;
PayloadSeam g_seam;

Bytes through_seam(uint8_t tid, Bytes payload) {
  PayloadSeam seam;
  {
    std::lock_guard<std::mutex> lock(g_seam_mu);
    seam = g_seam;
  }
  return seam ? seam(tid, std::move(payload)) : payload;
}

// The sample array's shape for a region, or nothing when it does not fit.
struct Shape {
  uint32_t width = 0, height = 0, components = 0;
  bool wide = false;  // 16-bit elements
};

std::optional<Shape> shape_of(size_t bytes, const Geometry& g) {
  Shape s;
  s.wide = g.bits == 16;
  if (s.wide && bytes % 2 != 0) return std::nullopt;
  const uint64_t count = s.wide ? bytes / 2 : bytes;
  if (g.cols == 0 || g.cols > UINT32_MAX || g.samples == 0 || g.samples > 255) return std::nullopt;
  uint64_t height;
  if (g.samples > 1) {
    if (g.rows == 0 || g.rows > UINT32_MAX ||
        static_cast<unsigned __int128>(g.rows) * g.cols * g.samples != count)
      return std::nullopt;
    height = g.rows;
  } else {
    if (count == 0 || count % g.cols != 0) return std::nullopt;
    height = count / g.cols;
  }
  if (height > UINT32_MAX) return std::nullopt;
  s.width = static_cast<uint32_t>(g.cols);
  s.height = static_cast<uint32_t>(height);
  s.components = static_cast<uint32_t>(g.samples);
  return s;
}

// ---- JPEG 2000 (OpenJPEG) ---------------------------------------------

struct MemoryStream {
  Bytes* out = nullptr;   // writing
  BytesView in;           // reading
  size_t pos = 0;
};

OPJ_SIZE_T mem_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (m->pos >= m->in.size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t k = std::min<size_t>(n, m->in.size() - m->pos);
  std::memcpy(buf, m->in.data() + m->pos, k);
  m->pos += k;
  return k;
}

OPJ_SIZE_T mem_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (m->out->size() < m->pos + n) m->out->resize(m->pos + n);
  std::memcpy(m->out->data() + m->pos, buf, n);
  m->pos += n;
  return n;
}

OPJ_OFF_T mem_skip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  const size_t limit = m->out ? SIZE_MAX : m->in.size();
  if (n < 0 ? static_cast<size_t>(-n) > m->pos : static_cast<size_t>(n) > limit - m->pos) return -1;
  m->pos = static_cast<size_t>(static_cast<OPJ_OFF_T>(m->pos) + n);
  return n;
}

OPJ_BOOL mem_seek(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (n < 0 || (!m->out && static_cast<size_t>(n) > m->in.size())) return OPJ_FALSE;
  m->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}

void keep_message(const char* msg, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->empty()) {
    *s = msg;
    while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
  }
}
void drop_message(const char*, void*) {}

struct OpjCodec {
  opj_codec_t* c = nullptr;
  ~OpjCodec() {
    if (c) opj_destroy_codec(c);
  }
};
struct OpjStream {
  opj_stream_t* s = nullptr;
  ~OpjStream() {
    if (s) opj_stream_destroy(s);
  }
};
struct OpjImage {
  opj_image_t* i = nullptr;
  ~OpjImage() {
    if (i) opj_image_destroy(i);
  }
};

opj_stream_t* make_stream(MemoryStream& m, bool input) {
  opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
  if (!s) throw std::bad_alloc();
  opj_stream_set_user_data(s, &m, nullptr);
  if (input) {
    opj_stream_set_user_data_length(s, m.in.size());
    opj_stream_set_read_function(s, mem_read);
  } else {
    opj_stream_set_write_function(s, mem_write);
  }
  opj_stream_set_skip_function(s, mem_skip);
  opj_stream_set_seek_function(s, mem_seek);
  return s;
}

void set_handlers(opj_codec_t* c, std::string* err) {
  opj_set_error_handler(c, keep_message, err);
  opj_set_warning_handler(c, drop_message, nullptr);
  opj_set_info_handler(c, drop_message, nullptr);
}

[[noreturn]] void j2k_fail(const std::string& err, const char* what) {
  throw base::ValueError(err.empty() ? std::string("JPEG 2000: ") + what : "JPEG 2000: " + err);
}

Bytes j2k_encode(BytesView region, const Shape& s) {
  std::vector<opj_image_cmptparm_t> parms(s.components);
  for (auto& p : parms) {
    std::memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = s.width;
    p.h = s.height;
    p.prec = s.wide ? 16 : 8;
    p.sgnd = 0;
  }
  OpjImage img;
  img.i = opj_image_create(s.components, parms.data(), s.components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!img.i) throw std::bad_alloc();
  img.i->x0 = img.i->y0 = 0;
  img.i->x1 = s.width;
  img.i->y1 = s.height;
  const uint64_t pixels = uint64_t{s.width} * s.height;
  for (uint32_t c = 0; c < s.components; ++c) {
    OPJ_INT32* d = img.i->comps[c].data;
    for (uint64_t p = 0; p < pixels; ++p) {
      const uint64_t e = p * s.components + c;
      d[p] = s.wide ? (static_cast<uint8_t>(region[2 * e]) | static_cast<uint8_t>(region[2 * e + 1]) << 8)
                    : static_cast<uint8_t>(region[e]);
    }
  }
  opj_cparameters_t par;
  opj_set_default_encoder_parameters(&par);
  par.tcp_numlayers = 1;
  par.tcp_rates[0] = 0;  // lossless
  par.cp_disto_alloc = 1;
  par.irreversible = 0;  // reversible 5/3
  par.tcp_mct = s.components == 3 ? 1 : 0;
  // Fewer resolution levels for small images: each level halves the
  // smaller side, which must stay at least one pixel.
  int levels = 1;
  while (levels < 6 && (std::min(s.width, s.height) >> levels) > 0) ++levels;
  par.numresolution = levels;
  OpjCodec codec;
  codec.c = opj_create_compress(OPJ_CODEC_J2K);
  std::string err;
  set_handlers(codec.c, &err);
  if (!opj_setup_encoder(codec.c, &par, img.i)) j2k_fail(err, "encoder set-up failed");
  opj_codec_set_threads(codec.c, static_cast<int>(kz9_core::encode_workers(8)));
  Bytes out;
  MemoryStream m;
  m.out = &out;
  OpjStream st;
  st.s = make_stream(m, false);
  if (!opj_start_compress(codec.c, img.i, st.s) || !opj_encode(codec.c, st.s) || !opj_end_compress(codec.c, st.s))
    j2k_fail(err, "encode failed");
  return out;
}

Bytes j2k_decode(BytesView blob, std::optional<uint64_t> expected) {
  OpjCodec codec;
  codec.c = opj_create_decompress(OPJ_CODEC_J2K);
  std::string err;
  set_handlers(codec.c, &err);
  opj_dparameters_t par;
  opj_set_default_decoder_parameters(&par);
  if (!opj_setup_decoder(codec.c, &par)) j2k_fail(err, "decoder set-up failed");
  opj_codec_set_threads(codec.c, static_cast<int>(kz9_core::encode_workers(8)));
  MemoryStream m;
  m.in = blob;
  OpjStream st;
  st.s = make_stream(m, true);
  OpjImage img;
  if (!opj_read_header(st.s, codec.c, &img.i)) j2k_fail(err, "cannot read the codestream header");
  // Refuse a header that disagrees with the geometry before any sample
  // memory is allocated.
  const opj_image_t* h = img.i;
  if (h->numcomps == 0 || h->x1 <= h->x0 || h->y1 <= h->y0) throw base::ValueError("dicom: pixel size mismatch");
  const uint32_t prec = h->comps[0].prec;
  for (uint32_t c = 0; c < h->numcomps; ++c) {
    const auto& k = h->comps[c];
    if (k.dx != 1 || k.dy != 1 || k.prec != prec || k.sgnd || prec == 0 || prec > 16)
      throw base::ValueError("dicom: pixel size mismatch");
  }
  const bool wide = prec > 8;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(h->x1 - h->x0) * (h->y1 - h->y0) * h->numcomps * (wide ? 2 : 1);
  if (!expected || bytes != *expected) throw base::ValueError("dicom: pixel size mismatch");
  if (!opj_decode(codec.c, st.s, img.i) || !opj_end_decompress(codec.c, st.s)) j2k_fail(err, "decode failed");
  const uint32_t width = h->x1 - h->x0, height = h->y1 - h->y0, nc = h->numcomps;
  const uint64_t pixels = uint64_t{width} * height;
  for (uint32_t c = 0; c < nc; ++c) {
    const auto& k = img.i->comps[c];
    if (!k.data || k.w != width || k.h != height) j2k_fail(err, "decoded component has another size");
  }
  Bytes out(static_cast<size_t>(bytes), '\0');
  for (uint32_t c = 0; c < nc; ++c) {
    const OPJ_INT32* d = img.i->comps[c].data;
    for (uint64_t p = 0; p < pixels; ++p) {
      const uint64_t e = p * nc + c;
      const auto v = static_cast<uint32_t>(d[p]);
      if (wide) {
        out[2 * e] = static_cast<char>(v & 0xFF);
        out[2 * e + 1] = static_cast<char>((v >> 8) & 0xFF);
      } else {
        out[e] = static_cast<char>(v & 0xFF);
      }
    }
  }
  return out;
}

// ---- JPEG-LS (CharLS) --------------------------------------------------

Bytes jls_encode(BytesView region, const Shape& s) {
  charls::jpegls_encoder enc;
  enc.frame_info({s.width, s.height, s.wide ? 16 : 8, static_cast<int32_t>(s.components)})
      .interleave_mode(s.components > 1 ? charls::interleave_mode::sample : charls::interleave_mode::none)
      .near_lossless(0);
  Bytes out(enc.estimated_destination_size(), '\0');
  enc.destination(out.data(), out.size());
  out.resize(enc.encode(region.data(), region.size()));
  return out;
}

Bytes jls_decode(BytesView blob, std::optional<uint64_t> expected) {
  // The decoder takes seconds per small image on a stream that runs out
  // before a marker, so a stream must end with its end-of-image marker
  // (DICOM fragments may add zero padding after it); then the decoder
  // meets a marker before the end of the bytes.
  while (!blob.empty() && blob.back() == '\0') blob.remove_suffix(1);
  if (blob.size() < 2 || blob.substr(blob.size() - 2) != "\xFF\xD9")
    throw base::ValueError("JPEG-LS: the stream does not end with an end-of-image marker");
  try {
    charls::jpegls_decoder dec;
    dec.source(blob.data(), blob.size());
    dec.read_header();
    const charls::frame_info fi = dec.frame_info();
    if (fi.width == 0 || fi.height == 0 || fi.component_count <= 0 || fi.bits_per_sample <= 0 ||
        fi.bits_per_sample > 16)
      throw base::ValueError("dicom: pixel size mismatch");
    const bool wide = fi.bits_per_sample > 8;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(fi.width) * fi.height *
                                    static_cast<uint32_t>(fi.component_count) * (wide ? 2 : 1);
    if (!expected || bytes != *expected) throw base::ValueError("dicom: pixel size mismatch");
    Bytes out(static_cast<size_t>(bytes), '\0');
    dec.decode(out.data(), out.size());
    const uint32_t nc = static_cast<uint32_t>(fi.component_count);
    if (nc > 1 && dec.interleave_mode() == charls::interleave_mode::none) {
      // Planar output: interleave the samples of each pixel.
      const size_t sb = wide ? 2 : 1, pixels = static_cast<size_t>(fi.width) * fi.height;
      Bytes planar = std::move(out);
      out.assign(planar.size(), '\0');
      for (uint32_t c = 0; c < nc; ++c)
        for (size_t p = 0; p < pixels; ++p)
          std::memcpy(&out[(p * nc + c) * sb], &planar[(c * pixels + p) * sb], sb);
    }
    return out;
  } catch (const charls::jpegls_error& e) {
    throw base::ValueError(std::string("JPEG-LS: ") + e.what());
  }
}

}  // namespace

void set_payload_seam(PayloadSeam seam) {
  std::lock_guard<std::mutex> lock(g_seam_mu);
  g_seam = std::move(seam);
}

std::optional<ImageCandidate> image_candidate(BytesView region, const Geometry& g) {
  std::optional<ImageCandidate> best;
  const std::optional<Shape> shape = shape_of(region.size(), g);
  if (!shape) return best;
  for (uint8_t tid : {T_IMG_J2K, T_IMG_JLS}) {
    try {
      Bytes payload = tid == T_IMG_J2K ? j2k_encode(region, *shape) : jls_encode(region, *shape);
      payload = through_seam(tid, std::move(payload));
      const Bytes back = tid == T_IMG_J2K ? j2k_decode(payload, region.size()) : jls_decode(payload, region.size());
      if (back != region) continue;
      if (!best || payload.size() < best->payload.size()) best = ImageCandidate{tid, std::move(payload)};
    } catch (...) {
      // A coder that fails in any way is simply not a candidate.
    }
  }
  return best;
}

Bytes decode_image(uint8_t tid, BytesView blob, std::optional<uint64_t> expected_bytes) {
  return tid == T_IMG_J2K ? j2k_decode(blob, expected_bytes) : jls_decode(blob, expected_bytes);
}

}  // namespace dicom_codec
