// Start-up of the container module. The mandatory codecs are linked into
// the library; the only optional binding is the readers' "not queryable"
// error kind.
#pragma once

#include <exception>

namespace kz9 {

// True when `e` is of the error kind that the queryable-archive readers
// raise for a file that is not a queryable container (base::NotQueryable).
bool _not_queryable_like(const std::exception& e);

}  // namespace kz9
