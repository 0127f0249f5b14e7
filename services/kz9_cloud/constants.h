// The object service's constants: the two file suffixes of the store's
// layout, the body caps of the HTTP front-end and the row cap of query
// answers. The two limits that come from the environment are read when the
// program starts (load_limits), never in a static initialiser, so that a
// bad value is reported by the program instead of aborting its loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kz9_cloud {

// File suffix of a stored object's container file.
inline constexpr const char* KZ9_SUFFIX = ".kz9";
// File suffix of an object's metadata sidecar.
inline constexpr const char* META_SUFFIX = ".kz9meta";
// Cap on a POST body (SQL endpoint and select route): 1 MiB, fixed.
inline constexpr int64_t MAX_SQL_BODY = 1048576;
// Longest key a write takes, in bytes of its UTF-8 form (S3's limit).
inline constexpr size_t MAX_KEY_BYTES = 1024;

struct CloudLimits {
  int64_t max_put_body = int64_t{512} << 20;  // MAX_PUT_BODY: KZ9_CLOUD_MAX_PUT_MB MiB in bytes
  int64_t max_sql_rows = 100000;              // MAX_SQL_ROWS: KZ9_CLOUD_MAX_ROWS
};

// Reads the environment variable `name` (absent: nullopt); tests pass
// their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The limits from KZ9_CLOUD_MAX_PUT_MB (default "512", MiB shifted left by
// 20 bits, saturating) and KZ9_CLOUD_MAX_ROWS (default "100000"). A value
// is a decimal integer with an optional sign and white space around it; a
// set but empty value does not fall back to the default. Anything else
// raises ValueError "<NAME>: invalid literal for int() with base 10: '...'"
// (or the OverflowError of a value beyond 64 bits).
CloudLimits load_limits(const EnvLookup& env);
// The same from the process environment.
CloudLimits load_limits();

// Loads the limits of this process from its environment and keeps them
// for limits(). Returns 0, or prints the error's text on standard error
// and returns 1 (the program's exit status) for a bad value. Called once
// by the program at start, before any thread exists.
int init_limits();
// The limits kept by init_limits; the defaults' loading from the
// environment when init_limits was never called (raising like load_limits).
const CloudLimits& limits();

}  // namespace kz9_cloud
