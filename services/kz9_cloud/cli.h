// The kz9_cloud command line: serve ROOT [--bucket B] [--host H] [--port P]
// [--access-key K] [--secret-key S] [--sql-token T] [--region R]. Keys and
// token default to KZ9_CLOUD_ACCESS_KEY, KZ9_CLOUD_SECRET_KEY and
// KZ9_CLOUD_TOKEN. Returns only by raising, or ends the process on an
// interrupt with status 0.
#pragma once

#include <string>
#include <vector>

namespace kz9_cloud {

int kz9_cloud_main(const std::vector<std::string>& argv);

}  // namespace kz9_cloud
