// The tests' HTTP client reads responses the way the tests of every
// server expect: header lines in order and by lower-case name, the body
// cut at Content-Length except after HEAD.
#include "services/http/test_client.h"

#include <gtest/gtest.h>

namespace kz9_http::testing {
namespace {

TEST(TestClientParse, HeaderLinesInOrderByNameAndTheBodyCutUnlessHead) {
  const std::string raw = "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\nX-Twice: first\r\nx-twice: second\r\n"
                          "Empty: \r\n\r\nabcdef";
  Response get = parse_response(raw);
  EXPECT_EQ(get.status, 206);
  EXPECT_EQ(get.raw, raw);
  EXPECT_EQ(get.head, "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\nX-Twice: first\r\nx-twice: second\r\n"
                      "Empty: \r\n");
  EXPECT_EQ(get.lines, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Length", "3"}, {"X-Twice", "first"}, {"x-twice", "second"}, {"Empty", ""}}));
  EXPECT_EQ(get.headers, (std::map<std::string, std::string>{
                             {"content-length", "3"}, {"x-twice", "second"}, {"empty", ""}}));
  EXPECT_EQ(get.header("X-TWICE"), "first");
  EXPECT_EQ(get.header("missing"), "");
  EXPECT_EQ(get.body, "abc");

  EXPECT_EQ(parse_response(raw, true).body, "abcdef");
  EXPECT_EQ(parse_response("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end").body, "to the end");
}

TEST(TestClientParse, WithoutACompleteHeadOnlyTheBytesAreKept) {
  for (const std::string raw : {"", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Response r = parse_response(raw);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, raw);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.closed);
  }
}

}  // namespace
}  // namespace kz9_http::testing
