// The value of a stored CSV cell as answers show it.
//
// STAND-IN: the one home of _csv_cell is the S3 services' s3_sign target
// (services/s3_front/s3_wire.h), which has not landed yet. Replace this
// body with that header once it has; write no further copy.
#pragma once

#include <string>
#include <string_view>

namespace kz9_cloud {

// A cell of two or more characters that begins and ends with a double
// quote loses them, each doubled quote inside becoming one (left to right);
// any other cell is its own value.
inline std::string _csv_cell(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  std::string_view inner = v.substr(1, v.size() - 2);
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace kz9_cloud
