// The system's error kinds, mapped once for the whole project.
//
// Every kind carries a stable name (kind()) because several messages print
// it, e.g. "corrupt backend stream (LZMAError)". The hierarchy:
//
//   Error                      general error kind
//   ├── ValueError             malformed values
//   │   ├── KZ9Error           malformed or untrusted container input
//   │   ├── UnicodeDecodeError / UnicodeEncodeError
//   ├── KeyError               a missing stream, column or entry
//   ├── IndexError             a stream that runs short
//   ├── OSError                files and sockets
//   ├── AssertionError, FieldError   component-file reader checks
//   ├── NotImplementedError
//   ├── LZMAError, ZstdError   raised by the entropy libraries
//   └── NotQueryable           not a queryable container (not a ValueError)
//
// ExitRequest is deliberately *not* an Error: it carries a process status
// and unwinds through ordinary error handlers to the program's main.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  virtual const char* kind() const noexcept { return "Exception"; }
  // The text an "error: " line shows: the message itself, except for key
  // errors, whose message is shown as a quoted literal.
  virtual std::string display() const { return what(); }
};

#define KZ9_ERROR_KIND(Name, Parent)                                  \
  class Name : public Parent {                                        \
   public:                                                            \
    explicit Name(const std::string& msg) : Parent(msg) {}            \
    const char* kind() const noexcept override { return #Name; }      \
  }

KZ9_ERROR_KIND(ValueError, Error);
KZ9_ERROR_KIND(KZ9Error, ValueError);
KZ9_ERROR_KIND(UnicodeDecodeError, ValueError);
KZ9_ERROR_KIND(UnicodeEncodeError, ValueError);
KZ9_ERROR_KIND(IndexError, Error);
KZ9_ERROR_KIND(OSError, Error);
KZ9_ERROR_KIND(AssertionError, Error);
KZ9_ERROR_KIND(FieldError, Error);
KZ9_ERROR_KIND(NotImplementedError, Error);
KZ9_ERROR_KIND(LZMAError, Error);
KZ9_ERROR_KIND(ZstdError, Error);
KZ9_ERROR_KIND(NotQueryable, Error);
KZ9_ERROR_KIND(TimeoutError, OSError);
KZ9_ERROR_KIND(FileNotFoundError, OSError);

#undef KZ9_ERROR_KIND

class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key) : Error(key) {}
  const char* kind() const noexcept override { return "KeyError"; }
  std::string display() const override;  // the key as a quoted literal
};

// How an errno message shows the path: between plain single quotes, or
// as a text literal (escapes, and double quotes where the path holds ').
enum class PathForm { quoted, literal };

// "[Errno 2] No such file or directory: 'path'": the one text of a failed
// system call on `path`.
std::string errno_message(int err, const std::string& path, PathForm form = PathForm::quoted);

// Raises FileNotFoundError for ENOENT, OSError otherwise, with
// errno_message(err, path, form).
[[noreturn]] void raise_errno(int err, const std::string& path, PathForm form = PathForm::quoted);

// A request to end the program with `status`. Not an Error: no ordinary
// handler catches it; callers that must survive it catch ExitRequest itself.
struct ExitRequest {
  int status;
};

}  // namespace base
