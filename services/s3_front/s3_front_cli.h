// The s3_front command line: serve ROOT [--bucket B] [--host H] [--port P]
// [--access-key K] [--secret-key S] [--region R] [--cache DIR]
// [--max-cache-mb N]. Returns only by raising, or ends the process on an
// interrupt with status 0.
#pragma once

#include <string>
#include <vector>

namespace s3_front {

int s3_front_main(const std::vector<std::string>& argv);

}  // namespace s3_front
