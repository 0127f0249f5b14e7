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

std::string _csv_cell(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string_view inner = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace kz9_s3
