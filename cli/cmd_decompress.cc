// kz9 decompress INPUT OUTPUT: any container back to its original bytes.
#include <filesystem>
#include <iostream>

#include "cli/subcommand.h"
#include "container/decompress.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"
#include "core/progress.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

// A decoder's failure that is not one of the container layer's own
// refusals (which keep their name): the file is no valid container, said
// in words.
int not_valid(const base::Error& e) {
  std::cerr << "error: not a valid KZ-9 file (" << e.display() << ")\n";
  return 2;
}

int run(Args& a, const CommonSetup&) {
  // Refused as compress refuses it (status 1), before anything is read: it
  // is no fault of the archive.
  base::refuse_same_file(a.text("input"), a.text("output"));
  try {
    // A progress line on a terminal for runs past a few seconds, measured
    // in archive bytes decoded.
    const std::string input = a.text("input");
    std::error_code err;
    const bool sized = input != "-" && std::filesystem::is_regular_file(input, err);
    base::ProgressLine progress("decompress " + (input == "-" ? std::string("stdin") : base::base_name(input)),
                                    sized ? base::file_size(input) : 0);
    kz9::decompress(input, a.text("output"));
  } catch (const kz9::BundleNeedsPaths& e) {
    command_usage_error("decompress", e.what());
  } catch (const kz9::MediaContainer&) {
    std::cerr << "error: " << base::quoted_name(a.text("input"))
              << " is a media container (frames), not a compressed file: kz9 media reads it (kz9 media info "
              << a.text("input") << ")\n";
    return 2;
  } catch (const base::SameFileRefused&) {
    throw;  // a bundle entry that would land on the bundle: refused as above
  } catch (const base::FramingDamage& e) {  // cut, or a damaged header or directory: worded as every command does
    std::cerr << base::verdict_line(a.text("input"), e) << "\n";
    return 2;
  } catch (const base::KZ9Error& e) {
    std::cerr << "error: not a valid KZ-9 file (" << e.kind() << ": " << e.display() << ")\n";
    return 2;
  } catch (const base::ValueError& e) {  // text-decoding errors among them
    return not_valid(e);
  } catch (const base::LZMAError& e) {
    return not_valid(e);
  } catch (const base::IndexError& e) {
    return not_valid(e);
  } catch (const base::KeyError& e) {
    return not_valid(e);
  }
  return 0;
}

}  // namespace

CommandRow decompress_command() {
  return {{"decompress",
           std::string("restore the original bytes of a .kz9 (INPUT or OUTPUT may be - for standard input or "
                       "output), checked against its SHA-256 before anything is written"),
           {pos("input"), pos("output")}},
          run};
}

}  // namespace kz9_cli
