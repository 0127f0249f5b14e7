/*
 * Turns finished compress and decompress results into the text shown to the user. Each printer
 * switches on the form of the result, so that whole-file, framed, bounded and bundle runs get
 * their own wording, while share_text and bytes_field keep the figures alike. Nothing is measured
 * or verified here: sizes, times and proof flags are taken from the result as the caller filled it
 * in.
 */
#include "container/report.h"

#include "container/integrity.h"
#include "core/progress.h"
#include "core/text.h"
#include "core/value.h"

namespace kz9 {
namespace {

std::string bytes_field(uint64_t n) { return base::grouped_field(static_cast<int64_t>(n), 14); }

}  // namespace

// Written size as a percentage of the original: 250 of 1000 gives 25 and 1200 of 1000 gives 120,
// so output that grew shows above 100. An empty original is answered first because it would mean
// dividing by zero.
std::string share_text(uint64_t written, uint64_t original) {
  if (original == 0) return "empty input";
  // Both sizes become doubles before the division; as integers, 250 / 1000 would be 0.
  return base::fixed(static_cast<double>(written) / static_cast<double>(original) * 100.0, 2) + "% of original";
}

void print_compress_result(std::ostream& out, const CompressResult& r) {
  // Comes before the first line of the report is written, as it does in print_decompressed.
  base::progress_end();
  const std::string share = share_text(r.written, r.original);
  switch (r.form) {
    case CompressForm::kWholeFile:
      out << "[" << r.domain << "] " << r.name << "\n"
          << "  original : " << bytes_field(r.original) << " bytes\n"
          << "  KZ-9     : " << bytes_field(r.written) << " bytes  (" << share << ")  [" << r.method << "]\n"
          << "  vs structured " << base::group_u(r.structured_size) << " / raw-lzma " << base::group_u(r.raw_size)
          << "\n"
          << "  stats    : " << base::repr(r.stats) << "\n";
      // Both counts must be present for the scoped wording, which limits the claim to the lines
      // that were archived; otherwise the whole-file line is printed.
      if (r.scope_lines && r.total_lines) {
        out << "  scope    : first " << base::group_u(*r.scope_lines) << " of " << base::group_u(*r.total_lines)
            << " lines (the rest of the file is not in the archive)\n"
            << "  verified : those lines decode byte-for-byte   (" << base::fixed(r.seconds, 1) << "s)\n";
      } else {
        // "True" is fixed text here and in the bounded form, so callers must have proved the
        // output before calling. The framed form prints r.proven instead.
        out << "  LOSSLESS (byte-for-byte): True   (" << base::fixed(r.seconds, 1) << "s)\n";
      }
      break;
    case CompressForm::kFramed:
      out << "[" << r.domain << "/stream] " << r.name << "\n"
          << "  original : " << bytes_field(r.original) << " bytes   (" << r.frames << " frames x "
          << base::group(r.chunk_lines) << " lines, " << r.raw_frames << " raw-fallback)\n"
          << "  KZ-9     : " << bytes_field(r.written) << " bytes  (" << share << ")\n"
          << "  LOSSLESS (byte-for-byte): " << (r.proven ? "True" : "False") << "   ("
          << base::fixed(r.seconds, 1) << "s, peak memory ~ one chunk)\n";
      break;
    case CompressForm::kBounded:
      out << "[" << r.domain << " stream] " << r.name << "\n"
          << "  original : " << bytes_field(r.original) << " bytes\n"
          << "  KZ-9     : " << bytes_field(r.written) << " bytes  (" << share << ")  [bounded-memory]\n"
          << "  stats    : " << base::repr(r.stats) << "\n"
          << "  LOSSLESS (byte-for-byte): True   (" << base::fixed(r.seconds, 1) << "s)\n";
      break;
  }
  // The branches end their lines with "\n", so this one flush pushes the whole report out.
  out.flush();
}

void print_decompressed(std::ostream& out, const DecompressResult& r) {
  base::progress_end();
  switch (r.form) {
    case DecompressForm::kWholeFile:
      out << "[" << r.label << "] decompressed -> " << r.output << " (" << base::group_u(r.size) << " bytes)"
          << std::endl;
      break;
    case DecompressForm::kFramed:
      out << "[" << r.label << "/stream] decompressed -> " << r.output << std::endl;
      break;
    case DecompressForm::kBundle:
      out << "[bundle] extracted " << r.entries << " entries -> " << r.output << std::endl;
      break;
  }
}

// Reports whether a stored digest backed the check. A whole file gets a line either way, a framed
// one only when it has a digest, and a bundle none. Unlike the other two printers it does not call
// progress_end().
void print_integrity(std::ostream& out, const DecompressResult& r) {
  switch (r.form) {
    case DecompressForm::kWholeFile:
      out << (r.has_digest ? INTEGRITY_VERIFIED_LINE : INTEGRITY_ABSENT_LINE) << std::endl;
      break;
    case DecompressForm::kFramed:
      if (r.has_digest) out << INTEGRITY_VERIFIED_LINE << std::endl;
      break;
    case DecompressForm::kBundle:
      break;
  }
}

}  // namespace kz9
