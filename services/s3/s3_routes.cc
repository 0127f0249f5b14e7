/*
 * Checks a request's query and headers against what the services implement and returns a Refusal,
 * or nothing when the request may go on; sending the answer is left to the caller. unimplemented
 * judges by method, level and parameters, while unkept_on_put and read_user_metadata look at the
 * headers of an object write. The header names compared here are lower case, so the map's keys
 * must be too.
 */
#include "services/s3/s3_routes.h"

#include <algorithm>
#include <span>

#include "core/text.h"
#include "core/utf8.h"

namespace kz9_s3 {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kLocation[] = {"location"};
constexpr std::string_view kListing[] = {"list-type",   "prefix", "delimiter",     "max-keys",   "continuation-token",
                                         "start-after", "marker", "encoding-type", "fetch-owner"};
constexpr std::string_view kSelect[] = {"select", "select-type"};

bool listed(Names names, std::string_view name) {
  return name == "x-id" || std::find(names.begin(), names.end(), name) != names.end();
}

Refusal not_implemented(std::string message) { return {501, "NotImplemented", std::move(message)}; }

}  // namespace

std::optional<Refusal> unimplemented(std::string_view method, Level level, const std::map<std::string, std::string>& q,
                                     const HeaderMap& headers) {
  const bool read = method == "GET" || method == "HEAD";
  // Tested before the allow-list, which would otherwise answer 501 for `select` on a GET.
  if (level == Level::object && q.count("select") && method != "POST")
    return Refusal{405, "MethodNotAllowed", "select requires POST"};

  // The parameters of the route the request names; a write to the
  // service or a bucket has no route at all.
  Names names;
  // `location` selects a list of its own, so "location&prefix=a" is refused for prefix. Where no
  // list is set, only x-id passes.
  if (level == Level::bucket && read) names = q.count("location") ? Names(kLocation) : Names(kListing);
  if (level == Level::object && method == "POST") names = kSelect;
  // The map is sorted, so with several unlisted names the first in byte order is the one reported.
  for (const auto& [name, value] : q) {
    if (listed(names, name)) continue;
    if (name == "uploads" || name == "uploadId" || name == "partNumber")
      return not_implemented("multipart uploads are not implemented: raise the client's multipart threshold");
    return not_implemented(base::text_literal(base::latin1_to_utf8(name)) + " is not implemented");
  }
  // Comes after the parameters, so a PUT of a bucket with "acl" is refused for acl rather than for
  // the method.
  if (level != Level::object && !read)
    return not_implemented(std::string(method) + (level == Level::service ? " of the service" : " of a bucket") +
                           " is not implemented");
  if (level == Level::object && headers.count("x-amz-copy-source"))
    return not_implemented("copying an object (x-amz-copy-source) is not implemented");
  return std::nullopt;
}

// Stops at the first header it must refuse; a header that no branch names passes. Values are
// compared exactly, so "Private" is refused where "private" is not.
std::optional<Refusal> unkept_on_put(const HeaderMap& headers) {
  auto refuse = [](std::string_view name, std::string_view what) {
    return not_implemented(std::string(what) + " (" + base::latin1_to_utf8(name) + ") is not kept by this service");
  };
  for (const auto& [name, value] : headers) {
    const std::string_view n = name;
    if (n == "x-amz-tagging") {
      return refuse(n, "tagging");
    } else if (n == "x-amz-acl") {
      if (value != "private") return refuse(n, "an access control list");
    } else if (n.starts_with("x-amz-grant-")) {
      return refuse(n, "an access grant");
    } else if (n.starts_with("x-amz-server-side-encryption")) {
      return refuse(n, "server-side encryption");
    } else if (n == "x-amz-storage-class") {
      if (value != "STANDARD") return refuse(n, "a storage class");
    } else if (n.starts_with("x-amz-object-lock-")) {
      return refuse(n, "object lock");
    } else if (n == "x-amz-website-redirect-location") {
      return refuse(n, "a website redirect");
    } else if (n == "cache-control" || n == "content-disposition" || n == "content-encoding" ||
               n == "content-language" || n == "expires") {
      return refuse(n, "a stored response header");
    } else if (n == "if-none-match" && base::trim(value) != "*") {
      // This is a condition, not something to store, so it does not use the wording of `refuse`.
      return not_implemented("If-None-Match on a write takes only *");
    }
  }
  return std::nullopt;
}

std::optional<Refusal> read_user_metadata(const HeaderMap& headers, std::map<std::string, std::string>& out) {
  constexpr std::string_view kPrefix = "x-amz-meta-";
  size_t bytes = 0;
  out.clear();
  // Relies on the map's order: names with the prefix are adjacent, so the loop starts at the first
  // and ends at the first name without it.
  for (auto it = headers.lower_bound(kPrefix); it != headers.end() && it->first.starts_with(kPrefix); ++it) {
    const std::string name = it->first.substr(kPrefix.size());
    // A refusal here can leave earlier entries in `out`, so use `out` only when nothing is
    // returned.
    if (!base::is_valid_utf8(it->second))
      return Refusal{400, "InvalidArgument",
                     "user metadata (" + base::latin1_to_utf8(it->first) + ") is not UTF-8 text"};
    // The prefix is not counted: "x-amz-meta-color" with "blue" adds 5 + 4 = 9 bytes. A sum of
    // exactly 2048 passes.
    bytes += name.size() + it->second.size();
    out.emplace(name, it->second);
  }
  if (bytes > MAX_USER_METADATA_BYTES) {
    out.clear();
    return Refusal{400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size."};
  }
  return std::nullopt;
}

}  // namespace kz9_s3
