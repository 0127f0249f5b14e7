/*
 * Writes the XML error body by plain string appending, with both texts passed through
 * xml_escape(), and scans UTF-8 text bytewise for characters XML cannot hold.
 */
#include "services/s3/s3_wire.h"

namespace kz9_s3 {

base::Bytes _xml_error(std::string_view code, std::string_view message) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  out += xml_escape(code);
  out += "</Code><Message>";
  out += xml_escape(message);
  out += "</Message></Error>";
  return out;
}

bool xml_text_ok(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and fail the
    // control-character test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return false;
  }
  return true;
}

}  // namespace kz9_s3
