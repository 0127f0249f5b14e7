// The system's error kinds, mapped once for the whole project.
//
// A kind is what a caller catches; what the user reads is display(), the
// error's own words. A line for the user never shows the kind's name
// (kind() serves logs, tests and the few fixed texts that carry one, such
// as "corrupt backend stream (LZMAError)"). The hierarchy:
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

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  virtual const char* kind() const noexcept { return "Exception"; }
  // The text an "error: " line shows: the message itself (a key error made
  // from a bare key says what is missing).
  virtual std::string display() const { return what(); }
  // Whether the error says the bytes are no container at all (another
  // kind of file), which a reader tells apart from a damaged one.
  virtual bool no_container() const noexcept { return false; }
  // Whether the error says an archive ends before its own framing does
  // (a file cut short), which readers word apart from other damage.
  virtual bool cut_short() const noexcept { return false; }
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

// An archive whose header, directory or framing is damaged: a container
// error (kind name "KZ9Error") that every command words alike, "'<file>'
// is damaged: <what>".
class FramingDamage : public KZ9Error {
 public:
  explicit FramingDamage(const std::string& msg) : KZ9Error(msg) {}
};

// An archive whose bytes end before its framing says they do, worded
// "'<file>' is cut short: <what>".
class CutShort : public FramingDamage {
 public:
  explicit CutShort(const std::string& msg) : FramingDamage(msg) {}
  bool cut_short() const noexcept override { return true; }
};

// A file met where an archive was asked for whose first bytes are no
// container's magic (another kind of file, or an archive whose magic is
// damaged): refused as damage is, worded "'<file>' is not a KZ-9 file".
class NotKZ9File : public FramingDamage {
 public:
  NotKZ9File() : FramingDamage("not a KZ-9 file") {}
};

// Damage already said of the archive it was met in, in the words every
// command gives it ("'<file>' is damaged: <what>", damage_words): raised by
// a reader of many archives, the one that knows which file it was reading.
// Shown as it is; no later step says it of another file.
class NamedDamage : public KZ9Error {
 public:
  explicit NamedDamage(const std::string& words) : KZ9Error(words) {}
};

// A missing key: made from the key alone (KeyError("opcodes"), shown as
// "missing 'opcodes'"), or from a sentence that says it (any text with a
// blank, shown as it is).
class KeyError : public LookupError {
 public:
  explicit KeyError(const std::string& key) : LookupError(key) {}
  const char* kind() const noexcept override { return "KeyError"; }
  std::string display() const override;
};

// What went wrong in a failed system call, in words: "no such file",
// "permission denied", "no space left on the device", ... (the system's
// own text, lower-cased, for the rarer ones).
std::string errno_words(int err);

// "cannot <action> '<path>': <errno_words>", the one text of a failed
// system call on a user's file: "cannot open '/x.log': no such file". The
// action is a verb phrase ("open", "read", "write", "create a folder
// in"); the path is shown by quoted_name.
std::string errno_message(int err, const std::string& path, std::string_view action = "open");

// Raises the OSError kind that matches `err` (FileNotFoundError for ENOENT,
// PermissionError for EACCES/EPERM, ...) with errno_message.
[[noreturn]] void raise_errno(int err, const std::string& path, std::string_view action = "open");
// The same with the caller's own text (errno_message and a next step).
[[noreturn]] void raise_errno_text(int err, const std::string& message);
// The same for a failure that names no file: "<doing>: <errno_words>", as
// in "cannot create a pipe: too many open files".
[[noreturn]] void raise_failure(int err, const std::string& doing);
// A folder named where an archive is to be read: raises IsADirectoryError
// "'<path>' is a folder, not an archive" (the path by quoted_name), the
// words every reader of an archive gives it. A folder named as any other
// input, or as an output, keeps the file system's words (raise_errno).
[[noreturn]] void raise_folder_not_archive(const std::string& path);
// Raises the kind that matches `errnum` with os_error_text: a failure on
// `filename` reads as errno_message (action "open"), one without a file
// as errno_words alone.
[[noreturn]] void raise_os_error(int errnum, const std::string& filename = "");
// The text raise_os_error gives its error.
std::string os_error_text(int errnum, const std::string& filename = "");

// ---- damage ----------------------------------------------------------------

// Which failures of a decoding step count as damage of the bytes it read.
enum class DamageScope {
  // The step reads nothing but a container's bytes: every kind of ours
  // but the file system's errors (OSError), a feature missing from the
  // build (NotImplementedError) and the not-queryable refusal, and any
  // other fault of a decoder (an index past the end of a list).
  kWholeStep,
  // The step also reads the user's request (a query's columns and
  // predicates, whose refusals are value and index errors): only the kinds
  // that a request never raises (text and JSON decoding, a missing key, an
  // overflow, a wrong type, the component-file checks, the entropy
  // libraries' errors, and faults that are no error of ours).
  kBesideUserInput,
};

// Raises the failure `failure` (caught while `what` was being decoded) as
// KZ9Error "<what>: <words>" when it is damage in `scope`, else as it is.
// KZ9Error itself passes unchanged, as do running out of memory and
// anything that is no exception (an ExitRequest). The words are the
// error's display() ("missing 'opcodes'", "text that is not valid UTF-8
// (byte 0xfd at position 5)").
[[noreturn]] void rethrow_as_damage(const std::string& what, std::exception_ptr failure,
                                    DamageScope scope = DamageScope::kWholeStep);

// Runs `decode`, which reads `what` ("the ssh streams"), raising a damage
// failure as rethrow_as_damage does: the codecs' own errors on damaged
// bytes (a key error, an index out of range, undecodable text) reach the
// user as one damage message of the container.
template <class F>
decltype(auto) decoding(const std::string& what, F&& decode, DamageScope scope = DamageScope::kWholeStep) {
  try {
    return decode();
  } catch (...) {
    rethrow_as_damage(what, std::current_exception(), scope);
  }
}

// A request to end the program with `status`. Not an Error: no ordinary
// handler catches it; callers that must survive it catch ExitRequest itself.
struct ExitRequest {
  int status;
};

}  // namespace base
