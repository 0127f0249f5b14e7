// What the command lines of the two S3 services (s3_front, kz9_cloud)
// share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/args/args.h"

namespace kz9_s3 {

// `serve`'s options after ROOT, in order: --bucket, --host, --port (`port`
// by default) and the Signature Version 4 key pair, --access-key and
// --secret-key, whose defaults are the environment's
// `<env_prefix>_ACCESS_KEY` and `<env_prefix>_SECRET_KEY`.
std::vector<kz9_args::ArgSpec> s3_serve_options(int64_t port, const std::string& env_prefix);

// --region: the region requests are signed for, "us-east-1" by default.
kz9_args::ArgSpec region_option();

}  // namespace kz9_s3
