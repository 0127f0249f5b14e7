#include "cli/pending.h"

#include "core/errors.h"

namespace kz9_cli::pending {
namespace {

[[noreturn]] void unavailable(const std::string& feature) {
  throw base::NotImplementedError("the " + feature + " feature is not available in this build");
}

}  // namespace

void verify(const std::string&, const std::string&, const OptText&, int, std::optional<int64_t>, const std::string&,
            bool) {
  unavailable("verify");
}
void bench(const std::string&, const std::string&, const OptText&, int, std::optional<int64_t>, const std::string&,
           bool) {
  unavailable("bench");
}
void query(const std::string&, const OptList&, const OptList&, const OptText&, int64_t, const OptText&, int) {
  unavailable("query");
}
uint64_t extract_vcf_region(const std::string&, const std::string&, const std::string&, int) {
  unavailable("vcf region extraction");
}
void sql(const std::string&, const std::string&, const OptText&, int) { unavailable("sql"); }
void _cli_info(const std::string&) { unavailable("info"); }
uint64_t write_arrow(const std::string&, const std::string&, const std::string&) { unavailable("Arrow export"); }
void _cli_integrity(const std::string&) { unavailable("integrity"); }
void page(const std::string&, const OptText&, const OptText&, const OptText&) { unavailable("page"); }
void bundle_create(const std::string&, const std::vector<std::string>&) { unavailable("bundle"); }
void migrate_main(const std::vector<std::string>&) { unavailable("migrate"); }

}  // namespace kz9_cli::pending
