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

}  // namespace kz9_s3
