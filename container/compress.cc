#include "container/compress.h"


#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>

#include "container/backends.h"
#include "container/compress_stream.h"
#include "container/integrity.h"
#include "container/output_sink.h"
#include "container/pack.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/lines.h"
#include "core/progress.h"
#include "core/resources.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "core/value.h"

namespace kz9 {

namespace {

// The bytes of the input that a probe of its raw alternative codes.
constexpr uint64_t kRawProbeBytes = uint64_t{1} << 20;

// Lines as the codecs count them: pieces cut at "\n", the empty piece after
// a final "\n" not counted (an empty text has none here).
uint64_t count_lines_in(base::BytesView data) {
  uint64_t n = static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
  return n + (!data.empty() && data.back() != '\n' ? 1 : 0);
}

CompressResult compress_input(Codec& codec, const CodecFactory& factory, const std::string& domain, BytesView input,
                              const std::string& name, const std::string& output_path, const CompressOptions& o,
                              std::chrono::steady_clock::time_point t0, RawAlternative raw,
                              std::optional<PriorEncode> prior);

}  // namespace

unsigned extra_encode_threads() {
  // A second preset-9 xz encoder runs beside the pack only when the
  // resource policy's room for it is free.
  return base::encode_workers(2, base::kBesideEncoderMemory) - 1;
}

unsigned raw_alternative_workers(uint64_t bytes, int backend, int preset) {
  const uint64_t parts = base::payload_part_count(bytes, backend);
  return parts > 1 ? base::encode_workers(parts, base::encoder_memory(backend, preset, bytes)) : 1;
}

RawAlternative start_raw_alternative(BytesView input, const CompressOptions& o, uint64_t beside_memory) {
  RawAlternative raw{input, o.backend, o.preset, {}};
  // How much of the input repeats within its xz parts tells the progress
  // line's model how the raw alternative's cost rises over its parts.
  if (o.progress && base::progress_counted() && !o.progress->knows_repeats())
    o.progress->input_repeats(base::xz_repeated_share(input));
  if (extra_encode_threads() == 0) return raw;
  if (beside_memory > 0) {
    // The caller's own work and the raw encoder each keep the 1 GiB that
    // extra_encode_threads() asks for; the other encoders come on top.
    const auto avail = base::available_memory();
    if (avail && *avail < (uint64_t{2} << 30) + beside_memory) return raw;
  }
  raw.payload = std::async(std::launch::async,
                           base::carry_stop([input, backend = o.backend, preset = o.preset, coded = raw.coded] {
                             // Started before the compress that takes it, it
                             // sets the same budget for its coders.
                             base::CoderBudget budget(base::whole_file_coder_budget(input.size()));
                             return _backend_compress(input, backend, preset, coded.get());
                           }))
                    .share();
  if (o.progress) o.progress->raw_beside(raw.coded, input.size(), raw_alternative_workers(input.size(), o.backend, o.preset));
  return raw;
}

uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options) {
  return compress_with(registry_codec_factory(), domain, input_path, output_path, options);
}

MakeCodecOptions codec_options(const CompressOptions& o) {
  MakeCodecOptions mo;
  mo.template_csv = o.template_csv;
  mo.delimiter = o.delimiter;
  mo.quote_aware = o.quote_aware;
  mo.row_group = o.row_group;
  mo.bloom = o.bloom;
  mo.block_backend = o.block_backend;
  return mo;
}

uint64_t compress_with(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                       const std::string& output_path, const CompressOptions& o) {
  CompressResult r = compress_result(factory, domain, input_path, output_path, o);
  if (!o.quiet) print_compress_result(progress_stream(output_path), r);
  return r.written;
}

CompressResult compress_result(const CodecFactory& factory, const std::string& domain, const std::string& input_path,
                               const std::string& output_path, const CompressOptions& o) {
  const auto t0 = std::chrono::steady_clock::now();
  CodecPtr codec = factory(domain, codec_options(o));
  const Bytes input = base::read_input(input_path, o.input_identity);
  return compress_input(*codec, factory, domain, input, o.shown_name.value_or(base::base_name(input_path)), output_path,
                        o, t0, {}, {});
}

CompressResult compress_bytes(const CodecFactory& factory, const std::string& domain, BytesView input,
                              const std::string& name, const std::string& output_path, const CompressOptions& o,
                              RawAlternative raw, std::optional<PriorEncode> prior) {
  const auto t0 = std::chrono::steady_clock::now();
  CodecPtr codec = factory(domain, codec_options(o));
  return compress_input(*codec, factory, domain, input, name, output_path, o, t0, std::move(raw), std::move(prior));
}

namespace {

CompressResult compress_input(Codec& codec, const CodecFactory& factory, const std::string& domain, BytesView input,
                              const std::string& name, const std::string& output_path, const CompressOptions& o,
                              std::chrono::steady_clock::time_point t0, RawAlternative ahead,
                              std::optional<PriorEncode> prior) {
  // The input is held once: the codec, the proof and the raw alternative
  // all read the same bytes (the part the line limit keeps).
  const BytesView original = o.max_lines ? codec.keep_lines(input, *o.max_lines) : input;
  // The xz coders of this compress (raw alternative and streams together)
  // share one memory budget.
  base::CoderBudget budget(base::whole_file_coder_budget(original.size()));

  // The raw alternative does not depend on the structured encode: it runs
  // on its own thread from the start while the streams are encoded, packed
  // and proven. One already under way serves when it is of these bytes at
  // this backend and preset; another is finished and dropped before a
  // second preset-9 encoder starts.
  const bool ahead_fits = ahead.input.data() == original.data() && ahead.input.size() == original.size() &&
                          ahead.backend == o.backend && ahead.preset == o.preset;
  if (ahead.payload.valid() && !ahead_fits) ahead.payload.wait();
  if (!ahead.payload.valid() || !ahead_fits) ahead = start_raw_alternative(original, o);
  std::shared_future<Bytes>& raw_future = ahead.payload;
  auto raw_payload = [&original, &o, &ahead] {
    return _backend_compress(original, o.backend, o.preset, ahead.coded.get());
  };
  // The progress line's model learns the unit of work and each step as
  // it begins.
  if (o.progress) {
    CompressProgress::Unit unit;
    unit.domain = domain;
    unit.bytes = original.size();
    unit.coders = base::coders_within(base::coder_budget(), base::encoder_memory(o.backend, o.preset, original.size()),
                                      SIZE_MAX);
    unit.raw = ahead.coded;
    unit.raw_runs = raw_future.valid() ? CompressProgress::Unit::Raw::kBeside : CompressProgress::Unit::Raw::kAfter;
    unit.raw_workers = raw_alternative_workers(original.size(), o.backend, o.preset);
    unit.windowed = o.backend == B_XZ;
    o.progress->unit(std::move(unit));
  }
  // A raw alternative coded only after the proof is foreseen from a probe
  // of this input: a slice from its middle, coded beside the encode and
  // the pack while a line is shown.
  std::future<void> probe;
  if (o.progress && !raw_future.valid() && base::progress_counted() && original.size() >= 2 * base::XZ_PART) {
    auto tally = std::make_shared<base::WorkTally>();
    const BytesView slice = original.substr(original.size() / 2, kRawProbeBytes);
    o.progress->raw_probe(tally, slice.size());
    probe = std::async(std::launch::async, base::carry_stop([slice, tally, backend = o.backend, preset = o.preset] {
                         _backend_compress(slice, backend, preset, tally.get());
                       }));
  }
  auto step = [&o](CompressProgress::Step s, PackInput in = {}) {
    if (o.progress) o.progress->step(s, in.bytes, in.weighted, std::move(in.parts));
  };
  // The progress line's total, set anew at each step from what is counted
  // so far and what the steps left will count: the streams' pack, the
  // proof's decode of the packed streams (about an eighth of the streams
  // until it is known), and the raw alternative's input not yet coded.
  // Each of them counts as it goes; the codec's own work (the encode, the
  // decode after the unpack) is short beside them.
  auto expect_rest = [&](uint64_t rest) {
    if (std::optional<uint64_t> counted = base::progress_counted())
      base::progress_expect(*counted + rest +
                            (original.size() - std::min<uint64_t>(original.size(), ahead.coded->bytes.load())));
  };

  // An encode the trials already made of these very bytes, with this codec
  // and these options, stands in for a second one.
  const bool prior_fits = prior && prior->domain == domain && prior->input.data() == original.data() &&
                          prior->input.size() == original.size() && prior->options == codec_options(o);
  EncodeResult enc = prior_fits ? std::move(prior->result) : codec.encode_bytes(original);
  const std::vector<std::string>& stored = prior_fits ? prior->stored : codec.stored_streams;
  base::ReadyPayloads& ready = prior_fits ? prior->ready : codec.ready_payloads;

  const PackInput to_pack = pack_input(enc.streams, o.preset, o.backend, stored, &ready);
  expect_rest(to_pack.bytes + to_pack.bytes / 8);
  step(CompressProgress::Step::kPack, to_pack);
  Bytes structured;
  {
    Packed packed = pack(enc.streams, o.preset, o.backend, stored, &ready);
    uint64_t to_decode = 0;  // the payloads the proof's unpack decodes (and counts)
    for (size_t i = 0; i < packed.sizes.size(); ++i) {
      const auto& [name, sizes] = packed.sizes.entries()[i];
      if (std::find(stored.begin(), stored.end(), name) == stored.end()) to_decode += sizes.second;
    }
    expect_rest(to_decode);
    structured.reserve(MAGIC.size() + 1 + packed.blob.size());
    structured.append(MAGIC);
    structured.push_back(static_cast<char>(CODEC_ID.at(domain)));
    structured.append(packed.blob);
  }
  enc.streams = StreamSet();  // the encoded streams are no longer needed

  // The proof: the container decodes to exactly the bytes encoded, and
  // those are exactly what the line limit promises, the input's first
  // lines as `head -n N` gives them (or the whole input, for a codec that
  // keeps a file whole).
  step(CompressProgress::Step::kProof);
  const bool whole_input = original.data() == input.data() && original.size() == input.size();
  const bool scope_exact = !o.max_lines || whole_input || original == base::line_prefix(input, *o.max_lines);
  if (!scope_exact || !ProofGate(factory, domain).proves(structured, MAGIC.size() + 1, original)) {
    if (raw_future.valid()) raw_future.wait();
    refuse_mismatch(output_path);
  }

  expect_rest(0);
  step(CompressProgress::Step::kRaw);
  Bytes raw_body = raw_future.valid() ? raw_future.get() : raw_payload();
  raw_future = {};
  Bytes raw;
  raw.reserve(MAGIC.size() + 2 + raw_body.size());
  raw.append(MAGIC);
  raw.push_back(static_cast<char>(RAW_ID));
  raw.push_back(static_cast<char>(o.backend));
  raw.append(raw_body);
  raw_body.clear();
  raw_body.shrink_to_fit();

  const bool queryable = keeps_queryable(domain);
  const bool raw_shorter = raw.size() < structured.size();
  const Bytes* chosen = &structured;
  CompressResult r;
  r.form = CompressForm::kWholeFile;
  r.domain = domain;
  r.codec_id = CODEC_ID.at(domain);
  r.name = name;
  r.method = domain + " transform";
  if (raw_shorter && o.keep_queryable && queryable) {
    r.method = domain + " transform (kept queryable; raw would be " + base::group_u(raw.size()) + " B)";
  } else if (raw_shorter) {
    chosen = &raw;
    r.codec_id = RAW_ID;
    r.method = "RAW-LZMA fallback";
    // Printed above the progress line, if one is drawn, not after it.
    if (queryable && !o.quiet)
      base::progress_print_above([&] { progress_stream(output_path) << RAW_NOTE_LINE << "\n" << std::flush; });
  }
  step(CompressProgress::Step::kWrite);
  Bytes out = _append_integrity(*chosen, original);
  base::write_file_atomic(output_path, out, output_durability(o.shown_output), o.shown_output.value_or(output_path));
  r.original = original.size();
  if (o.max_lines) {
    // Only the first lines were archived: the report says how many of the
    // file's lines that is, unless it is all of them.
    const uint64_t total = count_lines_in(input);
    const uint64_t kept = count_lines_in(original);
    if (kept < total) {
      r.scope_lines = kept;
      r.total_lines = total;
    }
  }
  r.written = out.size();
  r.structured_size = structured.size();
  r.raw_size = raw.size();
  r.stats = std::move(enc.stats);
  r.proven = true;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (o.progress) o.progress->unit_done();
  return r;
}

}  // namespace

}  // namespace kz9
