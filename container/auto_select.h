// Automatic codec selection: the structural family of the file's head
// decides the candidate codecs; when more than one remains, each is
// trial-encoded on the same newline-aligned slice of the first 4 MiB and
// costed as the container it would make (capped by the slice's raw xz
// container), and the cheapest wins, ties by domain name.
//
// Policy "query" takes a family's queryable codec without a trial: a
// delimited table gets "qcolumnar", and an NDJSON file gets "qjson" (the
// NDJSON family offers it only under this policy). A table counts at any
// size there: a head of one or two lines that each hold a delimiter is one
// (table_delimiter), though sniffing needs three lines to call it a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/compress.h"

namespace kz9 {

struct Selection {
  std::string domain;
  std::optional<std::string> delimiter;  // set for "columnar" and "qcolumnar"
  bool operator==(const Selection&) const = default;
};

// Largest trial slice (4 MiB).
inline constexpr uint64_t AUTO_SLICE = 4194304;

// Memory the trials may take at most at once: an encoder for each
// candidate the policy lets run together, and one for the slice's raw
// container.
uint64_t auto_trial_memory();

// Chooses the codec for the file at `path` under `optimize` ("query", or
// anything else for the size policy). Prints nothing; leaves no file.
Selection auto_select(const std::string& path, const std::string& optimize = "size");

// The same with trial codecs built by `factory` (tests).
Selection auto_select_with(const CodecFactory& factory, const std::string& path, const std::string& optimize);

// What the trials of an input in memory may share with the compress that
// follows them when the trial slice is the whole input (at most AUTO_SLICE
// bytes): the raw alternative already under way for that input serves as
// the raw trial when its settings give the trial's payload, and the
// winning candidate's encode is left in `winner` (PriorEncode) for the
// compress to take. The trials are told to `progress` (the progress
// line's model), when given.
struct TrialShare {
  const RawAlternative* raw = nullptr;
  std::optional<PriorEncode>* winner = nullptr;
  CompressProgress* progress = nullptr;
};

// The same choice for a whole input already in memory: the head, the
// markers and the trials all read `input`, and nothing is written.
Selection auto_select_input(base::BytesView input, const std::string& optimize = "size", const TrialShare& share = {});
Selection auto_select_input_with(const CodecFactory& factory, base::BytesView input, const std::string& optimize,
                                 const TrialShare& share = {});

// The slice as written to the trial file: the whole file when it has at
// most `cap` bytes, otherwise the bytes before the last "\n" within the
// first `cap` bytes (exactly `cap` bytes when there is none past offset 0).
base::Bytes _newline_slice(const std::string& path, uint64_t cap);

// Writes the slice to a new temporary file (name ending ".kz9autosel")
// through the descriptor that created it; the caller owns the file.
std::string _newline_slice_to_tmp(const std::string& path, uint64_t cap);

// Trial size of one candidate on the slice file: the smaller of its
// structured container and the raw container (`raw_size` when known,
// otherwise computed). None when the candidate fails.
std::optional<uint64_t> _trial_size(const CodecFactory& factory, const std::string& domain, const std::string& path,
                                    const std::optional<std::string>& delimiter,
                                    std::optional<uint64_t> raw_size = std::nullopt);

}  // namespace kz9
