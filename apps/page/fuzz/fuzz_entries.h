// Fuzz entry points of the page builder's readers of untrusted bytes,
// shared by the libFuzzer targets and the corpus replay tests. Each returns
// normally when the input is handled or refused with one of the system's
// own errors; a broken invariant aborts.
#pragma once

#include "core/bytes.h"

namespace page_fuzz {

// `data` as the head of a delimited table: header sniffing with "," and
// the numeric test of its first line.
void sniff_one(base::BytesView data);

// `data` as a DOCX main part: its paragraph rows.
void docx_xml_one(base::BytesView data);

}  // namespace page_fuzz
