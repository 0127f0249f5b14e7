/*
 * Turns failures into the project's exception kinds and settles the words a user reads. A failed
 * system call takes one route: the raising functions build a message, usually around errno_words,
 * and pass it with the errno to throw_os_kind, which picks the class. A failed decoding step takes
 * another: rethrow_as_damage throws the captured exception again and either lets it through or
 * replaces it with a KZ9Error that names what was being decoded. No state is kept between calls.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/text.h"

namespace base {

// Only the space character marks a sentence; a tab, a line break or an empty key still gets the
// "missing" prefix.
std::string KeyError::display() const {
  const std::string text = what();
  if (text.find(' ') != std::string::npos) return text;
  return "missing " + text_literal(text);
}

namespace {

// The OSError kind a failed system call raises for `err`, so that callers
// can catch a missing file apart from other failures.
[[noreturn]] void throw_os_kind(int err, const std::string& msg) {
  // Every branch throws, as [[noreturn]] demands. An errno without a class of its own, such as
  // ENOSPC, becomes a plain OSError, and a handler for OSError catches the specific kinds too.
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
    // These two raise the parent class, so a handler for ConnectionRefusedError or
    // ConnectionResetError does not see them.
    case EPIPE:
    case ECONNABORTED: throw ConnectionError(msg);
    default: throw OSError(msg);
  }
}

}  // namespace

std::string errno_words(int err) {
  switch (err) {
    case ENOENT: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "it is a folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case EEXIST: return "it already exists";
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "disk quota exceeded";
    case EROFS: return "the file system is read-only";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "too many levels of symbolic links";
    case ENOTEMPTY: return "the folder is not empty";
    case EXDEV: return "it is on another file system";
    case EBUSY: return "it is busy";
    case ETXTBSY: return "it is a program that is running";
    case EFBIG: return "the file is too large";
    case EIO: return "input/output error (the device may be failing)";
    case ENOMEM: return "out of memory";
    case EPIPE: return "the reading end was closed";
    case ETIMEDOUT: return "timed out";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EADDRINUSE: return "the address is in use";
    case ENOEXEC: return "not a program this system can run";
    // Zero means that no error was recorded; strerror would describe it as a success, which makes
    // no sense after "cannot open".
    case 0: return "unknown failure";
    default: break;
  }
  std::string text = std::strerror(err);
  // Lower-cases the first letter so the text can follow a colon, unless the second letter is a
  // capital too: "Invalid argument" becomes "invalid argument", while a text that opens with an
  // acronym keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string errno_message(int err, const std::string& path, std::string_view action) {
  return "cannot " + std::string(action) + " " + quoted_name(path) + ": " + errno_words(err);
}

void raise_errno(int err, const std::string& path, std::string_view action) {
  throw_os_kind(err, errno_message(err, path, action));
}

void raise_errno_text(int err, const std::string& message) { throw_os_kind(err, message); }

void raise_failure(int err, const std::string& doing) { throw_os_kind(err, doing + ": " + errno_words(err)); }

void raise_folder_not_archive(const std::string& path) {
  throw IsADirectoryError(quoted_name(path) + " is a folder, not an archive");
}

std::string os_error_text(int errnum, const std::string& filename) {
  if (filename.empty()) return errno_words(errnum);
  return errno_message(errnum, filename);
}

void raise_os_error(int errnum, const std::string& filename) {
  throw_os_kind(errnum, os_error_text(errnum, filename));
}

namespace {

// A pointer dynamic_cast yields null on a mismatch and also accepts derived classes. ValueError
// and IndexError are absent because a request can raise them too.
bool request_never_raises(const Error& e) {
  return dynamic_cast<const UnicodeDecodeError*>(&e) || dynamic_cast<const JSONDecodeError*>(&e) ||
         dynamic_cast<const KeyError*>(&e) || dynamic_cast<const OverflowError*>(&e) ||
         dynamic_cast<const TypeError*>(&e) || dynamic_cast<const AssertionError*>(&e) ||
         dynamic_cast<const FieldError*>(&e) || dynamic_cast<const LZMAError*>(&e) ||
         dynamic_cast<const ZstdError*>(&e);
}

}  // namespace

void rethrow_as_damage(const std::string& what, std::exception_ptr failure, DamageScope scope) {
  // Rethrowing recovers the dynamic type, and the first handler that fits wins, so derived classes
  // must stand before Error and std::exception. `failure` must not be null.
  try {
    std::rethrow_exception(failure);
  } catch (const KZ9Error&) {
    // A bare throw keeps the object's real class, so a CutShort still answers cut_short() with
    // true further up.
    throw;
  } catch (const OSError&) {
    throw;
  } catch (const NotImplementedError&) {
    throw;
  } catch (const NotQueryable&) {
    throw;
  } catch (const Error& e) {
    // An IndexError therefore passes unchanged beside user input, but becomes damage in a
    // whole-step decode.
    if (scope == DamageScope::kBesideUserInput && !request_never_raises(e)) throw;
    throw KZ9Error(what + ": " + e.display());
  } catch (const std::bad_alloc&) {
    // Must come before std::exception, its base class, or a lack of memory would be reported as
    // damage.
    throw;
  } catch (const std::out_of_range&) {
    // Fixed words replace the standard library's own text, which differs between implementations.
    // This and the two handlers below ignore `scope`.
    throw KZ9Error(what + ": a position out of range");
  } catch (const std::length_error&) {
    throw KZ9Error(what + ": a length out of range");
  } catch (const std::exception&) {
    throw KZ9Error(what + ": an inconsistent value");
  }
}

}  // namespace base
