/*
 * Every call here ends in a throw: page ignores its four arguments and passes its name to one
 * helper.
 */
#include "cli/pending.h"

#include "core/errors.h"

namespace kz9_cli::pending {
namespace {

[[noreturn]] void unavailable(const std::string& feature) {
  throw base::NotImplementedError("the " + feature + " feature is not available in this build");
}

}  // namespace

void page(const std::string&, const OptText&, const OptText&, const OptText&) { unavailable("page"); }

}  // namespace kz9_cli::pending
