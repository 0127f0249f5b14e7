// extract_vcf_region: cuts the region CHR:START-END (both ends inclusive)
// out of a container that holds a VCF file and writes it as a new verified
// "vcf" container. The source is decoded whole into a private temporary
// file and filtered line by line on bytes: lines split on "\n" only and are
// written byte for byte. Header lines ("#" first) are all kept; a data line
// is kept when its first tab-separated field equals CHR and its second, read
// as an integer (blanks around it and a leading sign allowed), lies in
// [START, END]; any other line is dropped silently.
#pragma once

#include <cstdint>
#include <string>

#include "container/constants.h"
#include "core/bytes.h"

namespace kz9 {

// Returns the number of data lines kept. A region that does not match
// "([^:]+):(\d+)-(\d+)" (a final "\n" allowed) is KZ9Error "bad region
// '<region>', expected CHR:START-END" before anything happens. Errors of
// decompress and of the file system pass unchanged; compress's refusal ends
// the program with status 2. Both temporary files are removed on every path.
uint64_t extract_vcf_region(const std::string& input_kz9, const std::string& region, const std::string& out_kz9,
                            int backend = B_XZ, int preset = 9);

// A parsed region; the bounds stay decimal digit texts so that numbers of
// any size compare exactly.
struct VcfRegion {
  std::string chrom;
  std::string start;  // digits, leading zeros removed ("0" for zero)
  std::string end;
};
// Parses CHR:START-END (KZ9Error as above).
VcfRegion parse_vcf_region(const std::string& region);

// Filters VCF text: appends every selected line (with its "\n" when it had
// one) to `out` and returns the number of data lines selected. Used on
// pieces of whole lines; the last line may lack its "\n".
uint64_t filter_vcf_lines(base::BytesView text, const VcfRegion& region, base::Bytes& out);

}  // namespace kz9
