// File helpers for callers that hold a descriptor or a path of their own:
// writing a whole buffer and a temporary file the caller removes.
#pragma once

#include <string>

#include "core/bytes.h"

namespace base {

// Writes all of `data` to `fd`, again after a short write or an interrupt;
// a failure raises the OSError kind of errno naming `path`.
void write_all(int fd, BytesView data, const std::string& path);

// A new empty file in temp_dir() named `prefix`, six random characters and
// `suffix`, created exclusively with mode 0600 and closed at once: its
// path. The caller owns the file and removes it (TempFile is the form that
// removes itself). Raises the OSError kind of errno naming the path tried.
std::string create_temp_file(const std::string& prefix, const std::string& suffix);

}  // namespace base
