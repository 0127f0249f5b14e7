// Any bytes as an S3 answer, through every reader. Readers refuse with the
// system's errors only; a listing they accept, written out again as XML,
// reads back to the same page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/s3/s3_xml.h"
#include "core/errors.h"
#include "core/text.h"

using base::xml_escape;

// An abort marks a listing that changed on its way through XML; an exception other than
// base::ValueError is not caught and ends the run as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const kz9_s3::ListPage page = kz9_s3::parse_list_page(body);
    std::string xml = "<ListBucketResult><IsTruncated>" + std::string(page.truncated ? "true" : "false") + "</IsTruncated>";
    // Written only when the page has a token, because the comparison below tells an absent token
    // from an empty one.
    if (page.next_token) xml += "<NextContinuationToken>" + xml_escape(*page.next_token) + "</NextContinuationToken>";
    for (const auto& e : page.contents)
      xml += "<Contents><Key>" + xml_escape(e.key) + "</Key><LastModified>" + xml_escape(e.last_modified) +
             "</LastModified><ETag>" + xml_escape(e.etag) + "</ETag><Size>" + std::to_string(e.size) + "</Size></Contents>";
    xml += "</ListBucketResult>";
    const kz9_s3::ListPage again = kz9_s3::parse_list_page(xml);
    // The sizes must agree before the loop below, which indexes both lists by the positions of the
    // first.
    if (again.truncated != page.truncated || again.next_token != page.next_token ||
        again.contents.size() != page.contents.size())
      std::abort();
    for (size_t i = 0; i < page.contents.size(); ++i) {
      const auto &a = page.contents[i], &b = again.contents[i];
      if (a.key != b.key || a.last_modified != b.last_modified || a.etag != b.etag || a.size != b.size) std::abort();
    }
  } catch (const base::ValueError&) {
  }
  (void)kz9_s3::parse_error_body(body);
  // Each of these readers has a try of its own, so a refusal by one does not keep the body from
  // the next.
  try {
    (void)kz9_s3::parse_upload_id(body);
  } catch (const base::ValueError&) {
  }
  try {
    kz9_s3::ErrorBody error;
    (void)kz9_s3::parse_complete_result(body, error);
  } catch (const base::ValueError&) {
  }
  return 0;
}
