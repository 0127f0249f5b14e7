/*
 * Drives an adapter from input file to verified component file, and prints a size comparison.
 * compress() calls the virtual parse(), get_vocabs() and get_field_specs() in that order, builds
 * the list of components in memory, then hands it to write_kz9_file. Progress is printed as the
 * steps finish, so an exception leaves the lines written so far. print_results() stands apart and
 * works from sizes alone.
 */
#include "core/fields/adapter.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/fields/component.h"
#include "core/fields/component_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/varint.h"

namespace base {
namespace {

// compress() only subtracts two readings, so the clock's epoch cancels out.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Call it after compress(): until then comp_size() is 0.
std::string size_line(const Component& c) {
  return base::grouped_field(static_cast<int64_t>(c.raw_size()), 12) + " -> " +
         base::grouped_field(static_cast<int64_t>(c.comp_size()), 12) + " (" + base::fixed(c.ratio(), 1) + "%)";
}

}  // namespace

ElementMap Adapter::parse(const std::string&) { throw base::NotImplementedError(""); }
FieldSpecMap Adapter::get_field_specs() { throw base::NotImplementedError(""); }

uint64_t Adapter::compress(const std::string& input_path, const std::string& output_path, int preset,
                           std::ostream& out) {
  const double t0 = now_seconds();
  // std::endl flushes, so the line is visible while a long parse runs.
  out << "[" << name() << "] Parsing " << input_path << "..." << std::endl;
  ElementMap elements = parse(input_path);
  const double parse_time = now_seconds() - t0;
  // The number counts element types in the map, empty ones included, not records.
  out << "  Parsed " << elements.size() << " elements in " << base::fixed(parse_time, 1) << "s" << std::endl;

  std::vector<std::pair<std::string, std::vector<std::string>>> ranked;
  for (const auto& [vocab_name, items] : get_vocabs()) ranked.emplace_back(vocab_name, build_vocab(items).second);

  const FieldSpecMap specs = get_field_specs();
  std::vector<Component> components;
  // The specs drive the loop because ElementMap is unordered: their order fixes the stream order,
  // and a parsed type without specs gets no stream.
  for (const auto& [element_type, field_specs] : specs) {
    auto it = elements.find(element_type);
    // A declared type without records writes no stream, whereas an empty vocabulary below still
    // writes one.
    if (it == elements.end() || it->second.empty()) continue;
    DeltaState state;  // every element stream starts its delta chains at 0
    // The reference holds only until the next emplace_back, which may move the components.
    Component& c = components.emplace_back(element_type, encode_records(it->second, field_specs, &state));
    c.compress(preset);
    out << "  " << base::pad_left_align(element_type, 12) << ": " << size_line(c) << std::endl;
  }
  for (const auto& [vocab_name, list] : ranked) {
    Component& c = components.emplace_back("vocab_" + vocab_name, encode_vocab(list));
    c.compress(preset);
    out << "  vocab_" << vocab_name << ": " << size_line(c) << std::endl;
  }

  // Nothing reaches the output path before this point, so a failure in parsing or encoding creates
  // no file.
  write_kz9_file(output_path, components);
  const uint64_t output_size = base::file_size(output_path);
  // Taken before the read-back, so the total leaves that check out.
  const double total_time = now_seconds() - t0;
  out << "\n  Output: " << base::group_u(output_size) << " bytes ("
      << base::fixed(static_cast<double>(output_size) / 1048576.0, 2) << " MB)" << std::endl;
  out << "  Total time: " << base::fixed(total_time, 1) << "s" << std::endl;
  out << "  Checking stream integrity (NOT a losslessness check)..." << std::endl;
  // The result is dropped; the call matters for what it throws on a bad magic, a broken stream or
  // a size mismatch.
  read_kz9_file(output_path);
  out << "  Stream integrity OK" << std::endl;
  return output_size;
}

void print_results(const std::string& label, uint64_t input_size, uint64_t output_size,
                   std::optional<uint64_t> baseline_size, std::ostream& out) {
  // The columns take 25 + 1 + 12 + 4 characters, and the percentage 8 more, which matches the 50
  // dashes.
  auto row = [&](std::string_view name, uint64_t size) {
    return base::pad_left_align(name, 25) + " " + base::grouped_field(static_cast<int64_t>(size), 12) + " B  ";
  };
  // Percentage of the input; without it when the input is empty (it would
  // divide by zero).
  auto percent = [&](uint64_t size) {
    return input_size == 0 ? std::string()
                           : base::fixed(static_cast<double>(size) / static_cast<double>(input_size) * 100.0, 2, 7) + "%";
  };
  out << "\n" << base::pad_left_align("Source", 25) << " " << base::pad_right_align("Size", 15) << " "
      << base::pad_right_align("Ratio", 8) << "\n";
  out << std::string(50, '-') << "\n";
  out << row("Input", input_size) << base::pad_right_align("100.0%", 8) << "\n";
  out << row(label, output_size) << percent(output_size) << "\n";
  // A zero baseline counts as none, which also keeps the divisions below away from zero.
  if (!baseline_size || *baseline_size == 0) {
    out.flush();
    return;
  }
  const uint64_t baseline = *baseline_size;
  out << row("Baseline", baseline) << percent(baseline) << "\n";
  // The margin is relative to the smaller size: 400 against 250 gives 400 / 250 - 1, or 60.0%.
  // Equal sizes take the else branch and print 0.0%.
  if (output_size < baseline) {
    // A zero output against a larger baseline has no finite margin.
    if (output_size == 0)
      out << "\n  KZ-9 beats baseline\n";
    else
      out << "\n  KZ-9 beats baseline by "
          << base::fixed((static_cast<double>(baseline) / static_cast<double>(output_size) - 1.0) * 100.0, 1) << "%\n";
  } else {
    out << "\n  Baseline beats KZ-9 by "
        << base::fixed((static_cast<double>(output_size) / static_cast<double>(baseline) - 1.0) * 100.0, 1) << "%\n";
  }
  out.flush();
}

}  // namespace base
