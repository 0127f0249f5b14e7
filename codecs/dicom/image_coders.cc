/*
 * Codes a region of raw samples as JPEG 2000 or JPEG-LS and back without loss. image_candidate
 * works out an image shape from the byte count and the geometry, runs both encoders, decodes each
 * payload again and keeps the smallest that gives the region back. decode_image runs one decoder,
 * which refuses a stream whose header does not promise exactly the expected number of bytes.
 * OpenJPEG reads and writes through memory callbacks, CharLS through a table of function pointers
 * filled on first use. That table and the mutex-guarded payload seam are shared by all calls.
 */
#include "codecs/dicom/image_coders.h"

#include <charls/charls.h>
#include <dlfcn.h>
#include <openjpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/resources.h"

namespace dicom_codec {
namespace {

// The JPEG-LS path passes the region's bytes straight to CharLS, which reads 16-bit samples in
// native order. The JPEG 2000 path assembles its samples byte by byte.
static_assert(std::endian::native == std::endian::little,
              "16-bit samples are handed to the coders in the region's little-endian layout");

std::mutex g_seam_mu;
PayloadSeam g_seam;

// Copies the seam under the lock but calls it after the lock is released, so a slow seam blocks
// nobody and one that calls set_payload_seam does not deadlock. With no seam set the payload
// passes through unchanged.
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

// With one sample per pixel, g.rows is ignored and the height follows from the byte count, so
// several frames become one tall image: 48 bytes of 8-bit data with 4 columns give 4 x 12. With
// more samples per pixel the region must be exactly rows * cols * samples.
std::optional<Shape> shape_of(size_t bytes, const Geometry& g) {
  Shape s;
  s.wide = g.bits == 16;
  // An odd byte count would leave half a 16-bit sample.
  if (s.wide && bytes % 2 != 0) return std::nullopt;
  const uint64_t count = s.wide ? bytes / 2 : bytes;
  if (g.cols == 0 || g.cols > UINT32_MAX || g.samples == 0 || g.samples > 255) return std::nullopt;
  uint64_t height;
  if (g.samples > 1) {
    // The product is taken in 128 bits: two factors near 2^32 and one up to 255 could wrap 64 bits
    // and match `count` by accident.
    if (g.rows == 0 || g.rows > UINT32_MAX ||
        static_cast<unsigned __int128>(g.rows) * g.cols * g.samples != count)
      return std::nullopt;
    height = g.rows;
  } else {
    if (count == 0 || count % g.cols != 0) return std::nullopt;
    height = count / g.cols;
  }
  // Both sides are now known to fit 32 bits, which the casts below depend on.
  if (height > UINT32_MAX) return std::nullopt;
  s.width = static_cast<uint32_t>(g.cols);
  s.height = static_cast<uint32_t>(height);
  s.components = static_cast<uint32_t>(g.samples);
  return s;
}

// ---- JPEG 2000 (OpenJPEG) ---------------------------------------------

struct MemoryStream {
  // A non-null `out` marks a stream for writing; mem_skip and mem_seek test it to decide whether
  // the end of `in` is a limit.
  Bytes* out = nullptr;   // writing
  BytesView in;           // reading
  size_t pos = 0;
};

// Hands over what is left when fewer than `n` bytes remain. At the end it returns -1, OpenJPEG's
// sign for end of stream, rather than 0.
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
  // Grows the buffer only when the write passes its end, so a write after a backward seek replaces
  // bytes in place.
  if (m->out->size() < m->pos + n) m->out->resize(m->pos + n);
  std::memcpy(m->out->data() + m->pos, buf, n);
  m->pos += n;
  return n;
}

// Moves the position either way, or returns -1 and leaves it alone. When reading, the position may
// reach the end but not pass it: with 10 bytes and pos 7, a skip of 3 works and a skip of 4 fails.
// mem_seek keeps the same bound, so `limit - m->pos` cannot wrap.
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

// Keeps the first error a codec reports and ignores later ones. Trailing newlines and spaces are
// cut because the text ends up inside an exception message.
void keep_message(const char* msg, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->empty()) {
    *s = msg;
    while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
  }
}
void drop_message(const char*, void*) {}

// This and the two structs below own one OpenJPEG handle each, so the handles are released even
// when j2k_fail throws halfway through.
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

// The stream keeps a pointer to `m` and does not own it (no free function is given), so `m` must
// outlive the stream; callers declare it first. The caller also takes over the returned handle.
opj_stream_t* make_stream(MemoryStream& m, bool input) {
  opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
  if (!s) throw std::bad_alloc();
  opj_stream_set_user_data(s, &m, nullptr);
  if (input) {
    // OpenJPEG works out from this length how many bytes are still to come.
    opj_stream_set_user_data_length(s, m.in.size());
    opj_stream_set_read_function(s, mem_read);
  } else {
    opj_stream_set_write_function(s, mem_write);
  }
  opj_stream_set_skip_function(s, mem_skip);
  opj_stream_set_seek_function(s, mem_seek);
  return s;
}

// The codec stores `err` as a pointer, so the string must stay in place for as long as the codec
// is used.
void set_handlers(opj_codec_t* c, std::string* err) {
  opj_set_error_handler(c, keep_message, err);
  opj_set_warning_handler(c, drop_message, nullptr);
  opj_set_info_handler(c, drop_message, nullptr);
}

[[noreturn]] void j2k_fail(const std::string& err, const char* what) {
  throw base::ValueError(err.empty() ? std::string("JPEG 2000: ") + what : "JPEG 2000: " + err);
}

// Spreads the interleaved region into one plane per component, as OpenJPEG wants it, then
// compresses it to a bare codestream in memory.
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
      // Index of the sample in the interleaved region: pixel 2, component 1 of 3 is sample 7.
      const uint64_t e = p * s.components + c;
      // The low byte comes first, so bytes 34 12 (hex) make 0x1234. The casts to uint8_t stop a
      // signed char from 0x80 up from turning negative.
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
  // The colour transform mixes three components, so it is on just for that count; with the 5/3
  // wavelet it is the reversible one.
  par.tcp_mct = s.components == 3 ? 1 : 0;
  // Fewer resolution levels for small images: each level halves the
  // smaller side, which must stay at least one pixel.
  int levels = 1;
  while (levels < 6 && (std::min(s.width, s.height) >> levels) > 0) ++levels;
  // A smaller side of 8 gives 4 levels, a side of 1 gives 1, and any side from 32 up reaches the
  // cap of 6.
  par.numresolution = levels;
  OpjCodec codec;
  codec.c = opj_create_compress(OPJ_CODEC_J2K);
  std::string err;
  set_handlers(codec.c, &err);
  if (!opj_setup_encoder(codec.c, &par, img.i)) j2k_fail(err, "encoder set-up failed");
  // Threads have to be set after the encoder set-up and before compression starts.
  opj_codec_set_threads(codec.c, static_cast<int>(base::encode_workers(8)));
  Bytes out;
  MemoryStream m;
  m.out = &out;
  OpjStream st;
  st.s = make_stream(m, false);
  // The three steps must run in this order. The last one writes the end-of-codestream marker and
  // flushes, so `out` is complete only after it.
  if (!opj_start_compress(codec.c, img.i, st.s) || !opj_encode(codec.c, st.s) || !opj_end_compress(codec.c, st.s))
    j2k_fail(err, "encode failed");
  return out;
}

// Decodes a bare codestream into interleaved samples, low byte first. Without an expected size it
// refuses every stream.
Bytes j2k_decode(BytesView blob, std::optional<uint64_t> expected) {
  OpjCodec codec;
  codec.c = opj_create_decompress(OPJ_CODEC_J2K);
  std::string err;
  set_handlers(codec.c, &err);
  opj_dparameters_t par;
  opj_set_default_decoder_parameters(&par);
  if (!opj_setup_decoder(codec.c, &par)) j2k_fail(err, "decoder set-up failed");
  opj_codec_set_threads(codec.c, static_cast<int>(base::encode_workers(8)));
  MemoryStream m;
  m.in = blob;
  OpjStream st;
  st.s = make_stream(m, true);
  OpjImage img;
  if (!opj_read_header(st.s, codec.c, &img.i)) j2k_fail(err, "cannot read the codestream header");
  // Refuse a header that disagrees with the geometry before any sample
  // memory is allocated.
  const opj_image_t* h = img.i;
  // The bounds are unsigned, so an inverted pair would give a huge width or height in the
  // subtractions below.
  if (h->numcomps == 0 || h->x1 <= h->x0 || h->y1 <= h->y0) throw base::ValueError("dicom: pixel size mismatch");
  const uint32_t prec = h->comps[0].prec;
  for (uint32_t c = 0; c < h->numcomps; ++c) {
    const auto& k = h->comps[c];
    // The output has one sample size and one width for all components, so subsampled, signed or
    // mixed-precision components cannot be represented.
    if (k.dx != 1 || k.dy != 1 || k.prec != prec || k.sgnd || prec == 0 || prec > 16)
      throw base::ValueError("dicom: pixel size mismatch");
  }
  // A precision of 9 to 16 bits takes two bytes per sample, so a 12-bit image counts as 16-bit
  // here.
  const bool wide = prec > 8;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(h->x1 - h->x0) * (h->y1 - h->y0) * h->numcomps * (wide ? 2 : 1);
  // A 512 x 512 header with one 16-bit component passes only if 524288 bytes are expected.
  if (!expected || bytes != *expected) throw base::ValueError("dicom: pixel size mismatch");
  if (!opj_decode(codec.c, st.s, img.i) || !opj_end_decompress(codec.c, st.s)) j2k_fail(err, "decode failed");
  const uint32_t width = h->x1 - h->x0, height = h->y1 - h->y0, nc = h->numcomps;
  const uint64_t pixels = uint64_t{width} * height;
  for (uint32_t c = 0; c < nc; ++c) {
    const auto& k = img.i->comps[c];
    // The loops below index every plane by the header's size, so a plane that is missing or of
    // another size must be stopped here.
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

// CharLS builds its lookup tables when it is loaded, which would cost every
// run of the program (most never meet a JPEG-LS image), so it is opened on
// first use and called through its C interface, step for step as its C++
// wrapper calls it: the same calls in the same order, the same errors.
struct CharLS {
  // decltype only takes each function's type from the CharLS header. It makes no reference to the
  // symbol, so the program does not need the library at load time.
  decltype(&charls_get_jpegls_category) category = nullptr;
  decltype(&charls_jpegls_encoder_create) encoder_create = nullptr;
  decltype(&charls_jpegls_encoder_destroy) encoder_destroy = nullptr;
  decltype(&charls_jpegls_encoder_set_frame_info) encoder_set_frame_info = nullptr;
  decltype(&charls_jpegls_encoder_set_interleave_mode) encoder_set_interleave_mode = nullptr;
  decltype(&charls_jpegls_encoder_set_near_lossless) encoder_set_near_lossless = nullptr;
  decltype(&charls_jpegls_encoder_get_estimated_destination_size) encoder_get_estimated_destination_size = nullptr;
  decltype(&charls_jpegls_encoder_set_destination_buffer) encoder_set_destination_buffer = nullptr;
  decltype(&charls_jpegls_encoder_encode_from_buffer) encoder_encode_from_buffer = nullptr;
  decltype(&charls_jpegls_encoder_get_bytes_written) encoder_get_bytes_written = nullptr;
  decltype(&charls_jpegls_decoder_create) decoder_create = nullptr;
  decltype(&charls_jpegls_decoder_destroy) decoder_destroy = nullptr;
  decltype(&charls_jpegls_decoder_set_source_buffer) decoder_set_source_buffer = nullptr;
  decltype(&charls_jpegls_decoder_read_header) decoder_read_header = nullptr;
  decltype(&charls_jpegls_decoder_get_frame_info) decoder_get_frame_info = nullptr;
  decltype(&charls_jpegls_decoder_decode_to_buffer) decoder_decode_to_buffer = nullptr;
  decltype(&charls_jpegls_decoder_get_interleave_mode) decoder_get_interleave_mode = nullptr;
  std::string load_error;  // why the library could not be opened, or empty
};

// Two steps are needed because # does not expand its argument: the outer macro first turns
// CHARLS_VERSION_MAJOR into its number, and the inner one quotes it. A major version of 2 gives
// "libcharls.so.2", matching the headers compiled against.
#define KZ9_STR2(x) #x
#define KZ9_STR(x) KZ9_STR2(x)
constexpr const char* CHARLS_SONAME = "libcharls.so." KZ9_STR(CHARLS_VERSION_MAJOR);
#undef KZ9_STR
#undef KZ9_STR2

// The static is filled once, even when several threads arrive together. A failed load is
// remembered as well: later calls throw the same error without trying again.
const CharLS& charls_library() {
  static const CharLS lib = [] {
    CharLS l;
    void* h = ::dlopen(CHARLS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      l.load_error = std::string("cannot load ") + CHARLS_SONAME + (why ? std::string(": ") + why : "");
      return l;
    }
    bool all = true;
    // Looks up one symbol and casts it to the type of the pointer it fills. Only the first missing
    // name is recorded.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (!fn && all) {
        all = false;
        l.load_error = std::string(CHARLS_SONAME) + " has no " + name;
      }
    };
    bind(l.category, "charls_get_jpegls_category");
    bind(l.encoder_create, "charls_jpegls_encoder_create");
    bind(l.encoder_destroy, "charls_jpegls_encoder_destroy");
    bind(l.encoder_set_frame_info, "charls_jpegls_encoder_set_frame_info");
    bind(l.encoder_set_interleave_mode, "charls_jpegls_encoder_set_interleave_mode");
    bind(l.encoder_set_near_lossless, "charls_jpegls_encoder_set_near_lossless");
    bind(l.encoder_get_estimated_destination_size, "charls_jpegls_encoder_get_estimated_destination_size");
    bind(l.encoder_set_destination_buffer, "charls_jpegls_encoder_set_destination_buffer");
    bind(l.encoder_encode_from_buffer, "charls_jpegls_encoder_encode_from_buffer");
    bind(l.encoder_get_bytes_written, "charls_jpegls_encoder_get_bytes_written");
    bind(l.decoder_create, "charls_jpegls_decoder_create");
    bind(l.decoder_destroy, "charls_jpegls_decoder_destroy");
    bind(l.decoder_set_source_buffer, "charls_jpegls_decoder_set_source_buffer");
    bind(l.decoder_read_header, "charls_jpegls_decoder_read_header");
    bind(l.decoder_get_frame_info, "charls_jpegls_decoder_get_frame_info");
    bind(l.decoder_decode_to_buffer, "charls_jpegls_decoder_decode_to_buffer");
    bind(l.decoder_get_interleave_mode, "charls_jpegls_decoder_get_interleave_mode");
    return l;  // the library stays open for the life of the process
  }();
  // Callers get the table only when every pointer in it was found, so they call through it without
  // null tests.
  if (!lib.load_error.empty()) throw base::ValueError("JPEG-LS: " + lib.load_error);
  return lib;
}

// A failed CharLS call: the library's own error, as its C++ wrapper raises it.
class JpeglsError : public std::system_error {
 public:
  // A type of its own lets jls_decode translate library errors and leave other exceptions as they
  // are.
  JpeglsError(const CharLS& lib, charls::jpegls_errc e)
      : std::system_error(std::error_code(static_cast<int>(e), *lib.category())) {}
};

void check(const CharLS& lib, charls::jpegls_errc e) {
  if (e != charls::jpegls_errc::success) throw JpeglsError(lib, e);
}

Bytes jls_encode(BytesView region, const Shape& s) {
  const CharLS& lib = charls_library();
  // The deleter is a pointer from the table, so the encoder is destroyed through the same library
  // even when check() throws.
  std::unique_ptr<charls_jpegls_encoder, decltype(lib.encoder_destroy)> enc(lib.encoder_create(),
                                                                            lib.encoder_destroy);
  if (!enc) throw std::bad_alloc();
  const charls::frame_info fi{s.width, s.height, s.wide ? 16 : 8, static_cast<int32_t>(s.components)};
  // Frame info has to be set before the size estimate, which is computed from it.
  check(lib, lib.encoder_set_frame_info(enc.get(), &fi));
  // Sample interleaving matches the region, where the components of a pixel lie side by side. With
  // one component there is nothing to interleave.
  check(lib, lib.encoder_set_interleave_mode(
                 enc.get(), s.components > 1 ? charls::interleave_mode::sample : charls::interleave_mode::none));
  check(lib, lib.encoder_set_near_lossless(enc.get(), 0));
  size_t estimated = 0;
  check(lib, lib.encoder_get_estimated_destination_size(enc.get(), &estimated));
  Bytes out(estimated, '\0');
  check(lib, lib.encoder_set_destination_buffer(enc.get(), out.data(), out.size()));
  // A stride of 0 lets CharLS derive the row length from the frame info.
  check(lib, lib.encoder_encode_from_buffer(enc.get(), region.data(), region.size(), 0));
  size_t written = 0;
  check(lib, lib.encoder_get_bytes_written(enc.get(), &written));
  // The estimate is an upper size; the unused tail must not become part of the payload.
  out.resize(written);
  return out;
}

Bytes jls_decode(BytesView blob, std::optional<uint64_t> expected) {
  // The decoder takes seconds per small image on a stream that runs out
  // before a marker, so a stream must end with its end-of-image marker
  // (DICOM fragments may add zero padding after it); then the decoder
  // meets a marker before the end of the bytes.
  while (!blob.empty() && blob.back() == '\0') blob.remove_suffix(1);
  // Runs before the library is loaded, so a truncated stream costs nothing more. The bytes FF D9
  // 00 pass, since the loop above has already dropped the zero.
  if (blob.size() < 2 || blob.substr(blob.size() - 2) != "\xFF\xD9")
    throw base::ValueError("JPEG-LS: the stream does not end with an end-of-image marker");
  const CharLS& lib = charls_library();
  try {
    std::unique_ptr<charls_jpegls_decoder, decltype(lib.decoder_destroy)> dec(lib.decoder_create(),
                                                                              lib.decoder_destroy);
    if (!dec) throw std::bad_alloc();
    check(lib, lib.decoder_set_source_buffer(dec.get(), blob.data(), blob.size()));
    check(lib, lib.decoder_read_header(dec.get()));
    charls::frame_info fi{};
    check(lib, lib.decoder_get_frame_info(dec.get(), &fi));
    // Also makes the casts of the signed component count to unsigned below valid.
    if (fi.width == 0 || fi.height == 0 || fi.component_count <= 0 || fi.bits_per_sample <= 0 ||
        fi.bits_per_sample > 16)
      throw base::ValueError("dicom: pixel size mismatch");
    const bool wide = fi.bits_per_sample > 8;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(fi.width) * fi.height *
                                    static_cast<uint32_t>(fi.component_count) * (wide ? 2 : 1);
    // The header's size is settled before the output is allocated, as in j2k_decode.
    if (!expected || bytes != *expected) throw base::ValueError("dicom: pixel size mismatch");
    Bytes out(static_cast<size_t>(bytes), '\0');
    check(lib, lib.decoder_decode_to_buffer(dec.get(), out.data(), out.size(), 0));
    // A lambda, so that the mode is only asked for when there is more than one component.
    auto interleave_mode = [&] {
      charls::interleave_mode mode{};
      check(lib, lib.decoder_get_interleave_mode(dec.get(), &mode));
      return mode;
    };
    const uint32_t nc = static_cast<uint32_t>(fi.component_count);
    if (nc > 1 && interleave_mode() == charls::interleave_mode::none) {
      // Planar output: interleave the samples of each pixel.
      const size_t sb = wide ? 2 : 1, pixels = static_cast<size_t>(fi.width) * fi.height;
      // Two pixels of three components arrive as R0 R1 G0 G1 B0 B1. G0 (c = 1, p = 0) moves from
      // sample 2 to sample 1, giving R0 G0 B0 R1 G1 B1.
      Bytes planar = std::move(out);
      out.assign(planar.size(), '\0');
      for (uint32_t c = 0; c < nc; ++c)
        for (size_t p = 0; p < pixels; ++p)
          std::memcpy(&out[(p * nc + c) * sb], &planar[(c * pixels + p) * sb], sb);
    }
    return out;
  } catch (const JpeglsError& e) {
    throw base::ValueError(std::string("JPEG-LS: ") + e.what());
  }
}

}  // namespace

// Takes effect for payloads that reach through_seam afterwards; an empty seam switches the hook
// off.
void set_payload_seam(PayloadSeam seam) {
  std::lock_guard<std::mutex> lock(g_seam_mu);
  g_seam = std::move(seam);
}

// Returns the smaller payload that has been shown to decode to `region`, or nothing when the shape
// does not fit or neither coder succeeds.
std::optional<ImageCandidate> image_candidate(BytesView region, const Geometry& g) {
  std::optional<ImageCandidate> best;
  const std::optional<Shape> shape = shape_of(region.size(), g);
  if (!shape) return best;
  for (uint8_t tid : {T_IMG_J2K, T_IMG_JLS}) {
    try {
      Bytes payload = tid == T_IMG_J2K ? j2k_encode(region, *shape) : jls_encode(region, *shape);
      // The seam runs before the trial decode, so a payload it changes is still checked against
      // the region.
      payload = through_seam(tid, std::move(payload));
      const Bytes back = tid == T_IMG_J2K ? j2k_decode(payload, region.size()) : jls_decode(payload, region.size());
      if (back != region) continue;
      // The comparison is strict, so on equal sizes the JPEG 2000 payload, tried first, stays.
      if (!best || payload.size() < best->payload.size()) best = ImageCandidate{tid, std::move(payload)};
    } catch (...) {
      // A coder that fails in any way is simply not a candidate.
    }
  }
  return best;
}

// Any `tid` other than T_IMG_J2K goes to the JPEG-LS decoder, so the caller must have settled that
// it is an image type.
Bytes decode_image(uint8_t tid, BytesView blob, std::optional<uint64_t> expected_bytes) {
  return tid == T_IMG_J2K ? j2k_decode(blob, expected_bytes) : jls_decode(blob, expected_bytes);
}

}  // namespace dicom_codec
