// STAND-IN until the shared signing library joins this branch: a fixed
// signature, which only a peer that ignores signatures accepts.
#include "agents/kz9_tier/signer.h"

namespace kz9_tier {

std::string sigv4_signature(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&) {
  return std::string(64, '0');
}

}  // namespace kz9_tier
