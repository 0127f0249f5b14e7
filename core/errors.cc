#include "core/errors.h"

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace base {

std::string KeyError::display() const { return text_literal(what()); }

namespace {

std::string errno_head(int err) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

// The OSError kind a failed system call raises for `err`, as the
// interpreter-style error names the programs print expect.
[[noreturn]] void throw_os_kind(int err, const std::string& msg) {
  switch (err) {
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

}  // namespace

std::string errno_message(int err, const std::string& path, PathForm form) {
  return errno_head(err) + ": " +
         (form == PathForm::literal ? text_literal(path) : "'" + path + "'");
}

void raise_errno(int err, const std::string& path, PathForm form) {
  throw_os_kind(err, errno_message(err, path, form));
}

std::string os_error_text(int errnum, const std::string& filename) {
  if (filename.empty()) return errno_head(errnum);
  return errno_message(errnum, filename, PathForm::literal);
}

void raise_os_error(int errnum, const std::string& filename) {
  throw_os_kind(errnum, os_error_text(errnum, filename));
}

}  // namespace base
