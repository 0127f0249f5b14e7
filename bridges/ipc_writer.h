// Arrow IPC writers for tables of flat columns: the streaming format
// (schema message, one record batch message per batch, end-of-stream
// marker) and the file format that Feather version 2 is (magic, the same
// messages, a footer locating them, magic). Metadata version 5, every
// buffer padded to 8 bytes, no compression.
#pragma once

#include <cstdio>
#include <string>

#include "bridges/arrow_table.h"

namespace kz9_bridges {

// Writes the stream to `out`; ValueError for a column type it cannot write.
void write_ipc_stream(const Table& table, std::FILE* out);
// Writes the file format (Feather) to `out`.
void write_ipc_file(const Table& table, std::FILE* out);

}  // namespace kz9_bridges
