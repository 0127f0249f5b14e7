/*
 * Tests an exception's runtime type against base::NotQueryable.
 */
#include "container/startup.h"

#include "core/errors.h"

namespace kz9 {

bool _not_queryable_like(const std::exception& e) {
  // Casting the pointer gives null on a mismatch; a reference cast would throw.
  return dynamic_cast<const base::NotQueryable*>(&e) != nullptr;
}

}  // namespace kz9
