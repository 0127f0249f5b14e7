#include "core/errors.h"

#include "core/text.h"

namespace base {

std::string KeyError::display() const { return text_literal(what()); }

}  // namespace base
