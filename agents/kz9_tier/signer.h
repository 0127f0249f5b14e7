// The SigV4 signature primitive the client signs with.
#pragma once

#include <string>

namespace kz9_tier {

// The signature (64 lower-case hex digits) of `string_to_sign` under the
// signing key derived from `secret` and the credential scope.
std::string sigv4_signature(const std::string& secret, const std::string& scope_date, const std::string& region,
                            const std::string& service, const std::string& string_to_sign);

}  // namespace kz9_tier
