// The quote remover used by equality predicates.
#pragma once

#include <string>

#include "core/bytes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// A cell without its quoting: when it has at least two characters and
// starts and ends with '"', the text between them with each doubled '"'
// (left to right, no overlap) made one; otherwise the cell unchanged.
std::string _unquote(BytesView cell);

}  // namespace kz9_query
