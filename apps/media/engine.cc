// Makes the media command line the "kz9_media" engine of the kz9 program.
#include "apps/media/cli.h"
#include "cli/engines.h"

namespace {

const bool registered = [] {
  kz9_cli::register_engine("kz9_media", [](const std::vector<std::string>& rest) { return kz9_media::cli(rest); });
  return true;
}();

}  // namespace
