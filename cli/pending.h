// Callees of the subcommands whose modules are not part of this build yet
// (inspection and query commands, SQL and Arrow bridges, page builder,
// bundles, migrator). Each has the parameters its branch passes and raises
// NotImplementedError naming the feature, so the branch ends with status 1
// and one "error: " line. When a module lands, its branch calls the real
// function in place of the one here, and the stub is deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kz9_cli::pending {

using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

void verify(const std::string& domain, const std::string& input, const OptText& template_csv, int preset,
            std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware);
void bench(const std::string& domain, const std::string& input, const OptText& template_csv, int preset,
           std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware);
void query(const std::string& input, const OptList& where, const OptList& eq, const OptText& select, int64_t limit,
           const OptText& extract, int backend);
uint64_t extract_vcf_region(const std::string& input, const std::string& region, const std::string& out, int backend);
void sql(const std::string& input, const std::string& statement, const OptText& extract, int backend);
void _cli_info(const std::string& path);
uint64_t write_arrow(const std::string& input, const std::string& output, const std::string& format);
void _cli_integrity(const std::string& path);
void page(const std::string& input, const OptText& output, const OptText& title, const OptText& subtitle);
void bundle_create(const std::string& output, const std::vector<std::string>& inputs);
void migrate_main(const std::vector<std::string>& argv);

}  // namespace kz9_cli::pending
