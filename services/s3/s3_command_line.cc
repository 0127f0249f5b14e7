/*
 * Builds the option specs for serving S3 as plain values: bucket, address, key pair and region get
 * their defaults here, while the port's spec comes from the HTTP layer.
 */
#include "services/s3/s3_command_line.h"

#include "services/http/command_line.h"

namespace kz9_s3 {

std::vector<kz9_args::ArgSpec> s3_serve_options(int64_t port, const std::string& env_prefix) {
  using kz9_args::ArgKind;
  const kz9_args::ArgValue none{};
  kz9_args::ArgSpec access{"--access-key", ArgKind::Text, none, {},
                           "the access key requests are signed with, Signature Version 4 (default: $" + env_prefix +
                               "_ACCESS_KEY, which keeps it out of the process list; none: anonymous)"};
  // The help text above spells this name out by hand, so the two must change together: a prefix of
  // X gives X_ACCESS_KEY in both.
  access.env = env_prefix + "_ACCESS_KEY";
  kz9_args::ArgSpec secret{"--secret-key", ArgKind::Text, none, {},
                           "its secret key (default: $" + env_prefix + "_SECRET_KEY)"};
  secret.env = env_prefix + "_SECRET_KEY";
  return {{"--bucket", ArgKind::Text, std::string("kz9"), {}, "the bucket's name (default kz9)"},
          {"--host", ArgKind::Text, std::string("127.0.0.1"), {}, "bind address; non-loopback requires credentials"},
          kz9_http::port_option(port),
          std::move(access),
          std::move(secret)};
}

kz9_args::ArgSpec region_option() {
  return {"--region", kz9_args::ArgKind::Text, std::string("us-east-1"), {},
          "the region requests are signed for (default us-east-1)"};
}

}  // namespace kz9_s3
