/*
 * Pins the exact bytes of the XML error body and its escaping, then how percent_decode() and
 * query_map() treat broken and repeated input.
 */
#include "services/s3/s3_wire.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "services/s3/s3_request.h"

namespace kz9_s3 {
namespace {

TEST(XmlErrorBody, IsDeclarationLineFeedAndErrorElementOnly) {
  EXPECT_EQ(_xml_error("NoSuchKey", ""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message></Message></Error>");
}

TEST(XmlErrorBody, EscapesAmpersandAndAnglesOnlyOncePerCharacter) {
  // Input is raw text, so the ampersand of "&amp;" is escaped like any other and gives
  // "&amp;amp;".
  EXPECT_EQ(_xml_error("A<B", "x < y & z > \"q\" 'r' &amp; \xc3\xa9"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>A&lt;B</Code>"
            "<Message>x &lt; y &amp; z &gt; \"q\" 'r' &amp;amp; \xc3\xa9</Message></Error>");
}

TEST(XmlErrorBody, WritesACarriageReturnAsAReferenceSoReadersKeepIt) {
  // A raw CR reaches an XML reader as a line feed; a key or message that
  // holds one must come back unchanged.
  EXPECT_EQ(xml_escape("a\r\nb\r"), "a&#13;\nb&#13;");
  EXPECT_EQ(_xml_error("C", "line\rend"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>C</Code><Message>line&#13;end</Message></Error>");
}

TEST(PercentDecoding, DecodesRunsAsUtf8AndKeepsPlus) {
  EXPECT_EQ(percent_decode("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(percent_decode("%E2%82%AC%"), "\xe2\x82\xac%");
  // %ff decodes to a byte that is not valid UTF-8 and becomes U+FFFD; the cut-off %4 stays as
  // written.
  EXPECT_EQ(percent_decode("%ff%4"), "\xef\xbf\xbd%4");
  EXPECT_EQ(percent_decode("\xe9"), "\xc3\xa9");
  std::map<std::string, std::string> q = query_map("list-type=2&&prefix=a%2Fb&prefix=c&flag&=x&v=1=2");
  // The second prefix replaces the first, the empty piece inside && is dropped, and only the first
  // = splits, so v keeps 1=2.
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"list-type", "2"}, {"prefix", "c"}, {"flag", ""}, {"", "x"}, {"v", "1=2"}}));
}

}  // namespace
}  // namespace kz9_s3
