/*
 * Builds the table of derivation rules during static initialization, and from it an index of
 * target paths. A rule's text is its literals with the contents of its sources between them, so n
 * sources need n + 1 literals, and the address prefixes are joined into the first literal here.
 */
#include "codecs/ndjson_derive/rules.h"

namespace ndjson_derive_codec {

namespace {

std::string cat(std::string_view base, std::string_view rest) {
  std::string s(base);
  s += rest;
  return s;
}

std::array<Rule, RULE_COUNT> build_rules() {
  const std::string repos = cat(API_BASE, "/repos/");
  const std::string name = "/repo/name";
  const std::string number = "/payload/pull_request/number";
  // With the name o/r and the sha s1, the commits rule gives API_BASE followed by
  // /repos/o/r/commits/s1. The {/number} in one literal is plain text that nothing replaces.
  return {{
      {"/repo/url", {repos, ""}, {name}},
      {"/actor/url", {cat(API_BASE, "/users/"), ""}, {"/actor/login"}},
      {"/actor/avatar_url", {cat(AVATAR_BASE, "/u/"), "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {cat(API_BASE, "/orgs/"), ""}, {"/org/login"}},
      {"/org/avatar_url", {cat(AVATAR_BASE, "/u/"), "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {repos, "/commits/", ""}, {name, "/payload/commits/*/sha"}},
      {"/payload/pull_request/_links/self/href", {repos, "/pulls/", ""}, {name, number}},
      {"/payload/pull_request/_links/html/href", {cat(WEB_BASE, "/"), "/pull/", ""}, {name, number}},
      {"/payload/pull_request/_links/issue/href", {repos, "/issues/", ""}, {name, number}},
      {"/payload/pull_request/_links/comments/href", {repos, "/issues/", "/comments"}, {name, number}},
      {"/payload/pull_request/_links/review_comments/href", {repos, "/pulls/", "/comments"}, {name, number}},
      {"/payload/pull_request/_links/review_comment/href", {repos, "/pulls/comments{/number}"}, {name}},
      {"/payload/pull_request/_links/commits/href", {repos, "/pulls/", "/commits"}, {name, number}},
      {"/payload/pull_request/_links/statuses/href", {repos, "/statuses/", ""}, {name, "/payload/pull_request/head/sha"}},
  }};
}

std::unordered_map<std::string, int> build_index() {
  std::unordered_map<std::string, int> m;
  for (size_t i = 0; i < RULES.size(); ++i) m.emplace(RULES[i].target, static_cast<int>(i));
  return m;
}

}  // namespace

// RULES must stay above RULE_BY_PATH: objects in one source file are initialized in order of
// definition, and build_index() reads RULES.
const std::array<Rule, RULE_COUNT> RULES = build_rules();
const std::unordered_map<std::string, int> RULE_BY_PATH = build_index();

}  // namespace ndjson_derive_codec
