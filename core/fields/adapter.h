// The adapter pipeline: a domain adapter turns one kind of input file into
// records grouped by element type, declares each type's fields and names
// its vocabularies; compress() encodes every element type and vocabulary
// into its own stream, compresses each with xz, writes the component file,
// reports sizes and times, and reads the file back as a stream-integrity
// check (which proves the file's structure, not losslessness).
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fields/fields.h"
#include "core/ordered_map.h"

namespace base {

// Element type -> that type's records.
using ElementMap = std::unordered_map<std::string, std::vector<Record>>;
// Element type -> field specs, in stream order.
using FieldSpecMap = base::OrderedMap<std::vector<FieldSpec>>;
// Vocabulary name -> items to rank, in stream order (after the elements).
using VocabMap = base::OrderedMap<std::vector<std::string>>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Opens the first progress line; each adapter names itself.
  virtual std::string name() const { return "base"; }

  // The element map of the input file. The base raises NotImplementedError.
  virtual ElementMap parse(const std::string& input_path);
  // The field specs per element type. The base raises NotImplementedError.
  virtual FieldSpecMap get_field_specs();
  // The vocabularies; the base has none.
  virtual VocabMap get_vocabs() { return {}; }

  // Parses, encodes, compresses every stream at `preset`, writes the
  // component file and reads it back; progress lines go to `out`. Returns
  // the size of the written file. Errors reach the caller unchanged.
  uint64_t compress(const std::string& input_path, const std::string& output_path, int preset = 9,
                    std::ostream& out = std::cout);
};

// Comparison table of an input size, an output size and an optional
// baseline. A zero input or output size prints the rows without the
// percentage that would divide by it.
void print_results(const std::string& label, uint64_t input_size, uint64_t output_size,
                   std::optional<uint64_t> baseline_size = std::nullopt, std::ostream& out = std::cout);

}  // namespace base
