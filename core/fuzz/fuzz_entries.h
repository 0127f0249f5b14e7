// Fuzz entry points of the JSON reader and the text forms, shared by the
// libFuzzer targets and the corpus replay test. Each returns normally when
// the input is handled or refused with one of the system's own errors;
// anything else (a foreign exception, a crash, a broken invariant) escapes
// or aborts.
#pragma once

#include "core/bytes.h"

namespace core_fuzz {

// parse_json on `data`; a text it accepts is written in every form, and
// each written text must read back and be written again to the same bytes.
void json_one(base::BytesView data);

// `data` through the quoted form, the display form, the path rules, the
// extension rule, the name order and the int() reader, checking that
// normpath is idempotent and that a canonical integer text reads as itself.
void text_one(base::BytesView data);

}  // namespace core_fuzz
