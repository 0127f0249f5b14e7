// The bucket-level answers both S3 services give alike: the listing
// (ListObjectsV2 with list-type=2, ListObjects otherwise) with prefix,
// delimiter and its common prefixes, key limit, continuation and URL
// encoding; the list of buckets (the one bucket); the bucket location.
//
// A listing walks the service's keys in byte order and asks the service
// to describe each key it would show: a key the service cannot serve is
// left out, so every entry of a listing is one GET can serve, and
// KeyCount is the number of entries written (objects and common
// prefixes alike).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/s3/s3_wire.h"

namespace kz9_s3 {

// The published S3 API namespace of version 2006-03-01.
inline constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// What a listing request asks for, its texts decoded.
struct ListRequest {
  bool v2 = false;            // list-type=2
  std::string prefix;         // keys that begin with it
  std::string delimiter;      // "" : no grouping into common prefixes
  int64_t max_keys = 1000;    // 0..1000: entries (objects and prefixes) per page
  std::string start_after;    // v2 start-after
  std::string token;          // v2 continuation-token, as sent (decoded)
  std::string marker;         // v1 marker
  bool url_encoding = false;  // encoding-type=url: keys and prefixes written percent-encoded
};

// Reads a listing request from the query map (names and values as sent).
// A max-keys that is no integer, a continuation token this service did
// not write and an encoding type other than "url" are refused with 400
// InvalidArgument ("max-keys", "continuation-token", "encoding-type").
std::optional<Refusal> read_list_request(const std::map<std::string, std::string>& q, ListRequest& out);

// One object entry of a listing.
struct ListedObject {
  std::string last_modified;  // "%Y-%m-%dT%H:%M:%S.000Z"
  std::string etag;           // 32 hex digits, unquoted
  uint64_t size = 0;          // the size GET serves
};

// Describes a key for the listing, or nothing when the key is not listed.
using DescribeKey = std::function<std::optional<ListedObject>(const std::string& key)>;

// The answer to a listing request: the ListBucketResult body, or the
// refusal of a page that holds a key or common prefix with a character
// XML 1.0 cannot carry (xml_text_ok) when the listing was not asked for
// with encoding-type=url: 400 InvalidArgument naming the key and
// encoding-type=url, so a client never gets a body it cannot parse.
struct ListAnswer {
  std::optional<Refusal> refusal;
  std::string body;
};

// The listing for `req` over `keys`: every key of the bucket that begins
// with the prefix, sorted by bytes. Listing resumes after the key the
// continuation token names when there is one (start-after is then
// ignored, as every page of a client repeats it), else after start-after
// or marker. Keys are described while the page has room, and past it
// only until one more listed key shows that the page is truncated: a page
// costs about max_keys + 1 descriptions however many keys follow. A page
// of max-keys 0 is empty and not truncated (there is nothing to continue
// after).
ListAnswer list_objects_xml(std::string_view bucket, const ListRequest& req, const std::vector<std::string>& keys,
                            const DescribeKey& describe);

// The ListAllMyBucketsResult body: the one bucket and its creation time
// ("%Y-%m-%dT%H:%M:%S.000Z").
std::string list_buckets_xml(std::string_view bucket, std::string_view created);

// The LocationConstraint body of GetBucketLocation.
std::string location_xml(std::string_view region);

// The listing's text of a time in whole seconds since 1970 (UTC),
// "%Y-%m-%dT%H:%M:%S.000Z".
std::string listing_time_of(int64_t secs);

// The key a listing's continuation token names (the hex of the last entry
// of the page before); ValueError "odd token" or "bad token" for any
// other text.
std::string continuation_key(std::string_view token);

}  // namespace kz9_s3
