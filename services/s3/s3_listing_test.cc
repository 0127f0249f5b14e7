// The listing against a brute-force pass over its keys: every prefix and
// delimiter, read whole or page by page (continuation tokens and markers),
// gives the same entries; keys the service does not list are left out and
// KeyCount counts what is written.
#include "services/s3/s3_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "services/s3/s3_request.h"
#include "services/s3/s3_wire.h"

namespace kz9_s3 {
namespace {

const std::vector<std::string> kKeys = {"a",     "a/1", "a/2",  "a/b/3", "a/b/4", "a/bc", "b",
                                        "c/1",   "c/2", "d&e",  "e f/1", "e+f",   "z/"};
const std::set<std::string> kUnlisted = {"a/2", "c/1", "c/2"};  // e.g. damaged or vanished

DescribeKey describe_all(int* calls = nullptr) {
  return [calls](const std::string& key) -> std::optional<ListedObject> {
    if (calls) ++*calls;
    if (kUnlisted.count(key)) return std::nullopt;
    return ListedObject{"2024-01-02T03:04:05.000Z", std::string(32, 'a'), key.size()};
  };
}

// Entries as "K:key" and "P:prefix", plus what the page says of itself.
struct Page {
  std::vector<std::string> entries;
  std::string key_count;
  bool truncated = false;
  std::string next;  // NextContinuationToken or NextMarker
};

// The text of the first element `name` at or after `from`, unescaped.
std::string element(const std::string& xml, const std::string& name, size_t from = 0) {
  size_t a = xml.find("<" + name + ">", from);
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  const std::string raw = xml.substr(a, xml.find("</" + name + ">", a) - a);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : {std::pair<std::string, char>{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (raw.compare(i, entity.size(), entity) == 0) {
        out += c;
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += raw[i];
  }
  return out;
}

Page parse(const std::string& xml) {
  Page p;
  for (size_t at = xml.find("<Contents><Key>"); at != std::string::npos; at = xml.find("<Contents><Key>", at + 1))
    p.entries.push_back("K:" + element(xml, "Key", at));
  for (size_t at = xml.find("<CommonPrefixes>"); at != std::string::npos; at = xml.find("<CommonPrefixes>", at + 1))
    p.entries.push_back("P:" + element(xml, "Prefix", at));
  p.key_count = element(xml, "KeyCount");
  p.truncated = element(xml, "IsTruncated") == "true";
  p.next = element(xml, "NextContinuationToken");
  if (p.next.empty()) p.next = element(xml, "NextMarker");
  return p;
}

ListAnswer answer(const std::string& query, const std::vector<std::string>& all, int* calls = nullptr) {
  ListRequest req;
  std::optional<Refusal> refused = read_list_request(query_map(query), req);
  EXPECT_FALSE(refused) << query;
  std::vector<std::string> keys;
  for (const std::string& k : all)
    if (k.compare(0, req.prefix.size(), req.prefix) == 0) keys.push_back(k);
  return list_objects_xml("b", req, keys, describe_all(calls));
}

std::string list(const std::string& query, int* calls = nullptr) {
  ListAnswer a = answer(query, kKeys, calls);
  EXPECT_FALSE(a.refusal) << query;
  return a.body;
}

// The entries a listing must hold, by brute force, in the order written
// (objects first, then common prefixes, each sorted): the keys after
// `start_after` that begin with the prefix.
std::vector<std::string> brute_force(const std::string& prefix, const std::string& delimiter,
                                     const std::string& start_after = "") {
  std::set<std::string> objects, prefixes;
  for (const std::string& k : kKeys) {
    if (k.compare(0, prefix.size(), prefix) != 0 || k <= start_after) continue;
    size_t cut = delimiter.empty() ? std::string::npos : k.find(delimiter, prefix.size());
    if (cut != std::string::npos && k.size() > prefix.size())
      prefixes.insert(k.substr(0, cut + delimiter.size()));
    else if (!kUnlisted.count(k))
      objects.insert(k);
  }
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back("K:" + o);
  for (const auto& p : prefixes) out.push_back("P:" + p);
  return out;
}

// Objects first, then prefixes, as a whole listing writes them.
std::vector<std::string> grouped(std::vector<std::string> entries) {
  std::stable_partition(entries.begin(), entries.end(), [](const std::string& e) { return e[0] == 'K'; });
  return entries;
}

TEST(Listing, EveryPrefixAndDelimiterAgreesWithABruteForcePassWholeAndPageByPage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},     {"", "/"},  {"a", "/"},  {"a/", "/"},   {"a/b", "/"}, {"a/", ""},
      {"c/", "/"},  {"e", "/"}, {"z", "/"},  {"", "%2F"},   {"", "b"},    {"q", "/"},
      {"a%2F", "/"}, {"", "/b/"}};
  for (const auto& [prefix, delimiter] : cases) {
    const std::string decoded_prefix = percent_decode(prefix), decoded_delimiter = percent_decode(delimiter);
    const std::vector<std::string> want = brute_force(decoded_prefix, decoded_delimiter);
    const std::string base = "prefix=" + prefix + "&delimiter=" + delimiter;
    SCOPED_TRACE(base);
    Page whole = parse(list("list-type=2&" + base));
    EXPECT_EQ(whole.entries, want);
    EXPECT_EQ(whole.key_count, std::to_string(want.size()));
    EXPECT_FALSE(whole.truncated);
    for (int size : {1, 2, 3}) {
      for (bool v2 : {true, false}) {
        std::vector<std::string> seen;
        std::string next;
        for (int page = 0; page < 40; ++page) {
          std::string q = base + "&max-keys=" + std::to_string(size);
          if (v2) q = "list-type=2&" + q + (next.empty() ? "" : "&continuation-token=" + next);
          if (!v2 && !next.empty()) q += "&marker=" + uri_encode(next, false);
          Page p = parse(list(q));
          EXPECT_LE(p.entries.size(), static_cast<size_t>(size));
          if (v2) {
            EXPECT_EQ(p.key_count, std::to_string(p.entries.size()));
          }
          seen.insert(seen.end(), p.entries.begin(), p.entries.end());
          if (!p.truncated) break;
          ASSERT_FALSE(p.next.empty());
          next = p.next;
        }
        // Pages come in key order; a whole listing groups objects first.
        EXPECT_EQ(grouped(seen), want) << "pages of " << size << (v2 ? " (v2)" : " (v1)");
      }
    }
  }
}

// Clients send start-after again with every page: the continuation token
// decides where a page starts, so paging ends and misses nothing even when
// start-after sorts after the token (a page that ended on a common prefix).
TEST(Listing, TheTokenWinsOverAStartAfterSentWithEveryPage) {
  for (const auto& [prefix, delimiter] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {"a", "/"}, {"a/", "/"}, {"", ""}}) {
    for (const std::string start_after : {"a/1", "a/b/3", "a/bc", "d&e", "zz"}) {
      const std::vector<std::string> want = brute_force(prefix, delimiter, start_after);
      for (int size : {1, 2}) {
        SCOPED_TRACE(prefix + " " + delimiter + " after " + start_after + " pages of " + std::to_string(size));
        std::vector<std::string> seen;
        std::string next;
        bool ended = false;
        for (int page = 0; page < 40 && !ended; ++page) {
          std::string q = "list-type=2&prefix=" + prefix + "&delimiter=" + delimiter + "&max-keys=" +
                          std::to_string(size) + "&start-after=" + uri_encode(start_after, false);
          if (!next.empty()) q += "&continuation-token=" + next;
          Page p = parse(list(q));
          seen.insert(seen.end(), p.entries.begin(), p.entries.end());
          ASSERT_TRUE(!p.truncated || p.next != next) << "the same token twice";
          ended = !p.truncated;
          next = p.next;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(grouped(seen), want);
      }
    }
  }
}

// A key with a character XML 1.0 cannot carry (U+0001, U+FFFE) is listed
// only percent-encoded: a plain page that would hold it is refused, naming
// the key and the way out; pages without it, and encoded pages, are served.
TEST(Listing, KeysXmlCannotCarryAreListedOnlyUrlEncoded) {
  const std::vector<std::string> keys = {"ok", "s\x01x", "t\xef\xbf\xbe", "u\tv", "w\r\n"};
  ListAnswer plain = answer("list-type=2", keys);
  ASSERT_TRUE(plain.refusal);
  EXPECT_EQ(plain.refusal->status, 400);
  EXPECT_EQ(plain.refusal->code, "InvalidArgument");
  EXPECT_EQ(plain.refusal->message, "key 's\\x01x' holds a character XML cannot carry: list with encoding-type=url");
  EXPECT_TRUE(plain.body.empty());
  ListAnswer first = answer("list-type=2&max-keys=1", keys);
  EXPECT_FALSE(first.refusal);
  ListAnswer other = answer("list-type=2&prefix=u", keys);
  ASSERT_FALSE(other.refusal);
  EXPECT_NE(other.body.find("<Key>u\tv</Key>"), std::string::npos);  // tab, LF and CR are XML text
  EXPECT_TRUE(answer("list-type=2&prefix=t", keys).refusal);
  ListAnswer encoded = answer("list-type=2&encoding-type=url", keys);
  ASSERT_FALSE(encoded.refusal);
  EXPECT_NE(encoded.body.find("<Key>s%01x</Key>"), std::string::npos);
  EXPECT_NE(encoded.body.find("<Key>t%EF%BF%BE</Key>"), std::string::npos);
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"plain \xc3\xa9\xe2\x82\xac", true}, {"tab\tlf\ncr\r", true}, {std::string("nul\0", 4), false},
           {"\x1f", false}, {"\x7f", true}, {"\xef\xbf\xbd", true}, {"\xef\xbf\xbf", false},
           {"\xf0\x9f\x98\x80", true}})
    EXPECT_EQ(xml_text_ok(text), ok) << base::text_literal(text);
}

TEST(Listing, PageHeadEchoesTheRequestAndUrlEncodingCoversKeysAndPrefixes) {
  const std::string v1 = list("prefix=a%2F&delimiter=/&marker=a%2F1&max-keys=1");
  EXPECT_NE(v1.find("<Name>b</Name>\n<Prefix>a/</Prefix>\n<Marker>a/1</Marker>\n<MaxKeys>1</MaxKeys>\n"
                    "<Delimiter>/</Delimiter>\n<IsTruncated>true</IsTruncated>\n<NextMarker>a/b/</NextMarker>\n"
                    "<CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes>\n</ListBucketResult>"),
            std::string::npos)
      << v1;
  EXPECT_EQ(v1.find("<KeyCount>"), std::string::npos);  // ListObjects has none
  const std::string v2 = list("list-type=2&start-after=d&encoding-type=url&delimiter=/");
  EXPECT_NE(v2.find("<StartAfter>d</StartAfter>\n<KeyCount>4</KeyCount>\n<MaxKeys>1000</MaxKeys>\n"
                    "<Delimiter>/</Delimiter>\n<EncodingType>url</EncodingType>\n<IsTruncated>false</IsTruncated>\n"
                    "<Contents><Key>d%26e</Key>"),
            std::string::npos)
      << v2;
  EXPECT_NE(v2.find("<Key>e%2Bf</Key>"), std::string::npos);
  EXPECT_NE(v2.find("<CommonPrefixes><Prefix>e%20f/</Prefix></CommonPrefixes>\n"
                    "<CommonPrefixes><Prefix>z/</Prefix></CommonPrefixes>"),
            std::string::npos);
  EXPECT_NE(list("").find("<Key>d&amp;e</Key>"), std::string::npos);  // escaped without encoding
}

TEST(Listing, KeyLimitsAndRefusals) {
  // A page of no keys has nothing to continue after: not truncated.
  Page none = parse(list("list-type=2&max-keys=0"));
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.key_count, "0");
  EXPECT_FALSE(none.truncated);
  EXPECT_TRUE(none.next.empty());
  EXPECT_FALSE(parse(list("list-type=2&max-keys=0&prefix=q")).truncated);
  // A page describes its keys and, past it, keys up to the first one listed.
  int calls = 0;
  parse(list("list-type=2&max-keys=1", &calls));
  EXPECT_EQ(calls, 2);  // a, then a/1 shows the page is truncated
  calls = 0;
  parse(list("list-type=2&max-keys=2", &calls));
  EXPECT_EQ(calls, 4);  // a, a/1, then a/2 (not listed) and a/b/3
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"max-keys=x", "max-keys"}, {"continuation-token=zz", "continuation-token"},
           {"continuation-token=abc", "continuation-token"}, {"encoding-type=base64", "encoding-type"}}) {
    ListRequest req;
    std::optional<Refusal> r = read_list_request(query_map(query), req);
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->code, "InvalidArgument");
    EXPECT_EQ(r->message, message);
  }
}

TEST(BucketBodies, ListBucketsAndLocation) {
  EXPECT_EQ(list_buckets_xml("k&z", "2024-01-02T03:04:05.000Z"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Buckets><Bucket><Name>k&amp;z</Name>"
            "<CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>");
  EXPECT_EQ(location_xml("r&1"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">r&amp;1</LocationConstraint>");
}

}  // namespace
}  // namespace kz9_s3
