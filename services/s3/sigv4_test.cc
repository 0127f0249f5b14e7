/*
 * Tests the SigV4 verifier from its small parts up to whole requests. The plain tests feed fixed
 * inputs to the query, HMAC, signature, date, comparison and header-map functions. The fixture
 * runs botocore once in a child process, at a fixed signing time, and keeps the signed requests in
 * a shared list that its tests pick from by position. Those tests replay a request through a
 * verifier with a chosen clock, either as signed, with one part altered, or signed again with the
 * functions under test, and compare the verdict's reason text exactly.
 */
#include "services/s3/sigv4.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_s3 {
namespace {

// Pieces are split at '&', empty ones dropped, and each is cut at its first '=', so "a=1=2" keeps
// the value "1=2" and "acl" gains an empty value. Keys are compared before values: sorting whole
// pieces would put "a-b=1" ahead of "a=2", because '-' (0x2d) is below '=' (0x3d). Bytes count as
// unsigned, so 0xc3 comes after 'z'; with signed chars it would come first. Escapes and '+' pass
// through undecoded, which is why %2F and %2f stay distinct.
TEST(CanonicalQuery, SortsRawPairsByKeyThenValueBytewise) {
  struct Case {
    const char* raw;
    const char* canonical;
  };
  const Case cases[] = {
      {"", ""},
      {"&", ""},
      {"&&&", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"acl", "acl="},
      {"prefix=&list-type=2", "list-type=2&prefix="},
      {"a=1=2", "a=1=2"},
      {"a-b=1&a=2", "a=2&a-b=1"},
      {"x=2&x=1&x=1", "x=1&x=1&x=2"},
      {"k=%2f&k=%2F", "k=%2F&k=%2f"},
      {"=v&a=1", "=v&a=1"},
      {"q=a+b&p=%20", "p=%20&q=a+b"},
      {"k=\xc3\xa9&k=z", "k=z&k=\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(_canonical_query(c.raw), c.canonical) << c.raw;
}

// The first argument is the key, the second the message. The result is the raw 32-byte digest, so
// it has to go through base::hex before it can be compared with the published hex text.
TEST(Hmac, MatchesRfc4231AndHashesUtf8Bytes) {
  EXPECT_EQ(base::hex(_hmac("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(_hmac("k", "caf\xc3\xa9").size(), 32u);
  // The same letter as two UTF-8 bytes and as one latin-1 byte must give different digests: the
  // bytes are hashed as passed, so any conversion is up to the caller.
  EXPECT_NE(_hmac("k", "caf\xc3\xa9"), _hmac("k", "caf\xe9"));
}

// Changes one argument at a time against a common base, so an element dropped from the key
// derivation shows up as an equal signature. The 64 characters are the 32-byte HMAC in hex.
TEST(SigV4Signature, EveryScopeElementChangesIt) {
  const std::string base_sig = _sigv4_signature("secret", "20240102", "us-east-1", "s3", "text");
  EXPECT_EQ(base_sig.size(), 64u);
  EXPECT_NE(_sigv4_signature("secret", "20240103", "us-east-1", "s3", "text"), base_sig);
  EXPECT_NE(_sigv4_signature("secret", "20240102", "us-east-2", "s3", "text"), base_sig);
  EXPECT_NE(_sigv4_signature("secret", "20240102", "us-east-1", "s4", "text"), base_sig);
  EXPECT_NE(_sigv4_signature("secret2", "20240102", "us-east-1", "s3", "text"), base_sig);
}

// The result is an optional, so the epoch itself (0) stays distinct from a refusal. The second
// good date is a leap day's last second, one below 1709251200, the start of 1 March 2024.
TEST(AmzDate, OnlyTheSixteenCharacterFormOfARealDate) {
  EXPECT_EQ(parse_amz_date("19700101T000000Z"), 0);
  EXPECT_EQ(parse_amz_date("20240229T235959Z"), 1709251199);
  // Each entry breaks one rule: 29 February in a common year, hour 24, second 60, year 0, a blank
  // for the 'T', or one character too few or too many. The last has the right length but starts
  // with '+', which a lenient integer parser would accept as a sign.
  for (const char* bad : {"", "2024-01-02T03:04:05Z", "20241302T030405Z", "20230229T000000Z", "20240102T240000Z",
                          "20240102T030460Z", "20240102T030405", "20240102 030405Z", "00000101T000000Z",
                          "2024010T030405Z", "20240102T030405ZZ", "+0240102T030405Z"})
    EXPECT_FALSE(parse_amz_date(bad).has_value()) << bad;
}

// A length difference is an ordinary "not equal", also when one string is a prefix of the other,
// and two empty strings are equal.
TEST(ConstantTimeEqual, ComparesBytesOfAnyLength) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

// ---- against botocore, Debian's S3 client library, at a fixed time ----

constexpr const char* kAccess = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kAmzDate = "20240102T030405Z";
// 1704153600 is midnight of 2 January 2024; 3 h 4 min 5 s add 11045. It is a double so that the
// skew test can step by half seconds.
constexpr double kSignTime = 1704164645;  // kAmzDate in epoch seconds

// One request as a server would receive it, together with botocore's own intermediate results.
// Keeping the canonical request and the string to sign lets a test tell which stage disagrees, not
// merely that the final signature does.
struct Signed {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> lines;  // as received (latin-1 bytes)
  std::string canonical_request, string_to_sign, signature;
  std::string scope_date, region, service;

  // Builds a fresh map on each call, so a test may change its copy without touching the shared
  // request. s3_header_map reads members called name and value, which a std::pair lacks, hence the
  // local struct.
  HeaderMap headers() const {
    struct Line {
      std::string name, value;
    };
    std::vector<Line> v;
    for (const auto& [n, val] : lines) v.push_back({n, val});
    return s3_header_map(v);
  }
};

// The tests refer to requests by index: 0 is the plain GET, 1 the listing with a query, 2 the one
// with odd header values and a foreign scope. Append new cases at the end, and raise the count of
// 5 that PrimitivesAgreeByteForByte asserts.
class BotocoreSigned : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test, so the Python process starts once and not per test.
  static void SetUpTestSuite() {
    base::Json cases = base::Json::array();
    auto add = [&](const char* method, const std::string& target, base::Json headers, const char* region,
                   const char* service, const char* body) {
      cases.push_back({{"method", method},
                       {"url", std::string("http://127.0.0.1:9000") + target},
                       {"headers", headers},
                       {"access", kAccess},
                       {"secret", kSecret},
                       {"region", region},
                       {"service", service},
                       {"amz_date", kAmzDate},
                       {"s3", true},
                       {"body", body}});
    };
    add("GET", "/kz9/data.parquet", base::Json::array(), "us-east-1", "s3", "");
    // Covers escapes inside values and a key without '=' in an order that is not sorted, so the
    // canonical form differs from the query as sent.
    add("GET", "/kz9?list-type=2&prefix=a%2Fb&max-keys=2&continuation-token=x%3D%3D&acl", base::Json::array(),
        "us-east-1", "s3", "");
    // The only case with white space to collapse, a non-ASCII value, and a region and service
    // other than us-east-1 and s3; three later tests depend on these traits.
    add("GET", "/kz9/x", base::Json::array({{"X-Odd", "  a \t  b  "}, {"X-Latin", "caf\xc3\xa9"}}), "eu-west-9",
        "s3x", "");
    add("POST", "/kz9/t?select", base::Json::array({{"Content-Type", "application/json"}}), "us-east-1", "s3",
        "{\"limit\": 5}");
    add("HEAD", "/kz9/a%20b%2Bc%E2%82%AC", base::Json::array({{"Range", "bytes=0-99"}}), "us-east-1", "s3", "");

    base::TempDir dir("s3sign");
    const std::string in = dir.path() + "/cases.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child process reads it.
    std::ofstream(in) << base::dump_json(cases, base::kCompactJson);
    base::ProcessOptions opts;
    opts.stdin_from = base::StdinFrom::kFile;
    opts.stdin_path = in;
    opts.timeout = std::chrono::seconds(60);
    // Debian's interpreter and its botocore, never another one on PATH.
    base::ProcessResult r = base::run_process(
        "/usr/bin/python3", {std::string(KZ9_SOURCE_DIR) + "/services/s3/testdata/botocore_sign.py"}, opts);
    ASSERT_EQ(r.exit_code, 0) << "botocore signer failed (python3-botocore missing?): " << r.err;
    base::Json out = base::parse_json(r.out);
    // Answers are matched to cases by position, so the script must print one result per case in
    // the order given.
    for (size_t i = 0; i < out.size(); ++i) {
      Signed s;
      s.method = cases[i]["method"];
      // Strips scheme and authority to leave what a request line carries. For "/kz9/t?select" the
      // '?' is at 6, giving path "/kz9/t" and query "select"; without a '?', substr(0, npos) keeps
      // the whole target and the query is empty.
      std::string target = cases[i]["url"].get<std::string>().substr(std::string("http://127.0.0.1:9000").size());
      size_t q = target.find('?');
      s.path = target.substr(0, q);
      s.query = q == std::string::npos ? "" : target.substr(q + 1);
      // JSON carries the value as UTF-8, while a server sees one byte per character: "caf\xc3\xa9"
      // becomes "caf\xe9" here.
      for (const auto& line : out[i]["headers"])
        s.lines.emplace_back(line[0].get<std::string>(), base::to_latin1(line[1].get<std::string>()));
      s.canonical_request = out[i]["canonical_request"];
      s.string_to_sign = out[i]["string_to_sign"];
      s.signature = out[i]["signature"];
      s.scope_date = std::string(kAmzDate).substr(0, 8);
      s.region = cases[i]["region"];
      s.service = cases[i]["service"];
      requests_->push_back(std::move(s));
    }
  }

  // The clock is injected, so no test depends on the real time. The lambda holds its own copy of
  // now, because the verifier outlives this call's parameter.
  static SigV4Verifier verifier_at(double now, const std::string& secret = kSecret) {
    return SigV4Verifier(kAccess, secret, [now] { return now; });
  }
  static Verdict verify(const Signed& s, const HeaderMap& headers, double now = kSignTime) {
    return verifier_at(now).verify(s.method, s.path, s.query, headers);
  }

  // Filled by SetUpTestSuite and read-only for the tests after that; it lives until the process
  // ends.
  static std::vector<Signed>* requests_;
};
std::vector<Signed>* BotocoreSigned::requests_ = new std::vector<Signed>;

TEST_F(BotocoreSigned, PrimitivesAgreeByteForByte) {
  ASSERT_EQ(requests_->size(), 5u);
  for (const Signed& s : *requests_) {
    // The third line of botocore's canonical request is its canonical query.
    size_t l1 = s.canonical_request.find('\n'), l2 = s.canonical_request.find('\n', l1 + 1);
    // The query lies between the second and third newline, hence the start l2 + 1 and the length
    // l3 - l2 - 1.
    size_t l3 = s.canonical_request.find('\n', l2 + 1);
    EXPECT_EQ(_canonical_query(s.query), s.canonical_request.substr(l2 + 1, l3 - l2 - 1)) << s.query;
    // Signs botocore's string to sign, not one built here, so a failure points at the key
    // derivation or the final HMAC and not at canonicalisation.
    EXPECT_EQ(_sigv4_signature(kSecret, s.scope_date, s.region, s.service, s.string_to_sign), s.signature);
  }
}

TEST_F(BotocoreSigned, SignedRequestsVerify) {
  for (const Signed& s : *requests_) {
    Verdict v = verify(s, s.headers());
    EXPECT_TRUE(v.ok) << s.method << " " << s.path << ": " << v.reason;
    // An accepted request must carry the reason "ok"; for a refused one this compares the reason
    // with itself, as the line above has already failed.
    EXPECT_EQ(v.reason, v.ok ? "ok" : v.reason);
  }
}

// Moves the verifier's clock and leaves the request alone, so the signature stays right and the
// time check alone decides. The limit is inclusive in both directions, and 900.5 must fail, which
// rules out rounding the difference down to whole seconds.
TEST_F(BotocoreSigned, ClockSkewOfExactlyNineHundredSecondsPasses) {
  const Signed& s = (*requests_)[0];
  EXPECT_TRUE(verify(s, s.headers(), kSignTime + 900).ok);
  EXPECT_TRUE(verify(s, s.headers(), kSignTime - 900).ok);
  for (double now : {kSignTime + 900.5, kSignTime - 900.5, kSignTime + 901, kSignTime - 901})
    EXPECT_EQ(verify(s, s.headers(), now).reason, "request time too far from server time") << now - kSignTime;
}

// The key id still matches, so the request gets past the "unknown access key" check and fails at
// the signature itself.
TEST_F(BotocoreSigned, WrongSecretIsASignatureMismatch) {
  const Signed& s = (*requests_)[0];
  EXPECT_EQ(verifier_at(kSignTime, "other").verify(s.method, s.path, s.query, s.headers()).reason,
            "signature mismatch");
}

// A verifier may require its own region and service and a signed Host: a
// signature botocore made for another scope, or one that does not cover
// Host (it would pass as well on a request sent to another host), is
// refused with its reason; without requirements both pass.
TEST_F(BotocoreSigned, RequirementsOnTheScopeAndTheSignedHost) {
  const Signed& home = (*requests_)[0];  // us-east-1, s3
  const Signed& away = (*requests_)[2];  // eu-west-9, s3x
  auto with = [](SigV4Requirements r) { return SigV4Verifier(kAccess, kSecret, [] { return kSignTime; }, r); };
  // The fields are the required region, the required service, and whether Host must be among the
  // signed headers.
  const SigV4Verifier strict = with({"us-east-1", "s3", true});
  EXPECT_TRUE(strict.verify(home.method, home.path, home.query, home.headers()).ok);
  // This request is wrong in both region and service; the region is reported first. The next check
  // allows its region so that the service check is reached.
  EXPECT_EQ(strict.verify(away.method, away.path, away.query, away.headers()).reason,
            "signed for region 'eu-west-9'; this endpoint's region is 'us-east-1'");
  EXPECT_EQ(with({"eu-west-9", "s3", true}).verify(away.method, away.path, away.query, away.headers()).reason,
            "signed for service 's3x'; this endpoint is 's3'");
  EXPECT_TRUE(verify(away, away.headers()).ok);

  // Signed over x-amz-date alone, Host sent but not signed.
  const std::vector<HeaderLine> lines = {{"x-amz-date", kAmzDate}};
  // The request below sends no x-amz-content-sha256, and for it to pass the verifier must put
  // UNSIGNED-PAYLOAD in that place of its own canonical request too.
  const std::string canonical = canonical_request("GET", "/kz9/x", "", lines, "x-amz-date", "UNSIGNED-PAYLOAD");
  const std::string scope = "20240102/us-east-1/s3/aws4_request";
  const std::string sig =
      _sigv4_signature(kSecret, "20240102", "us-east-1", "s3", string_to_sign(kAmzDate, scope, canonical));
  const HeaderMap hostless = {
      {"authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(kAccess) + "/" + scope +
                            ", SignedHeaders=x-amz-date, Signature=" + sig},
      {"host", "127.0.0.1:9000"},
      {"x-amz-date", kAmzDate}};
  EXPECT_TRUE(verifier_at(kSignTime).verify("GET", "/kz9/x", "", hostless).ok);
  // Region and service meet the requirements and the signature has just passed without them, so
  // the Host rule is the one thing left to refuse it.
  EXPECT_EQ(strict.verify("GET", "/kz9/x", "", hostless).reason, "the signature does not cover the Host header");
}

// A signing key is made for one day: a signature whose HMAC is right for
// a scope of another day than the request's x-amz-date is refused, also a
// second after midnight and within the clock skew.
TEST_F(BotocoreSigned, TheScopeDateMustBeTheDayOfTheRequestTime) {
  const Signed& s = (*requests_)[0];
  struct Case {
    std::string scope_date, amz_date;
    double now;
    std::string reason;
  };
  // 1704153601 is one second past midnight and 1704153599 one second before it, both well within
  // the 900 seconds of skew. "2024-01-02" names the right day but is refused, since the scope date
  // has to equal the first eight characters of x-amz-date as text.
  const std::vector<Case> cases = {
      {"20240102", kAmzDate, kSignTime, "ok"},
      {"20240101", kAmzDate, kSignTime,
       "credential scope date '20240101' is not the day of x-amz-date '20240102T030405Z'"},
      {"20240103", kAmzDate, kSignTime,
       "credential scope date '20240103' is not the day of x-amz-date '20240102T030405Z'"},
      {"20240101", "20240102T000001Z", 1704153601,
       "credential scope date '20240101' is not the day of x-amz-date '20240102T000001Z'"},
      {"20240101", "20240101T235959Z", 1704153599, "ok"},
      {"2024-01-02", kAmzDate, kSignTime,
       "credential scope date '2024-01-02' is not the day of x-amz-date '20240102T030405Z'"},
  };
  for (const Case& c : cases) {
    HeaderMap h = s.headers();
    // Must come before the lines are collected, as they take their values from this map; otherwise
    // the old date would be signed.
    h["x-amz-date"] = c.amz_date;
    std::vector<HeaderLine> lines;
    // The order has to be that of the names string below, since both go into the canonical
    // request.
    for (const char* name : {"host", "x-amz-content-sha256", "x-amz-date"}) lines.emplace_back(name, h.at(name));
    const std::string names = "host;x-amz-content-sha256;x-amz-date";
    const std::string scope = c.scope_date + "/us-east-1/s3/aws4_request";
    const std::string canonical =
        canonical_request(s.method, s.path, _canonical_query(s.query), lines, names, h.at("x-amz-content-sha256"));
    // The case's date goes into both the signing key and the scope text, so the HMAC is right for
    // every case and a refusal can come only from the day check.
    const std::string sig = _sigv4_signature(kSecret, c.scope_date, "us-east-1", "s3",
                                             string_to_sign(c.amz_date, scope, canonical));
    h["authorization"] = "AWS4-HMAC-SHA256 Credential=" + std::string(kAccess) + "/" + scope +
                         ", SignedHeaders=" + names + ", Signature=" + sig;
    EXPECT_EQ(verify(s, h, c.now).reason, c.reason) << c.scope_date << " " << c.amz_date;
  }
}

TEST_F(BotocoreSigned, ChangedRequestPartsBreakTheSignature) {
  const Signed& s = (*requests_)[1];
  SigV4Verifier v = verifier_at(kSignTime);
  EXPECT_EQ(v.verify("PUT", s.path, s.query, s.headers()).reason, "signature mismatch");
  EXPECT_EQ(v.verify(s.method, s.path + "x", s.query, s.headers()).reason, "signature mismatch");
  EXPECT_EQ(v.verify(s.method, s.path, s.query + "&y=1", s.headers()).reason, "signature mismatch");
  // Query order and empty pieces do not matter; encodings do.
  EXPECT_TRUE(v.verify(s.method, s.path, "&acl&max-keys=2&prefix=a%2Fb&list-type=2&continuation-token=x%3D%3D&",
                       s.headers())
                  .ok);
  // The order is as sent and just %2F became %2f. Decoding and re-encoding the query would hide
  // that difference, so this pins that escapes are compared as written.
  EXPECT_EQ(v.verify(s.method, s.path, "list-type=2&prefix=a%2fb&max-keys=2&continuation-token=x%3D%3D&acl",
                     s.headers())
                .reason,
            "signature mismatch");
}

// Some cases have more than one fault, which fixes the order of the checks. Without x-amz-date a
// signed header is missing as well, yet the date is reported; a changed SignedHeaders list also
// spoils the signature, yet the absent header is named.
TEST_F(BotocoreSigned, RefusalsComeInTheirOrderWithTheirReasons) {
  const Signed& s = (*requests_)[0];
  const HeaderMap good = s.headers();
  const std::string auth = good.at("authorization");
  const std::string fields = auth.substr(std::string("AWS4-HMAC-SHA256 ").size());
  const std::string sig = s.signature;
  // The cases below cut this text by position: substr(1) drops the 'C' and substr(11) drops
  // "Credential=".
  const std::string cred = std::string("Credential=") + kAccess + "/20240102/us-east-1/s3/aws4_request";
  // Has to equal the list botocore signed, because the cases expecting "ok" combine it with the
  // original signature.
  const std::string signed_list = "SignedHeaders=host;x-amz-content-sha256;x-amz-date";
  // This helper and the two after it work on a copy of the good headers, so each case differs from
  // a passing request just by its own change.
  auto with_auth = [&](const std::string& value) {
    HeaderMap h = good;
    h["authorization"] = value;
    return h;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    HeaderMap h = good;
    h[name] = value;
    return h;
  };
  auto without = [&](const std::string& name) {
    HeaderMap h = good;
    h.erase(name);
    return h;
  };
  struct Case {
    const char* what;
    HeaderMap headers;
    std::string reason;
  };
  const std::string missing = "missing SigV4 Authorization header", malformed = "malformed Authorization header",
                    unknown = "unknown access key", bad_date = "missing or malformed x-amz-date",
                    mismatch = "signature mismatch";
  // The blank after the algorithm belongs to the scheme: without it the header counts as missing,
  // with it but no fields as malformed. The last credential part is checked together with the key
  // id, so a wrong terminator reads as an unknown key. An empty signed list yields one empty name,
  // and names are not trimmed or lower-cased. A Signature field without '=' ends as a mismatch,
  // not as malformed. Extra headers outside the signed list do not matter.
  const std::vector<Case> cases = {
      {"no authorization", without("authorization"), missing},
      {"algorithm alone", with_auth("AWS4-HMAC-SHA256"), missing},
      {"other scheme", with_auth("AWS " + std::string(kAccess) + ":x"), missing},
      {"algorithm in lower case", with_auth("aws4-hmac-sha256 " + fields), missing},
      {"nothing after the algorithm", with_auth("AWS4-HMAC-SHA256 "), malformed},
      {"no credential", with_auth("AWS4-HMAC-SHA256 " + signed_list + ", Signature=" + sig), malformed},
      {"credential of four parts",
       with_auth("AWS4-HMAC-SHA256 Credential=" + std::string(kAccess) + "/20240102/us-east-1/aws4_request, " +
                 signed_list + ", Signature=" + sig),
       malformed},
      {"credential of six parts",
       with_auth("AWS4-HMAC-SHA256 Credential=a/" + std::string(kAccess) + "/20240102/us-east-1/s3/aws4_request, " +
                 signed_list + ", Signature=" + sig),
       malformed},
      {"credential named in lower case",
       with_auth("AWS4-HMAC-SHA256 c" + cred.substr(1) + ", " + signed_list + ", Signature=" + sig), malformed},
      {"space before the equals sign",
       with_auth("AWS4-HMAC-SHA256 Credential =" + cred.substr(11) + ", " + signed_list + ", Signature=" + sig),
       malformed},
      {"terminator in upper case",
       with_auth("AWS4-HMAC-SHA256 Credential=" + std::string(kAccess) + "/20240102/us-east-1/s3/AWS4_REQUEST, " +
                 signed_list + ", Signature=" + sig),
       unknown},
      {"wrong key id",
       with_auth("AWS4-HMAC-SHA256 Credential=AKIDOTHER/20240102/us-east-1/s3/aws4_request, " + signed_list +
                 ", Signature=" + sig),
       unknown},
      {"no x-amz-date", without("x-amz-date"), bad_date},
      {"empty x-amz-date", with("x-amz-date", ""), bad_date},
      {"extended date form", with("x-amz-date", "2024-01-02T03:04:05Z"), bad_date},
      {"month 13", with("x-amz-date", "20241302T030405Z"), bad_date},
      {"signed Host capitalised", with_auth("AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=Host, Signature=" + sig),
       "signed header 'Host' absent from request"},
      {"empty signed list", with_auth("AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=, Signature=" + sig),
       "signed header '' absent from request"},
      {"space inside the signed list",
       with_auth("AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host; x-amz-date, Signature=" + sig),
       "signed header ' x-amz-date' absent from request"},
      {"signed header absent", without("x-amz-content-sha256"),
       "signed header 'x-amz-content-sha256' absent from request"},
      {"upper-case signature", with_auth("AWS4-HMAC-SHA256 " + cred + ", " + signed_list + ", Signature=" +
                                         [&] {
                                           std::string u = sig;
                                           // The signature is compared as text, so the same digest
                                           // in upper-case hex does not match.
                                           for (char& c : u) c = static_cast<char>(std::toupper(c));
                                           return u;
                                         }()),
       mismatch},
      {"signature without equals sign", with_auth("AWS4-HMAC-SHA256 " + cred + ", " + signed_list + ", Signature"),
       mismatch},
      {"later signature field wins (bad last)",
       with_auth("AWS4-HMAC-SHA256 " + cred + ", " + signed_list + ", Signature=" + sig + ", Signature=00"),
       mismatch},
      {"later signature field wins (good last)",
       with_auth("AWS4-HMAC-SHA256 " + cred + ", " + signed_list + ", Signature=00, Signature=" + sig), "ok"},
      {"no blanks after the commas", with_auth("AWS4-HMAC-SHA256 " + cred + "," + signed_list + ",Signature=" + sig),
       "ok"},
      {"payload claim changed", with("x-amz-content-sha256", "UNSIGNED-PAYLOAD"), mismatch},
      {"unsigned header added", with("x-extra", "1"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(s, c.headers).reason, c.reason) << c.what;
}

TEST_F(BotocoreSigned, NonAsciiHeaderBytesAreHashedAsTheirUtf8Form) {
  const Signed& s = (*requests_)[2];
  HeaderMap h = s.headers();
  // Checks the fixture first: if the value had arrived as UTF-8, the rest of the test would prove
  // nothing.
  ASSERT_EQ(h.at("x-latin"), "caf\xe9");  // one byte on the wire
  EXPECT_TRUE(verify(s, h).ok);
  // Each received byte counts as one latin-1 character: 0xe9 is hashed as c3 a9, whereas these two
  // bytes are hashed as the four bytes c3 83 c2 a9.
  h["x-latin"] = "caf\xc3\xa9";  // the UTF-8 bytes on the wire are other characters
  EXPECT_EQ(verify(s, h).reason, "signature mismatch");
  // Inner white space collapses to one blank before hashing.
  h = s.headers();
  // The value sent was "  a \t  b  "; both forms reduce to "a b", so the signature still holds.
  h["x-odd"] = "a\t\t  b";
  EXPECT_TRUE(verify(s, h).ok);
}

// Names are folded to lower case, values trimmed, and repeats joined by a comma without a blank:
// "1" and " 2 " give "1,2". Range gets no special treatment, so a repeated one becomes a list and
// neither value replaces the other.
TEST(HeaderMapForS3, JoinsRepeatedHeadersInArrivalOrder) {
  struct Line {
    std::string name, value;
  };
  const std::vector<Line> lines = {{"X-A", "1"}, {"x-a", " 2 "}, {"Range", "bytes=0-1"}, {"RANGE", "bytes=5-9"}};
  HeaderMap m = s3_header_map(lines);
  EXPECT_EQ(m.at("x-a"), "1,2");
  EXPECT_EQ(m.at("range"), "bytes=0-1,bytes=5-9");
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace kz9_s3
