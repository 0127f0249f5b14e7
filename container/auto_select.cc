#include "container/auto_select.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <tuple>

#include "container/backends.h"
#include "container/pack.h"
#include "container/registry.h"
#include "container/sniff.h"
#include "core/entropy.h"
#include "core/files.h"
#include "core/progress.h"
#include "core/resources.h"
#include "core/stop_point.h"

namespace kz9 {
namespace {

constexpr uint64_t READ_MARGIN = 1048576;
constexpr int TRIAL_PRESET = 6;

// The codec options of a trial: the defaults with the candidate's delimiter.
MakeCodecOptions trial_options(const std::optional<std::string>& delimiter) {
  MakeCodecOptions mo;
  mo.delimiter = delimiter && !delimiter->empty() ? *delimiter : ",";
  return mo;
}

// The candidate's codec as a trial builds it, or none when it cannot be
// built.
CodecPtr trial_codec(const CodecFactory& factory, const std::string& domain,
                     const std::optional<std::string>& delimiter) {
  try {
    return factory(domain, trial_options(delimiter));
  } catch (const std::exception&) {
    return nullptr;  // an exit request or a refused proof is no std::exception and passes
  }
}

// Size of the codec's whole-file container on the slice (without
// trailer), or none when it cannot encode it. With `keep`, the encode and
// its packed payloads are left there. What the trial took is told to
// `progress` (as `domain`'s), when given.
std::optional<uint64_t> encode_trial(Codec& codec, BytesView slice, PriorEncode* keep = nullptr,
                                     CompressProgress* progress = nullptr, const std::string& domain = {}) {
  try {
    const uint64_t cpu = base::thread_cpu_ns();
    EncodeResult r = codec.encode_bytes(slice);
    const double encode_cpu = static_cast<double>(base::thread_cpu_ns() - cpu) / 1e9;
    base::WorkTally coded;
    Packed packed = pack(r.streams, TRIAL_PRESET, B_XZ, codec.stored_streams, &codec.ready_payloads,
                         keep ? &keep->ready : nullptr, &coded);
    if (keep) {
      keep->result = std::move(r);
      keep->stored = codec.stored_streams;
    }
    const uint64_t size = MAGIC.size() + 1 + packed.blob.size();
    if (progress) progress->trial_done(domain, encode_cpu, coded.amount(), size);
    return size;
  } catch (const std::exception&) {
    // Any ordinary failure drops the candidate; an exit request or a
    // refused proof is no std::exception and passes.
    return std::nullopt;
  }
}

uint64_t raw_trial(base::BytesView slice, base::WorkTally* tally = nullptr) {
  return MAGIC.size() + 2 + _backend_compress(slice, B_XZ, TRIAL_PRESET, tally).size();
}

// The slice of a text of which `data` holds at least the first cap +
// READ_MARGIN bytes (or all).
BytesView newline_slice(BytesView data, uint64_t cap) {
  if (data.size() <= cap) return data;
  size_t nl = data.substr(0, cap).rfind('\n');
  return data.substr(0, nl != std::string::npos && nl > 0 ? nl : cap);
}

// The family the selection works with: the sniffed one, except that under
// the query policy a head of one or two lines that each hold a delimiter
// is a table (too few lines for sniffing's vote to call one), so that a
// small table stays queryable too.
Family selection_family(BytesView head, const std::string& optimize) {
  Family fam = detect_family_head(head);
  if (optimize == "query" && fam.family == "log")
    if (std::optional<std::string> delimiter = table_delimiter(head)) fam = {"table", delimiter};
  return fam;
}

Selection select_codec(const CodecFactory& factory, const Family& fam, BytesView head,
                       const std::function<BytesView()>& trial_slice, const std::string& optimize, BytesView input,
                       const TrialShare& share);

}  // namespace

base::Bytes _newline_slice(const std::string& path, uint64_t cap) {
  base::Bytes data = _read_head(path, cap + READ_MARGIN);
  data.resize(newline_slice(data, cap).size());
  return data;
}

std::string _newline_slice_to_tmp(const std::string& path, uint64_t cap) {
  base::Bytes slice = _newline_slice(path, cap);
  // A file of this process's temporary folder: it outlives this call (the
  // caller removes it), and a killed run's copy goes with its folder.
  std::string name = base::create_temp_file("slice", ".kz9autosel");
  base::write_file(name, slice);
  return name;
}

std::optional<uint64_t> _trial_size(const CodecFactory& factory, const std::string& domain, const std::string& path,
                                    const std::optional<std::string>& delimiter, std::optional<uint64_t> raw_size) {
  CodecPtr codec = trial_codec(factory, domain, delimiter);
  if (!codec) return std::nullopt;
  Bytes slice;
  try {
    slice = base::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto structured = encode_trial(*codec, slice);
  if (!structured) return std::nullopt;
  if (!raw_size) {
    try {
      raw_size = raw_trial(slice);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::min(*structured, *raw_size);
}

uint64_t auto_trial_memory() {
  const uint64_t per = base::encoder_memory(B_XZ, TRIAL_PRESET);
  return (base::encode_workers(codec_table().size()) + 1) * per;
}

Selection auto_select(const std::string& path, const std::string& optimize) {
  return auto_select_with(registry_codec_factory(), path, optimize);
}

Selection auto_select_with(const CodecFactory& factory, const std::string& path, const std::string& optimize) {
  const Bytes head = _read_head(path, SNIFF_HEAD);
  Bytes slice;
  return select_codec(factory, selection_family(head, optimize), head,
                      [&] {
                        slice = _newline_slice(path, AUTO_SLICE);
                        return BytesView(slice);
                      },
                      optimize, {}, {});
}

Selection auto_select_input(BytesView input, const std::string& optimize, const TrialShare& share) {
  return auto_select_input_with(registry_codec_factory(), input, optimize, share);
}

Selection auto_select_input_with(const CodecFactory& factory, BytesView input, const std::string& optimize,
                                 const TrialShare& share) {
  const BytesView head = input.substr(0, SNIFF_HEAD);
  return select_codec(factory, selection_family(head, optimize), head,
                      [input] { return newline_slice(input, AUTO_SLICE); }, optimize, input, share);
}

namespace {

Selection select_codec(const CodecFactory& factory, const Family& fam, BytesView head,
                       const std::function<BytesView()>& trial_slice, const std::string& optimize, BytesView input,
                       const TrialShare& share) {
  const bool query = optimize == "query";

  // The family's candidates in table order, those that need no marker
  // first: the first candidate is the family's fallback when every trial
  // fails.
  std::vector<Selection> candidates;
  // A family none of whose codecs is in this build falls back to the
  // generic line codec ("log"), and the raw container where that loses.
  // A family without rows of its own is the domain of that name.
  std::string family = fam.family;
  auto built = [](const std::string& domain) {
    const CodecRow* row = find_codec(domain);
    return row && row->factory;
  };
  auto built_in = [&built](const std::string& f) {
    for (const CodecRow& row : codec_table())
      if (row.family == f && row.factory) return true;
    return built(f);
  };
  if (!built_in(family)) family = "log";
  if (!built_in(family)) throw KZ9Error("no codec for this kind of file is part of this build");
  for (const CodecRow& row : codec_table()) {
    if (row.family.empty() || row.family != family || !row.factory) continue;
    if (row.auto_query_only && !query) continue;
    if (!row.auto_marker.empty()) {
      // A marker is plain ASCII, and a replacing UTF-8 decode never merges
      // or splits ASCII bytes, so searching the bytes gives the same answer.
      if (head.find(row.auto_marker) == std::string::npos) continue;
    }
    std::optional<std::string> delimiter;
    if (row.options & OPT_DELIMITER) delimiter = fam.delimiter;
    candidates.push_back({row.domain, delimiter});
  }
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const Selection& c) { return find_codec(c.domain)->auto_marker.empty(); });
  if (candidates.empty()) {
    if (built(family)) return {family, std::nullopt};
    throw KZ9Error("no codec for this kind of file is part of this build");
  }
  if (query) {
    // Under the query policy a family's queryable codec wins without a trial.
    for (const auto& c : candidates)
      if (find_codec(c.domain)->queryable) return c;
  }
  if (candidates.size() == 1) return candidates.front();

  // Every trial reads the same slice in memory.
  const BytesView slice = trial_slice();
  // A trial of the whole input is the compress of it at settings that give
  // the same payloads: the raw alternative under way serves as the raw
  // trial, and the winner's encode can be handed on.
  const bool whole = input.data() != nullptr && slice.data() == input.data() && slice.size() == input.size();
  const RawAlternative* shared_raw = whole && share.raw && share.raw->payload.valid() &&
                                             share.raw->input.data() == input.data() &&
                                             share.raw->input.size() == input.size() &&
                                             base::same_payloads(share.raw->backend, share.raw->preset, B_XZ, TRIAL_PRESET)
                                         ? share.raw
                                         : nullptr;
  const bool keep = whole && share.winner;

  // The raw container is the same for every candidate: cost it once, on
  // its own thread while the candidates encode.
  const bool raw_beside = !shared_raw && extra_encode_threads() > 0;
  std::shared_ptr<base::WorkTally> raw_tally;
  if (share.progress) {
    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(c.domain);
    raw_tally = share.progress->trials(slice.size(), names, !shared_raw, raw_beside);
    if (base::progress_counted()) share.progress->slice_repeats(base::xz_repeated_share(slice));
  }
  std::future<uint64_t> raw_future;
  if (raw_beside)
    raw_future = std::async(std::launch::async,
                            base::carry_stop([slice, tally = raw_tally.get()] { return raw_trial(slice, tally); }));

  std::vector<std::tuple<uint64_t, std::string, std::optional<std::string>>> scored;
  // The codecs are built here, in candidate order; their trials run on as
  // many threads as cores and memory allow, each result in its own slot.
  std::vector<CodecPtr> codecs;
  for (const auto& c : candidates) codecs.push_back(trial_codec(factory, c.domain, c.delimiter));
  std::vector<std::optional<uint64_t>> structured(candidates.size());
  std::vector<PriorEncode> kept(keep ? candidates.size() : 0);
  const unsigned workers = base::encode_workers(candidates.size(),
                                                    base::encoder_memory(B_XZ, TRIAL_PRESET, slice.size()));
  std::exception_ptr passing;  // what no trial may swallow (see encode_trial), raised here
  std::mutex passing_mutex;
  base::run_jobs(codecs.size(), workers, [&](size_t i) {
    if (!codecs[i]) return;
    try {
      structured[i] = encode_trial(*codecs[i], slice, keep ? &kept[i] : nullptr, share.progress, candidates[i].domain);
    } catch (...) {
      std::lock_guard<std::mutex> lock(passing_mutex);
      if (!passing) passing = std::current_exception();
    }
  });
  if (passing) {
    if (raw_future.valid()) raw_future.wait();
    std::rethrow_exception(passing);
  }
  std::optional<uint64_t> raw_size;
  try {
    raw_size = shared_raw ? MAGIC.size() + 2 + shared_raw->payload.get().size()
               : raw_future.valid() ? raw_future.get()
                                    : raw_trial(slice, raw_tally.get());
  } catch (const std::exception&) {
    raw_size.reset();  // every trial then counts as failed
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!structured[i] || !raw_size) continue;
    scored.emplace_back(std::min(*structured[i], *raw_size), candidates[i].domain, candidates[i].delimiter);
  }
  if (scored.empty()) return candidates.front();
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  Selection chosen{std::get<1>(scored.front()), std::get<2>(scored.front())};
  if (keep) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].domain != chosen.domain || !structured[i]) continue;
      kept[i].domain = chosen.domain;
      kept[i].options = trial_options(chosen.delimiter);
      kept[i].input = input;
      *share.winner = std::move(kept[i]);
    }
  }
  return chosen;
}

}  // namespace

}  // namespace kz9
