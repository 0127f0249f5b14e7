// The system's error kinds, mapped once for the whole project.
//
// Every kind carries a stable name (kind()) because several messages print
// it, e.g. "corrupt backend stream (LZMAError)". The hierarchy:
//
//   Error                      general error kind
//   ├── ValueError             malformed values, bad arguments or text
//   │   ├── KZ9Error           malformed or untrusted container input
//   │   ├── UnicodeDecodeError / UnicodeEncodeError
//   │   ├── JSONDecodeError    JSON text that does not parse
//   │   └── ConversionError    a literal or cell that is no number
//   ├── LookupError
//   │   ├── KeyError           a missing stream, column, entry or map key
//   │   └── IndexError         an index out of range, a stream that runs short
//   ├── OSError                files, sockets and child processes
//   │   ├── FileNotFoundError, FileExistsError, PermissionError,
//   │   ├── IsADirectoryError, NotADirectoryError, TimeoutError
//   │   └── ConnectionError    (ConnectionRefusedError, ConnectionResetError)
//   ├── RuntimeError           an operation refuses (append, compaction, ...)
//   │   └── NotImplementedError
//   ├── TypeError              a value of the wrong kind (a JSON line that
//   │                          is not an object, ...)
//   ├── OverflowError          a number too large for its destination
//   ├── AssertionError, FieldError   component-file reader checks
//   ├── LZMAError, ZstdError   raised by the entropy libraries
//   └── NotQueryable           not a queryable container (not a ValueError)
//
// Roles and their kinds: a missing-key error is a KeyError, an out-of-range
// error an IndexError, a decoding error a UnicodeDecodeError, an invalid-
// value error a ValueError, a time-out a TimeoutError.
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
KZ9_ERROR_KIND(JSONDecodeError, ValueError);
KZ9_ERROR_KIND(ConversionError, ValueError);
KZ9_ERROR_KIND(LookupError, Error);
KZ9_ERROR_KIND(IndexError, LookupError);
KZ9_ERROR_KIND(OSError, Error);
KZ9_ERROR_KIND(FileNotFoundError, OSError);
KZ9_ERROR_KIND(FileExistsError, OSError);
KZ9_ERROR_KIND(PermissionError, OSError);
KZ9_ERROR_KIND(IsADirectoryError, OSError);
KZ9_ERROR_KIND(NotADirectoryError, OSError);
KZ9_ERROR_KIND(TimeoutError, OSError);
KZ9_ERROR_KIND(ConnectionError, OSError);
KZ9_ERROR_KIND(ConnectionRefusedError, ConnectionError);
KZ9_ERROR_KIND(ConnectionResetError, ConnectionError);
KZ9_ERROR_KIND(RuntimeError, Error);
KZ9_ERROR_KIND(NotImplementedError, RuntimeError);
KZ9_ERROR_KIND(TypeError, Error);
KZ9_ERROR_KIND(OverflowError, Error);
KZ9_ERROR_KIND(AssertionError, Error);
KZ9_ERROR_KIND(FieldError, Error);
KZ9_ERROR_KIND(LZMAError, Error);
KZ9_ERROR_KIND(ZstdError, Error);
KZ9_ERROR_KIND(NotQueryable, Error);

#undef KZ9_ERROR_KIND

class KeyError : public LookupError {
 public:
  explicit KeyError(const std::string& key) : LookupError(key) {}
  const char* kind() const noexcept override { return "KeyError"; }
  std::string display() const override;  // the key as a quoted literal
};

// How an errno message shows the path: between plain single quotes, or
// as a text literal (escapes, and double quotes where the path holds ').
enum class PathForm { quoted, literal };

// "[Errno 2] No such file or directory: 'path'": the one text of a failed
// system call on `path`.
std::string errno_message(int err, const std::string& path, PathForm form = PathForm::quoted);

// Raises the OSError kind that matches `err` (see raise_os_error) with
// errno_message(err, path, form).
[[noreturn]] void raise_errno(int err, const std::string& path, PathForm form = PathForm::quoted);
// Raises the OSError kind that matches `errnum` (FileNotFoundError for
// ENOENT, PermissionError for EACCES/EPERM, ...) with the usual text
// "[Errno N] <strerror>" and, when `filename` is given, ": " and its quoted
// form: "[Errno 2] No such file or directory: 'a.csv'".
[[noreturn]] void raise_os_error(int errnum, const std::string& filename = "");
// The text raise_os_error gives its error.
std::string os_error_text(int errnum, const std::string& filename = "");

// A request to end the program with `status`. Not an Error: no ordinary
// handler catches it; callers that must survive it catch ExitRequest itself.
struct ExitRequest {
  int status;
};

}  // namespace base
