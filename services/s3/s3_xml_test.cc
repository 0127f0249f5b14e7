// The readers of S3 answers: a listing page keeps keys, tokens and order;
// what is not such a body is refused, and no entity is ever expanded.
#include "services/s3/s3_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

namespace kz9_s3 {
namespace {

// Feeds one page with escaped text, a CDATA key and an entry lacking LastModified and ETag, to
// show that optional children may be missing.
TEST(XmlAnswers, ListingPageKeepsKeysTokensAndOrder) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>a+b/c==</NextContinuationToken>"
      "<Contents><Key>x &amp; y.csv</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
      "<ETag>&quot;abc&quot;</ETag><Size>43</Size></Contents>"
      "<Contents><Key><![CDATA[caf\xc3\xa9<1>.log]]></Key><Size>0</Size></Contents></ListBucketResult>";
  auto page = parse_list_page(xml);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "a+b/c==");
  ASSERT_EQ(page.contents.size(), 2u);
  EXPECT_EQ(page.contents[0].key, "x & y.csv");
  // The quotes arrive as &quot; and are part of the ETag value, so they must survive parsing.
  EXPECT_EQ(page.contents[0].etag, "\"abc\"");
  EXPECT_EQ(page.contents[0].size, 43u);
  // Inside CDATA, <1> is text and not markup, and the UTF-8 bytes pass through unchanged.
  EXPECT_EQ(page.contents[1].key, "caf\xc3\xa9<1>.log");
  // With no children at all, the page keeps its defaults and is not truncated.
  EXPECT_FALSE(parse_list_page("<ListBucketResult/>").truncated);
}

TEST(XmlAnswers, BodiesThatAreNoListingAreRefusedAndEntitiesNeverExpand) {
  // Each input breaks a different rule: not XML, a wrong root, no Key, a negative Size, an
  // internal document type with nested entities, and an external one.
  for (const std::string& bad :
       {std::string("not xml"), std::string("<Error><Code>x</Code></Error>"),
        std::string("<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>"),
        std::string("<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>"),
        std::string("<!DOCTYPE l [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
                    "<ListBucketResult><Contents><Key>&b;</Key></Contents></ListBucketResult>"),
        std::string("<!DOCTYPE l SYSTEM \"file:///etc/passwd\"><ListBucketResult/>")})
    EXPECT_THROW(parse_list_page(bad), base::ValueError) << bad;
  auto e = parse_error_body("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->message, "gone");
  // This is well-formed XML with another root, so the reader returns nothing where
  // parse_list_page() would throw.
  EXPECT_FALSE(parse_error_body("<html>503</html>"));
  EXPECT_EQ(parse_upload_id("<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>"), "u-1");
  ErrorBody err;
  // An Error answer is a false result, not an exception; its missing Message would simply read as
  // empty.
  EXPECT_FALSE(parse_complete_result("<Error><Code>InternalError</Code></Error>", err));
  EXPECT_EQ(err.code, "InternalError");
}

}  // namespace
}  // namespace kz9_s3
