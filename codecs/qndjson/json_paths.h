// Field paths of the queryable NDJSON codec: where each column of a
// template sits in a JSON object, and the value at such a path in any line,
// so that a line off the template is filtered by its fields as a JSON
// reader sees them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace qndjson_codec {

using base::BytesView;

// A column's path: the keys from the outer object inward, as written
// between their quotes (escapes kept).
using FieldPath = std::vector<std::string>;

// The path of each of the `ncols` values of a template (its segments, one
// more than the values): absent for a value that is not an object member
// (a template that is not a JSON object, a value inside no key).
std::vector<std::optional<FieldPath>> template_paths(const std::vector<BytesView>& segments, size_t ncols);

// The text of the value at `path` in the JSON object `line`, exactly as
// written (a string keeps its quotes): absent when the line is not an
// object, the path leads through a value that is not an object, or a key
// is missing. Of repeated keys the last counts, as JSON readers take it.
std::optional<BytesView> value_at(BytesView line, const FieldPath& path);

// A key as JSON readers read it: its escapes decoded (one that does not
// decode stays as written).
std::string key_text(BytesView key);

// A stored value as a table cell, the form in which queries test and
// return it: a string is its decoded text as a quoted field (between
// double quotes, a quote inside doubled, as a delimited table stores a
// quoted cell); null is the empty cell, which holds no value; a number,
// true, false, an array or an object stays as written, and so does a
// string that does not decode. Writes the cell to `out` and returns true
// where it differs from `value`. Numbers never change, so the zone maps of
// number columns hold for the cells.
bool json_table_cell(BytesView value, std::string& out);

}  // namespace qndjson_codec
