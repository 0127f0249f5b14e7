#include "codecs/dicom/dicom_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "codecs/dicom/dicom_parser.h"
#include "codecs/dicom/image_coders.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/resources.h"
#include "core/varint.h"

namespace dicom_codec {
namespace {

constexpr int kSizingPreset = 6;  // xz preset the candidates are sized at

std::pair<base::StreamSet, base::Stats> verbatim(BytesView raw, const std::string& reason) {
  base::StreamSet s;
  s.set("meta", Bytes(1, '\0'));
  s.set("raw", Bytes(raw));
  base::Stats st;
  st.set("mode", "verbatim");
  st.set("reason", reason);
  return {std::move(s), std::move(st)};
}

// The only occurrence of `needle` in `hay`, or absent when it occurs not
// at all or more than once (non-overlapping occurrences).
std::optional<size_t> unique_position(BytesView hay, BytesView needle) {
  const void* first = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  if (!first) return std::nullopt;
  const size_t idx = static_cast<const char*>(first) - hay.data();
  const size_t after = idx + needle.size();
  if (memmem(hay.data() + after, hay.size() - after, needle.data(), needle.size())) return std::nullopt;
  return idx;
}

// Each candidate compressed in full at the sizing preset, on up to
// encode_workers() threads (parts of all candidates share them); the
// payloads do not depend on the thread count.
std::vector<Bytes> compress_candidates(const std::vector<uint8_t>& ids, BytesView region, const Geometry& g) {
  std::vector<Bytes> forms(ids.size());
  std::vector<std::unique_ptr<base::PayloadParts>> parts(ids.size());
  std::vector<std::pair<size_t, size_t>> jobs;  // (candidate, part)
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != T_RAW) forms[i] = transform(ids[i], region, g);
    parts[i] = std::make_unique<base::PayloadParts>(ids[i] == T_RAW ? region : BytesView(forms[i]), base::B_XZ,
                                                        kSizingPreset);
    for (size_t k = 0; k < parts[i]->count(); ++k) jobs.emplace_back(i, k);
  }
  const unsigned workers =
      base::encode_workers(jobs.size(), base::encoder_memory(base::B_XZ, kSizingPreset, region.size()));
  base::run_jobs(jobs.size(), workers, [&](size_t j) { parts[jobs[j].first]->compress(jobs[j].second); });
  std::vector<Bytes> payloads(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) payloads[i] = parts[i]->finish();
  return payloads;
}

}  // namespace

std::optional<uint64_t> frame_bytes(unsigned __int128 rows, unsigned __int128 cols, unsigned __int128 samples,
                                    unsigned __int128 bits) {
  const unsigned __int128 limit = UINT64_MAX;
  unsigned __int128 width = bits / 8 > 1 ? bits / 8 : 1;
  unsigned __int128 product = 1;
  for (unsigned __int128 f : {rows, cols, samples, width}) {
    if (f == 0) return std::nullopt;
    if (f > limit || product > limit / f) return std::nullopt;
    product *= f;
  }
  return static_cast<uint64_t>(product);
}

DicomCodec::DicomCodec() {
  const char* env = std::getenv("KZ9_DICOM_IMAGE_CODECS");
  image_codecs = env && *env;
}

kz9::EncodeResult DicomCodec::encode_bytes(BytesView input) {
  stored_streams.clear();
  ready_payloads.clear();
  kz9::EncodeResult r;
  auto [streams, stats] = _encode_bytes(input, &ready_payloads);
  r.streams = std::move(streams);
  r.stats = std::move(stats);
  return r;
}

std::pair<base::StreamSet, base::Stats> DicomCodec::_encode_bytes(BytesView raw, base::ReadyPayloads* ready) {
  stored_streams.clear();
  const DicomInfo info = parse_dicom(raw);
  // A deflated data set holds the pixel bytes only in deflated form.
  if (info.deflated) return verbatim(raw, "pixeldata-not-uniquely-locatable");
  if (!info.failure.empty()) return verbatim(raw, "not-dicom-or-no-pixeldata:" + info.failure);
  const BytesView value = raw.substr(info.pixel_offset, info.pixel_length);
  if (value.empty()) return verbatim(raw, "empty-pixeldata");
  const std::optional<size_t> idx = unique_position(raw, value);
  if (!idx) return verbatim(raw, "pixeldata-not-uniquely-locatable");
  const BytesView prefix = raw.substr(0, *idx);
  const BytesView suffix = raw.substr(*idx + value.size());

  const bool native = info.transfer_syntax && is_native_syntax(*info.transfer_syntax);
  Geometry g;
  g.rows = info.rows.value_or(0);
  g.cols = info.cols.value_or(0);
  g.samples = info.samples.value_or(0) ? *info.samples : 1;
  g.bits = info.bits.value_or(0) ? *info.bits : 8;
  const uint64_t expected = frame_bytes(g.rows, g.cols, g.samples, g.bits).value_or(0);

  auto split = [&](uint8_t tid, uint8_t dc, BytesView pad, Bytes pix, bool store_pix, base::Stats stats) {
    Bytes meta{'\x01', static_cast<char>(tid), static_cast<char>(dc)};
    for (uint64_t v : {g.rows, g.cols, g.samples, g.bits, static_cast<uint64_t>(pad.size())})
      base::append_varint(meta, v);
    meta.append(pad);
    base::StreamSet s;
    s.set("meta", std::move(meta));
    s.set("pre", Bytes(prefix));
    s.set("suf", Bytes(suffix));
    s.set("pix", std::move(pix));
    if (store_pix) stored_streams = {"pix"};
    return std::pair{std::move(s), std::move(stats)};
  };

  if (!native) {
    base::Stats st;
    st.set("mode", "encapsulated-verbatim");
    return split(T_RAW, DC_BYTELEVEL, {}, Bytes(value), true, std::move(st));
  }

  BytesView region = value, pad;
  if (expected != 0 && expected <= value.size()) {
    region = value.substr(0, expected);
    pad = value.substr(expected);
  }
  // Transforms are offered only for a region of exactly one frame; any
  // other region (geometry absent, truncated or packed data) is sized as
  // it stands.
  const bool whole_frame = expected != 0 && region.size() == expected;
  const std::vector<uint8_t> ids = whole_frame ? candidate_ids(region, g) : std::vector<uint8_t>{T_RAW};
  std::vector<Bytes> compressed = compress_candidates(ids, region, g);
  size_t best = 0;
  for (size_t i = 1; i < ids.size(); ++i)
    if (compressed[i].size() < compressed[best].size()) best = i;
  uint8_t best_tid = ids[best], best_dc = DC_BYTELEVEL;
  Bytes best_payload = transform(best_tid, region, g);
  bool sized_is_pix = true;
  if (image_codecs && whole_frame) {
    if (auto img = image_candidate(region, g); img && img->payload.size() < compressed[best].size()) {
      best_tid = img->tid;
      best_dc = DC_IMAGE;
      best_payload = std::move(img->payload);
      sized_is_pix = false;
    }
  }
  // The winner was compressed in full to size it: the pack takes that
  // payload instead of compressing pix again.
  if (ready && sized_is_pix) (*ready)["pix"] = {base::B_XZ, kSizingPreset, std::move(compressed[best])};
  base::Stats st;
  st.set("mode", "native");
  st.set("transform", static_cast<int>(best_tid));
  st.set("decode_class", static_cast<int>(best_dc));
  st.set("pad", static_cast<uint64_t>(pad.size()));
  return split(best_tid, best_dc, pad, std::move(best_payload), best_dc == DC_IMAGE, std::move(st));
}

Bytes DicomCodec::decode(const base::StreamSet& streams) {
  Bytes out;
  bool sized = false;
  decode_parts(streams, streams.at("meta"), [&](const std::array<BytesView, 4>& parts, base::Varint) {
    if (!sized) {
      size_t total = 0;
      for (BytesView p : parts) total += p.size();
      out.reserve(total);
      sized = true;
    }
    for (BytesView p : parts) out.append(p);
  });
  return out;
}

namespace {

// Bytes of a structured meta record before its pad, at most: the mode,
// transform and class bytes and five varints of up to ten bytes.
constexpr size_t kMetaHeadMax = 3 + 5 * 10;

// A structured meta record, read.
struct Layout {
  uint8_t tid = 0;
  uint8_t dc = 0;
  base::Varint rows = 0, cols = 0, samples = 0, bits = 0;
  base::Varint pad_len = 0;
  size_t pad_at = 0;              // where the pad starts in the record
  std::optional<uint64_t> frame;  // the geometry's frame size
};

// Reads a structured meta record (mode 01), raising its faults in the
// order the decode meets them. Reads no byte past kMetaHeadMax, so the
// record's first kMetaHeadMax bytes (or all of it, when shorter) give the
// same result.
Layout read_layout(BytesView meta) {
  if (meta.empty() || meta[0] != '\x01') throw base::ValueError("dicom: bad meta mode");
  if (meta.size() < 3) throw base::IndexError("dicom: meta ends before its transform and channel bytes");
  Layout l;
  l.tid = static_cast<uint8_t>(meta[1]);
  l.dc = static_cast<uint8_t>(meta[2]);
  size_t pos = 3;
  for (base::Varint* x : {&l.rows, &l.cols, &l.samples, &l.bits, &l.pad_len})
    std::tie(*x, pos) = base::decode_varint(meta, pos);
  l.pad_at = pos;
  l.frame = frame_bytes(l.rows, l.cols, l.samples, l.bits);
  return l;
}

// The pad as the record holds it: cut short where the record ends.
BytesView pad_of(const Layout& l, BytesView meta) {
  return meta.substr(l.pad_at, l.pad_len > meta.size() ? meta.size() : static_cast<size_t>(l.pad_len));
}

bool is_verbatim(BytesView meta) { return !meta.empty() && meta[0] == '\0'; }

// The pixel region rebuilt from `pix`: the stream itself when it was kept
// unchanged, else `made`. Raises the pixel checks' errors.
BytesView rebuild_region(const Layout& l, const Bytes& pix, Bytes& made) {
  if (l.dc == DC_IMAGE) {
    made = decode_image(l.tid, pix, l.frame);
    return made;
  }
  if (l.tid == T_RAW) return pix;
  if (!l.frame || *l.frame != pix.size()) throw base::ValueError("dicom: pixel size mismatch");
  // The size check bounds every geometry value by the length of pix.
  const Geometry g{static_cast<uint64_t>(l.rows), static_cast<uint64_t>(l.cols), static_cast<uint64_t>(l.samples),
                   l.bits > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(l.bits)};
  try {
    made = untransform(l.tid, pix, g);
  } catch (const std::bad_alloc&) {
    throw base::ValueError("dicom: pixel reconstruction too large");
  }
  return made;
}

// Hands `part` on in slices, so a consumer that makes two passes over a
// piece (a digest, then a write) finds it still in the cache.
void hand_on(BytesView part, const kz9::Codec::DecodeSink& sink) {
  for (size_t at = 0; at < part.size(); at += PlaneMerge::kSlice) sink(part.substr(at, PlaneMerge::kSlice));
}

// The rest of an arriving stream, whole.
Bytes gather(base::ArrivingStream& arriving) {
  Bytes all;
  for (BytesView piece; !(piece = arriving.next()).empty();) all.append(piece);
  return all;
}

}  // namespace

void DicomCodec::decode_into(const base::StreamSet& streams, const DecodeSink& sink) {
  // The parts go to the sink as they lie, without joining them into one
  // buffer first (a file's worth of fresh memory and a copy).
  decode_parts(streams, streams.at("meta"), [&](const std::array<BytesView, 4>& parts, base::Varint) {
    for (BytesView p : parts) hand_on(p, sink);
  });
}

void DicomCodec::decode_arriving(const base::StreamSet& streams, const std::string& name,
                                 base::ArrivingStream& arriving, const DecodeSink& sink) {
  if (name == "meta") {
    meta_arriving(streams, arriving, sink);
    return;
  }
  const Bytes& meta = streams.at("meta");
  if (name == "raw" && is_verbatim(meta)) {
    for (BytesView piece; !(piece = arriving.next()).empty();) sink(piece);
    return;
  }
  // A file stored whole is its "raw" stream: the pixel stream is no part
  // of it.
  if (name == "pix" && is_verbatim(meta)) {
    decode_into(streams, sink);
    return;
  }
  const Layout l = name == "pix" ? read_layout(meta) : Layout{};
  const Bytes* pre = streams.find("pre");
  const Bytes* suf = streams.find("suf");
  const bool unchanged = name == "pix" && l.dc != DC_IMAGE && l.tid == T_RAW;
  const bool planes = name == "pix" && l.dc != DC_IMAGE && l.tid == T_BYTEPLANE && l.bits == 16 && l.frame;
  if (!pre || !suf || (!unchanged && !planes)) {
    // An image or a delta needs the whole payload, and a missing stream is
    // named only after the pixel checks: gathered, then decoded whole.
    base::StreamSet whole = streams;
    whole.set(name, gather(arriving));
    decode_into(whole, sink);
    return;
  }
  hand_on(*pre, sink);
  if (unchanged) {
    for (BytesView piece; !(piece = arriving.next()).empty();) sink(piece);
  } else {
    // 16-bit samples make an even frame.
    try {
      PlaneMerge merge(*l.frame);
      for (BytesView piece; !(piece = arriving.next()).empty();) merge.feed(piece, sink);
      merge.finish();
    } catch (const std::bad_alloc&) {
      throw base::ValueError("dicom: pixel reconstruction too large");
    }
  }
  hand_on(pad_of(l, meta), sink);
  hand_on(*suf, sink);
}

void DicomCodec::meta_arriving(const base::StreamSet& streams, base::ArrivingStream& arriving,
                               const DecodeSink& sink) {
  // The record's head decides everything; its pad (the frames after the
  // first, most of a multi-frame file) goes on as it arrives, after
  // every check has passed.
  Bytes head;
  bool ended = false;
  while (head.size() < kMetaHeadMax && !ended) {
    const BytesView piece = arriving.next();
    ended = piece.empty();
    head.append(piece);
  }
  decode_parts(streams, head, [&](const std::array<BytesView, 4>& parts, base::Varint pad_left) {
    for (size_t i = 0; i < 3; ++i) hand_on(parts[i], sink);
    // The pad ends where the record does when it is cut short; bytes past
    // it are no part of the file.
    while (pad_left > 0 && !ended) {
      const BytesView piece = arriving.next();
      ended = piece.empty();
      const BytesView part = piece.substr(0, pad_left > piece.size() ? piece.size() : static_cast<size_t>(pad_left));
      hand_on(part, sink);
      pad_left -= part.size();
    }
    hand_on(parts[3], sink);
  });
}

void DicomCodec::decode_parts(const base::StreamSet& streams, BytesView meta, const PartsSink& take) {
  if (is_verbatim(meta)) {
    take({BytesView(streams.at("raw")), {}, {}, {}}, 0);
    return;
  }
  const Layout l = read_layout(meta);
  Bytes made;
  const BytesView region = rebuild_region(l, streams.at("pix"), made);
  const Bytes& pre = streams.at("pre");
  const Bytes& suf = streams.at("suf");
  const BytesView pad = pad_of(l, meta);
  take({BytesView(pre), region, pad, BytesView(suf)}, l.pad_len - pad.size());
}

}  // namespace dicom_codec
