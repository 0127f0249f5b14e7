/*
 * Turns malformed results of the header sniffer and the DOCX row reader into aborts, which a
 * fuzzer reports as crashes.
 */
#include "apps/page/fuzz/fuzz_entries.h"

#include <cstdlib>

#include "apps/page/documents.h"
#include "apps/page/sniff.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/utf8.h"

namespace page_fuzz {

// Without a newline, find gives npos and substr takes the whole input as the first line.
void sniff_one(base::BytesView data) {
  (void)kz9_page::_is_number(data.substr(0, data.find('\n')));
  base::TempFile f(base::temp_dir(), ".csv");
  f.write(data);
  f.close();
  auto labels = kz9_page::_sniff_header(f.path(), ",");
  if (!labels) return;
  if (labels->size() < 2) std::abort();
  for (const std::string& l : *labels)
    if (l.empty() || !base::is_valid_utf8(l)) std::abort();
}

void docx_xml_one(base::BytesView data) {
  try {
    for (const auto& [n, text] : kz9_page::_docx_xml_rows(data, "fuzz.docx")) {
      // Emptiness is tested first, since front() on an empty string is undefined.
      if (text.empty() || text.front() == ' ' || text.back() == ' ') std::abort();
      if (text.find_first_of("\t\r\n") != std::string::npos) std::abort();
      // Row numbers start at 1 without leading zeros: "7" passes, "0" and "07" abort.
      if (n.empty() || n[0] == '0') std::abort();
    }
  } catch (const base::ValueError&) {
    // not well-formed XML
  }
}

}  // namespace page_fuzz
