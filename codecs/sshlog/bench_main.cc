// sshlog_codec_bench [input] [templates.csv] [xz preset]
// Prints the SSH codec's benchmark report; exits 1 when the round trip is
// not byte-for-byte exact or a step fails.
#include <cctype>
#include <exception>
#include <iostream>
#include <string>

#include "codecs/sshlog/bench.h"
#include "core/errors.h"
#include "core/program.h"

namespace {

// A base-10 integer, optionally signed and surrounded by white space.
int parse_preset(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string t = text.substr(b, e - b);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool ok = i < t.size() && t.size() - i <= 9;
  for (size_t k = i; ok && k < t.size(); ++k) ok = std::isdigit(static_cast<unsigned char>(t[k])) != 0;
  if (!ok) throw base::ValueError("invalid literal for int() with base 10: '" + text + "'");
  return std::stoi(t);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: sshlog_codec_bench [INPUT] [TEMPLATES.csv] [XZ_PRESET]\n";
  if (auto status = base::answer_usage(argc, argv, 0, usage)) return *status;
  std::string inp = argc > 1 ? argv[1] : "data_sets/SSH.log";
  std::string csvp = argc > 2 ? argv[2] : "data_sets/OpenSSH_2k.log_templates.csv";
  try {
    int preset = argc > 3 ? parse_preset(argv[3]) : 9;
    sshlog_codec::BenchResult r = sshlog_codec::run(inp, csvp, preset, std::cout);
    std::cout.flush();
    return r.lossless ? 0 : 1;
  } catch (const base::Error& e) {
    std::cout.flush();
    std::cerr << "error: " << e.display() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
