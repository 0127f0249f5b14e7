#include "core/errors.h"

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace base {

std::string KeyError::display() const { return text_literal(what()); }

std::string errno_message(int err, const std::string& path, PathForm form) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
         (form == PathForm::literal ? text_literal(path) : "'" + path + "'");
}

void raise_errno(int err, const std::string& path, PathForm form) {
  std::string msg = errno_message(err, path, form);
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw OSError(msg);
}

}  // namespace base
