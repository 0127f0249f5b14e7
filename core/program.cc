#include "core/program.h"

#include <filesystem>
#include <iostream>
#include <new>

#include "core/errors.h"
#include "core/progress.h"
#include "core/refusal.h"
#include "core/text.h"

namespace base {

namespace {

int run(const std::function<int()>& body, const FailureLines& lines, const std::string* archive) {
  int status = 1;
  auto fail = [&](const std::string& text) {
    std::cout.flush();
    std::cerr << lines.lead << text << "\n";
    status = 1;
  };
  auto damaged = [&](const Error& e) {
    if (!archive || !is_damage(e)) return false;
    std::cout.flush();
    std::cerr << lines.lead << damage_words(*archive, e) << "\n";
    status = 2;
    return true;
  };
  try {
    status = body();
  } catch (const ExitRequest& r) {
    status = r.status;
  } catch (const ProofRefused& r) {
    status = print_refusal(r);
  } catch (const Error& e) {
    if (!damaged(e)) fail(e.display());
  } catch (const std::filesystem::filesystem_error& e) {
    fail(e.path1().empty() ? errno_words(e.code().value()) : errno_message(e.code().value(), e.path1().string()));
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
  std::cout.flush();
  return status;
}

}  // namespace

bool is_damage(const Error& e) {
  if (e.no_container()) return false;
  return dynamic_cast<const KZ9Error*>(&e) || dynamic_cast<const LZMAError*>(&e) ||
         dynamic_cast<const ZstdError*>(&e);
}

std::string damage_words(const std::string& archive, const Error& e) {
  return quoted_name(archive) + (e.cut_short() ? " is cut short: " : " is damaged: ") + e.display();
}

int run_program(const std::function<int()>& body, const FailureLines& lines) { return run(body, lines, nullptr); }

int run_reading_program(const std::string& archive, const std::function<int()>& body, const FailureLines& lines) {
  return run(body, lines, &archive);
}

int print_refusal(const ProofRefused& refused) {
  base::progress_end();
  std::cout.flush();
  std::ostream& out = refused.to_stderr() ? std::cerr : std::cout;
  out << refused.text();
  out.flush();
  return refused.status();
}

bool is_help_option(const std::string& word) { return word == "-h" || word == "--help"; }

std::optional<int> answer_usage(int argc, char** argv, int least, const char* usage) {
  if (argc > 1 && is_help_option(argv[1])) {
    std::cout << usage << std::flush;
    return 0;
  }
  if (argc - 1 < least) {
    std::cerr << usage << std::flush;
    return 2;
  }
  return std::nullopt;
}

}  // namespace base
