#include "core/errors.h"

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace base {

std::string KeyError::display() const { return text_literal(what()); }

std::string os_error_text(int errnum, const std::string& filename) {
  std::string msg = "[Errno " + std::to_string(errnum) + "] " + std::strerror(errnum);
  if (!filename.empty()) msg += ": " + text_literal(filename);
  return msg;
}

void raise_os_error(int errnum, const std::string& filename) {
  std::string msg = os_error_text(errnum, filename);
  switch (errnum) {
    case ENOENT: throw FileNotFoundError(msg);
    case EEXIST: throw FileExistsError(msg);
    case EACCES:
    case EPERM: throw PermissionError(msg);
    case EISDIR: throw IsADirectoryError(msg);
    case ENOTDIR: throw NotADirectoryError(msg);
    case ETIMEDOUT: throw TimeoutError(msg);
    case ECONNREFUSED: throw ConnectionRefusedError(msg);
    case ECONNRESET: throw ConnectionResetError(msg);
    case EPIPE:
    case ECONNABORTED: throw ConnectionError(msg);
    default: throw OSError(msg);
  }
}

}  // namespace base
