// The derivation rule table: string leaves of event records that can be
// rebuilt from the latest stored values of other fields (API and web
// addresses built from a repository name, a login, an id, a number).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ndjson_derive_codec {

// Scheme and host of the addresses the rules rebuild (no trailing slash).
inline constexpr std::string_view API_BASE = "https://api.github.com";
inline constexpr std::string_view AVATAR_BASE = "https://avatars.githubusercontent.com";
inline constexpr std::string_view WEB_BASE = "https://github.com";

struct Rule {
  std::string target;                 // leaf path the rule derives
  std::vector<std::string> literals;  // always one more than sources
  std::vector<std::string> sources;   // paths whose latest contents are spliced in
};

constexpr size_t RULE_COUNT = 15;

// The rule table; a rule's id is its position.
extern const std::array<Rule, RULE_COUNT> RULES;
// Target path -> rule id (15 entries).
extern const std::unordered_map<std::string, int> RULE_BY_PATH;

}  // namespace ndjson_derive_codec
