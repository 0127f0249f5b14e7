/*
 * Turns a query map into a ListRequest, and sorted keys into the XML of one page.
 * read_list_request has to come first: it turns down a malformed token, which list_objects_xml
 * later decodes without catching. A page is built in two stages, entries gathered in key order and
 * the XML written once they are settled. Pages share no state: the last entry's name, sent back as
 * token or marker, tells the next one where to resume.
 */
#include "services/s3/s3_listing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/errors.h"
#include "core/text.h"
#include "services/s3/s3_request.h"

namespace kz9_s3 {
namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// One entry of a page: an object, or a common prefix standing for every
// key that begins with it.
struct Entry {
  std::string name;
  std::optional<ListedObject> object;  // none: a common prefix
};

}  // namespace

std::optional<Refusal> read_list_request(const std::map<std::string, std::string>& q, ListRequest& out) {
  // Absent and empty differ: without max-keys the default 1000 is read, while an empty max-keys
  // hands the empty text to max_keys_value.
  auto param = [&](const char* name) -> std::optional<std::string> {
    auto it = q.find(name);
    if (it == q.end()) return std::nullopt;
    return it->second;
  };
  out = ListRequest{};
  out.v2 = param("list-type") == "2";
  out.prefix = percent_decode(param("prefix").value_or(""));
  out.delimiter = percent_decode(param("delimiter").value_or(""));
  std::optional<int64_t> max_keys = max_keys_value(param("max-keys").value_or("1000"));
  if (!max_keys) return Refusal{400, "InvalidArgument", "max-keys"};
  out.max_keys = *max_keys;
  if (auto encoding = param("encoding-type")) {
    if (percent_decode(*encoding) != "url") return Refusal{400, "InvalidArgument", "encoding-type"};
    out.url_encoding = true;
  }
  out.start_after = percent_decode(param("start-after").value_or(""));
  out.marker = percent_decode(param("marker").value_or(""));
  out.token = percent_decode(param("continuation-token").value_or(""));
  // Decoded only to test it: out.token stays hex, since the page echoes it.
  if (!out.token.empty()) {
    try {
      continuation_key(out.token);
    } catch (const base::ValueError&) {
      return Refusal{400, "InvalidArgument", "continuation-token"};
    }
  }
  return std::nullopt;
}

ListAnswer list_objects_xml(std::string_view bucket, const ListRequest& req, const std::vector<std::string>& keys,
                            const DescribeKey& describe) {
  // Keys and prefixes as written: escaped, or percent-encoded on request.
  auto text = [&](std::string_view s) { return req.url_encoding ? uri_encode(s, true) : base::xml_escape(s); };

  // Listing resumes after the key the continuation token names; a first
  // page after the later of start-after and marker. A resumed page skips
  // the keys under the common prefix the page before ended with.
  const std::string after =
      req.token.empty() ? std::max(req.start_after, req.marker) : continuation_key(req.token);

  std::vector<Entry> entries;
  bool truncated = false;
  // A negative limit is raised to 0 first, as the cast would turn it into a huge size.
  const auto room = static_cast<size_t>(std::max<int64_t>(req.max_keys, 0));
  // The binary search needs keys in byte order and lands on the first one strictly after the given
  // key.
  auto it = after.empty() ? keys.begin() : std::upper_bound(keys.begin(), keys.end(), after);
  if (room == 0) it = keys.end();
  while (it != keys.end()) {
    const std::string& key = *it;
    size_t cut = std::string::npos;
    // The search starts past the prefix, so a delimiter inside the prefix groups nothing: with
    // prefix a/ and delimiter /, key a/b/3 falls under a/b/. Keys are taken to begin with the
    // prefix, as nothing here filters them.
    if (!req.delimiter.empty() && key.size() > req.prefix.size()) cut = key.find(req.delimiter, req.prefix.size());
    if (cut != std::string::npos) {
      const std::string common = key.substr(0, cut + req.delimiter.size());
      // Every key under this common prefix is the one entry.
      while (it != keys.end() && it->compare(0, common.size(), common) == 0) ++it;
      // After a page that ended on a/b/, the walk starts at a/b/3, which sorts after it. Without
      // this skip a one-entry page would give a/b/ and the same token again, and paging would
      // never end.
      if (common == after) continue;
      // No key of the group is described, so a prefix shows even when none of its keys would be
      // listed.
      if (entries.size() == room) {
        truncated = true;
        break;
      }
      entries.push_back({common, std::nullopt});
      continue;
    }
    ++it;
    // Unlisted keys do not settle the matter: with room for 2 and keys a, a/1, a/2, a/b/3, where
    // a/2 is unlisted, the walk ends at a/b/3 after four calls.
    if (entries.size() == room) {
      // One more key the service lists makes this page truncated.
      if (describe(key)) {
        truncated = true;
        break;
      }
      continue;
    }
    if (std::optional<ListedObject> object = describe(key)) entries.push_back({key, std::move(object)});
  }

  if (!req.url_encoding) {
    for (const Entry& e : entries)
      if (!xml_text_ok(e.name))
        return {Refusal{400, "InvalidArgument",
                        "key " + base::text_literal(e.name) +
                            " holds a character XML cannot carry: list with encoding-type=url"},
                {}};
  }

  std::string out = kDeclaration;
  out += "\n<ListBucketResult xmlns=\"";
  out += kS3Namespace;
  out += "\">\n<Name>" + base::xml_escape(bucket) + "</Name>\n<Prefix>" + text(req.prefix) + "</Prefix>";
  if (!req.v2) out += "\n<Marker>" + text(req.marker) + "</Marker>";
  if (req.v2 && !req.token.empty()) out += "\n<ContinuationToken>" + base::xml_escape(req.token) + "</ContinuationToken>";
  if (req.v2 && !req.start_after.empty()) out += "\n<StartAfter>" + text(req.start_after) + "</StartAfter>";
  if (req.v2) out += "\n<KeyCount>" + std::to_string(entries.size()) + "</KeyCount>";
  out += "\n<MaxKeys>" + std::to_string(req.max_keys) + "</MaxKeys>";
  if (!req.delimiter.empty()) out += "\n<Delimiter>" + text(req.delimiter) + "</Delimiter>";
  if (req.url_encoding) out += "\n<EncodingType>url</EncodingType>";
  out += std::string("\n<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  // The last entry in key order, not in the order written below. The token is the hex of the raw
  // name whatever the encoding, so a/b/ gives 612f622f, while NextMarker follows the encoding
  // asked for.
  if (truncated && !entries.empty()) {
    const std::string& last = entries.back().name;
    if (req.v2)
      out += "\n<NextContinuationToken>" + base::hex(last) + "</NextContinuationToken>";
    else
      out += "\n<NextMarker>" + text(last) + "</NextMarker>";
  }
  // Times and ETags are written unescaped, so describe must return them free of markup.
  for (const Entry& e : entries) {
    if (!e.object) continue;
    out += "\n<Contents><Key>" + text(e.name) + "</Key><LastModified>" + e.object->last_modified +
           "</LastModified><ETag>&quot;" + e.object->etag + "&quot;</ETag><Size>" + std::to_string(e.object->size) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  for (const Entry& e : entries) {
    if (e.object) continue;
    out += "\n<CommonPrefixes><Prefix>" + text(e.name) + "</Prefix></CommonPrefixes>";
  }
  out += "\n</ListBucketResult>";
  return {std::nullopt, std::move(out)};
}

std::string list_buckets_xml(std::string_view bucket, std::string_view created) {
  std::string out = kDeclaration;
  out += "\n<ListAllMyBucketsResult xmlns=\"";
  out += kS3Namespace;
  out += "\"><Buckets><Bucket><Name>" + base::xml_escape(bucket) + "</Name><CreationDate>" + std::string(created) +
         "</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>";
  return out;
}

std::string location_xml(std::string_view region) {
  std::string out = kDeclaration;
  out += "<LocationConstraint xmlns=\"";
  out += kS3Namespace;
  out += "\">" + base::xml_escape(region) + "</LocationConstraint>";
  return out;
}

std::string listing_time_of(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  tm g{};
  ::gmtime_r(&tt, &g);
  char buf[64];
  // tm counts years from 1900 and months from 0, hence the additions; 0 seconds gives
  // 1970-01-01T00:00:00.000Z.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string continuation_key(std::string_view token) {
  if (token.size() % 2) throw base::ValueError("odd token");
  // Uppercase digits are refused, so base::hex must write lowercase for tokens to be read back.
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw base::ValueError("bad token");
  };
  std::string out;
  // Two digits make one byte: 61 is 6 * 16 + 1 = 97, the letter a. An empty token gives an empty
  // key.
  for (size_t i = 0; i < token.size(); i += 2) out += static_cast<char>(nib(token[i]) * 16 + nib(token[i + 1]));
  return out;
}

}  // namespace kz9_s3
