// Two small formats of the S3 surface shared by the S3 services: the XML
// error body of every refusal (and the refusal it carries), and the value
// of one stored CSV cell as a select or SQL answer returns it.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/text.h"

namespace kz9_s3 {

// Text for an XML element (the one form in core: & < > and CR escaped).
using base::xml_escape;

// True when every character of the UTF-8 text `s` may stand in an XML 1.0
// document: no control character but tab, line feed and carriage return,
// and neither U+FFFE nor U+FFFF (even a character reference cannot carry
// them, and parsers refuse the document).
bool xml_text_ok(std::string_view s);

// Why a request is not answered as asked: HTTP status, S3 error code and
// message, sent as the error body below.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
};

// The S3 error body: the XML declaration, a line feed, then
// <Error><Code>code</Code><Message>message</Message></Error>, both texts
// XML-escaped, nothing after it.
base::Bytes _xml_error(std::string_view code, std::string_view message);

}  // namespace kz9_s3
