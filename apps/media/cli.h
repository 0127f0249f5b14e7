// The media command line: `kz9 media ...` and the kz9_media program.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kz9_media {

// Runs one media operation named by argv[0] and prints its one-line
// result. Returns 0, or 2 for a usage error, an unknown operation or query
// kind, or a failed verification. Errors raised by the operations and by
// unparsable arguments are not caught.
int cli(const std::vector<std::string>& argv);
int cli(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace kz9_media
