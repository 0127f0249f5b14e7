/*
 * Matches a domain name exactly against its own literal list, without reading STREAMABLE.
 */
#include "container/constants.h"

namespace kz9 {

bool is_streamable(std::string_view domain) {
  for (std::string_view d : {"log", "columnar", "vcf", "ssh", "json"})
    if (d == domain) return true;
  return false;
}

}  // namespace kz9
